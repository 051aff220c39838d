/*
 * Feeds a trajectory's set-points to several axes and returns the samples in batches, paired with
 * the set-points of the same periods. The caller runs align(), then next() until it is false, then
 * wait_until_done(); end(), which the destructor also calls, sets the queue sizes back to the
 * default. Set-points are written ahead of the reads, so per-axis queues keep the written ones
 * until their samples arrive. Queue sizes are set through the first axis alone.
 */
#include "mivo/setpoint_stream.hpp"

#include <algorithm>
#include <stdexcept>

namespace mivo {

namespace {

// The first count records of from, moved to into (which they replace).
void take_front(std::vector<std::int32_t> &from, std::vector<std::int32_t> &into, std::size_t count) {
    // from must hold at least count records, or this iterator lies past its end.
    const auto end = from.begin() + std::ptrdiff_t(count);
    into.assign(from.begin(), end);
    from.erase(from.begin(), end);
}

} // namespace

SetpointStream::SetpointStream(std::span<Axis> axes, std::size_t periods, Setpoints trajectory,
                               StreamShaping shaping)
    : axes_(axes), periods_(periods), trajectory_(std::move(trajectory)), shaping_(shaping),
      state_(axes.size()), out_(std::max(kStreamPrefill, kStreamBatch)) {
    if (axes.empty())
        throw std::invalid_argument("a set-point stream needs an axis");
    batch_.axes.resize(axes.size());
}

SetpointStream::~SetpointStream() {
    try {
        end();
    } catch (const AxisError &) {
        // The stream's own error, if any, is the one to report.
    }
}

void SetpointStream::end() {
    if (!restore_)
        return;
    // Cleared before the calls, so that a throw from either does not make the destructor try
    // again.
    restore_ = false;
    axes_.front().set_write_queue_size(MIVO_MOTOR_QUEUE_SIZE_DEFAULT);
    axes_.front().set_read_queue_size(MIVO_MOTOR_QUEUE_SIZE_DEFAULT);
}

bool SetpointStream::align(const std::function<AlignRead(Axis &)> &read_one) {
    Axis &any = axes_.front();
    any.set_write_queue_size(kStreamWriteQueueBytes);
    any.set_read_queue_size(MIVO_MOTOR_RECORD_BYTES);
    if (!read_one) {
        align_with_period(axes_, 0);
        return true;
    }
    return align_with_period(axes_, read_one);
}

void SetpointStream::write(std::size_t most) {
    const std::size_t count = std::min(most, periods_ - written_);
    for (std::size_t i = 0; i < axes_.size(); ++i) {
        const std::function<std::int32_t(std::size_t)> at = [&](std::size_t k) { return trajectory_(i, k); };
        for (std::size_t j = 0; j < count; ++j)
            out_[j] = shaped_setpoint(at, written_ + j, shaping_);
        const std::span<const std::int32_t> setpoints = std::span(out_).first(count);
        axes_[i].write_setpoints(setpoints);
        AxisState &s = state_[i];
        // With shaping on, both queues grow by the same count, so their fronts stay on the period
        // of the next sample to read.
        s.queued_streamed.insert(s.queued_streamed.end(), setpoints.begin(), setpoints.end());
        for (std::size_t j = 0; shaped() && j < count; ++j)
            s.queued_setpoints.push_back(at(written_ + j));
    }
    written_ += count;
}

bool SetpointStream::next() {
    if (read_ == periods_)
        return false;
    if (read_ == 0) {
        // With P for the prefill and B for the batch, the first call writes P + B and reads B, the
        // second ends at P + 2B and 2B: the writes stay P periods ahead until the trajectory runs
        // out.
        write(kStreamPrefill);
        axes_.front().set_read_queue_size(kStreamReadQueueBytes);
    }
    if (written_ < periods_)
        write(kStreamBatch);
    const std::size_t count = std::min(kStreamBatch, periods_ - read_);
    for (std::size_t i = 0; i < axes_.size(); ++i) {
        state_[i].samples.resize(count);
        axes_[i].read_samples(std::span(state_[i].samples));
    }
    for (std::size_t i = 0; i < axes_.size(); ++i) {
        AxisState &s = state_[i];
        take_front(s.queued_streamed, s.streamed, count);
        if (shaped())
            take_front(s.queued_setpoints, s.setpoints, count);
        batch_.axes[i] = {shaped() ? s.setpoints : s.streamed, s.streamed, s.samples};
    }
    batch_.first = read_;
    read_ += count;
    return true;
}

void SetpointStream::wait_until_done() {
    // Reading one sample waits one period.
    Axis &any = axes_.front();
    any.set_read_queue_size(MIVO_MOTOR_RECORD_BYTES);
    for (unsigned p = 0; p < kStreamDoneWaitPeriods; ++p) {
        bool all = true;
        // done() stands first in the &&, so every axis is asked even after one has said no.
        for (Axis &axis : axes_)
            all = axis.done() && all;
        if (all)
            return;
        any.read_samples(1);
    }
}

} // namespace mivo
