/*
 * Pairs two streams that arrive independently, the program's servo periods and the motor's
 * records, into rows for the sink. Both sides queue what they get and then call emit_ready, which
 * makes rows from the front while the records they need are there. No row goes out before start
 * gives the first edge; finish then flushes what still waits.
 */
#include "axis_join.h"

#include "board/motor_block.h"

namespace mivo::runner {

void AxisJoin::start(std::uint64_t first_edge) {
    first_edge_ = first_edge;
    while (first_record_ < first_edge && !records_.empty()) {
        records_.pop_front();
        ++first_record_;
    }
    emit_ready(false);
}

void AxisJoin::record(std::uint64_t c, const bringup::MotorRecord &r) {
    // An empty queue takes its index anew, as start may have dropped all it held.
    if (records_.empty())
        first_record_ = c;
    records_.push_back(r);
    emit_ready(false);
}

void AxisJoin::periods(const AxisBatch &batch) {
    for (std::size_t j = 0; j < batch.samples.size(); ++j)
        waiting_.push_back({batch.setpoints[j], batch.streamed[j], batch.samples[j]});
    emit_ready(false);
}

void AxisJoin::finish() {
    emit_ready(true);
}

const bringup::MotorRecord *AxisJoin::record_at(std::uint64_t c) const {
    if (c < first_record_ || c - first_record_ >= records_.size())
        return nullptr;
    return &records_[std::size_t(c - first_record_)];
}

void AxisJoin::emit_ready(bool all) {
    if (!first_edge_)
        return;
    while (!waiting_.empty()) {
        // With first_edge_ 5, row 0 takes current and true position from record 5 and its drive
        // from record 6.
        std::uint64_t measured = *first_edge_ + next_row_;
        const bringup::MotorRecord *now = record_at(measured), *next = record_at(measured + 1);
        if (!next && !all)
            return; // its drive is not known yet
        Row r{};
        r.time_s = double(next_row_) * period_s_;
        r.setpoint = waiting_.front().setpoint;
        r.streamed = waiting_.front().streamed;
        r.position = waiting_.front().sample;
        // Subtracted unsigned, so that a difference beyond 32 bits wraps instead of being signed
        // overflow.
        r.error = std::int32_t(std::uint32_t(r.setpoint) - std::uint32_t(r.position));
        if (now) {
            r.current_a = now->current;
            r.true_position = now->angle * per_radian_;
        }
        if (next)
            r.pwm = sim::PwmWord{next->pwm_word}.drive();
        sink_(r);
        waiting_.pop_front();
        ++next_row_;
        // The next row needs its own record and the one after.
        while (first_record_ < measured + 1 && !records_.empty()) {
            records_.pop_front();
            ++first_record_;
        }
    }
}

} // namespace mivo::runner
