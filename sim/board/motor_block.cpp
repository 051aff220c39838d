/*
 * Runs the servo period as a chain of single clock events: start_timer() schedules one edge, and
 * servo_edge() gathers the period's inputs, latches the samples it gets for them and schedules the
 * next edge before raising the interrupt. Register writes feed that loop through pwm_, timing_ and
 * wait_interval_. At most one edge may be pending, and edge_event_ is both its handle and the
 * record that the timer runs.
 */
#include "motor_block.h"

#include <cstring>

namespace sim {

MotorBlock::MotorBlock(Clock &clock, FpgaInterruptController &irq, bool configured)
    : clock_(clock), irq_(irq), configured_(configured) {
    if (configured_)
        start_timer();
}

MotorBlock::~MotorBlock() {
    // The pending event holds a raw pointer to this block, so it must not outlive it.
    stop_timer();
}

void MotorBlock::reset() {
    // Cancelled first because start_timer() schedules without looking for a pending edge. The edge
    // count, recorded PWM writes and sample source are kept.
    stop_timer();
    pwm_.fill(0);
    timing_ = kTimingPowerOn;
    wait_interval_ = kWaitIntervalPowerOn;
    fresh_ = false;
    overrun_ = false;
    sample_words_.fill(0);
    periods_since_configured_ = 0;
    if (configured_)
        start_timer();
}

void MotorBlock::set_configured(bool configured) {
    configured_ = configured;
    reset();
    plain_words_changed();
}

void MotorBlock::set_sample_source(std::unique_ptr<SampleSource> source) {
    // The previous source is destroyed here, so a reference taken earlier from sample_source() no
    // longer holds.
    owned_source_ = std::move(source);
}

std::uint16_t MotorBlock::status() const {
    std::uint16_t value = 0;
    if (fresh_)
        value |= kStatusFresh;
    if (overrun_)
        value |= kStatusOverrun;
    if (timer_running())
        value |= kStatusTimerRunning;
    return value;
}

std::optional<Nanoseconds> MotorBlock::next_edge() const {
    // edge_at_ keeps its old value after a stop, so only the event tells whether it is valid.
    if (!edge_event_)
        return std::nullopt;
    return edge_at_;
}

void MotorBlock::latch(const PeriodSamples &samples) {
    // The signed samples' bits, as the converters give them.
    static_assert(sizeof samples[0].current == kAxisSampleStride);
    for (unsigned axis = 0; axis < kAxes; ++axis) {
        // Indexes count 16-bit words from kCurrentSamples: axis 1 starts at 16 for current and at
        // (0x80 + 32) / 2 = 80 for back-EMF.
        std::memcpy(&sample_words_[sample_index(kCurrentSamples, axis, 0)], samples[axis].current.data(),
                    kAxisSampleStride);
        std::memcpy(&sample_words_[sample_index(kBemfSamples, axis, 0)], samples[axis].bemf.data(),
                    kAxisSampleStride);
    }
}

bool MotorBlock::read_register(PhysAddr offset, Width width, std::uint32_t &value) {
    value = 0;
    if (!check_width(offset, width, Width::Half, false, 0))
        return true;
    if (offset % 2 != 0) {
        report(offset, width, false, 0, "misaligned 16-bit access");
        return true;
    }
    switch (offset) {
    case kPwmControl + 0:
    case kPwmControl + 2:
    case kPwmControl + 4:
    case kPwmControl + 6:
        value = pwm_[(offset - kPwmControl) / 2];
        break;
    case kTiming:
        value = timing_;
        break;
    case kWaitInterval:
        value = wait_interval_;
        break;
    case kStatus:
        value = status();
        // Cleared only after status() has captured it, so the read that clears an overrun still
        // shows it. The fresh bit is left alone.
        overrun_ = false;
        break;
    default:
        report(offset, width, false, 0, "no register at this offset");
        break;
    }
    return true;
}

bool MotorBlock::write(PhysAddr offset, Width width, std::uint32_t value) {
    if (!configured_)
        return false;
    if (!check_width(offset, width, Width::Half, true, value))
        return true;
    if (offset % 2 != 0) {
        report(offset, width, true, value, "misaligned 16-bit access");
        return true;
    }
    std::uint16_t word = std::uint16_t(value);
    if (offset >= kCurrentSamples && offset < kCurrentSamples + 2 * kSampleArrayBytes) {
        report(offset, width, true, value, "write to a read-only sample word");
        return true;
    }
    switch (offset) {
    case kPwmControl + 0:
    case kPwmControl + 2:
    case kPwmControl + 4:
    case kPwmControl + 6:
        write_pwm(unsigned(offset - kPwmControl) / 2, word);
        break;
    case kTiming:
        write_timing(word);
        break;
    case kWaitInterval:
        wait_interval_ = word;
        break;
    case kStatus:
        report(offset, width, true, value, "write to the read-only status register");
        break;
    default:
        report(offset, width, true, value, "no register at this offset");
        break;
    }
    return true;
}

void MotorBlock::write_pwm(unsigned axis, std::uint16_t word) {
    PhysAddr offset = kPwmControl + 2 * axis;
    // Reports do not stop the store. A word of 0x0700 is reported twice, for bit 10 and for both
    // directions, and still lands in pwm_.
    if (word & kPwmUnusedMask)
        report(offset, Width::Half, true, word, "PWM word with bits 10-15 set");
    if ((word & kPwmPositive) && (word & kPwmNegative))
        report(offset, Width::Half, true, word, "PWM word drives both directions");
    pwm_[axis] = word;
    if (recording_pwm_)
        pwm_writes_.push_back({clock_.now(), axis, word});
}

PlainStores MotorBlock::plain_stores() {
    if (!configured_)
        return {};
    auto store = [](void *device, unsigned long axis, std::uint16_t word) {
        static_cast<MotorBlock *>(device)->write_pwm(unsigned(axis), word);
    };
    // The range covers just the four PWM words, so the store's index is the axis; timing and wait
    // interval writes go through write().
    return {store, this, kPwmControl, 2 * kAxes};
}

void MotorBlock::write_timing(std::uint16_t value) {
    // Kept even without the key, so 0x0063 reads back but stops the timer. Writing 0x3331 while it
    // runs leaves the pending edge alone; the next period is (49 + 1) x 10 us = 500 us.
    timing_ = value;
    bool keyed = (value & kTimingKeyMask) == kTimingKey;
    if (!keyed)
        stop_timer();
    else if (!timer_running())
        start_timer();
}

void MotorBlock::start_timer() {
    if ((timing_ & kTimingKeyMask) != kTimingKey)
        return;
    period_start_ = clock_.now();
    edge_at_ = period_start_ + period();
    edge_event_ = clock_.schedule_at(
        edge_at_, {[](void *block) { static_cast<MotorBlock *>(block)->servo_edge(); }, this});
}

void MotorBlock::stop_timer() {
    if (edge_event_)
        clock_.cancel(*edge_event_);
    edge_event_.reset();
}

void MotorBlock::servo_edge() {
    // This event has fired, so its handle is dropped before anything can try to cancel it.
    edge_event_.reset();
    Nanoseconds now = clock_.now();

    PeriodInputs inputs;
    inputs.pwm_words = pwm_;
    inputs.wait_interval = Nanoseconds(wait_interval_ & kWaitIntervalMask) * kWaitIntervalUnit;
    // Measured rather than taken from period(), since timing_ may have been rewritten since the
    // period began.
    inputs.period = now - period_start_;
    inputs.end = now;
    inputs.index = periods_since_configured_++;
    latch(sample_source().next_period(inputs));
    // Still set means no sample word was read since the previous edge.
    if (fresh_)
        overrun_ = true;
    fresh_ = true;
    ++edges_;

    // Scheduled before the raise, which can call the line's listener at once. A keyed timing write
    // from there would otherwise start the timer itself, and a second edge would then be scheduled
    // here.
    start_timer();
    irq_.raise(kServoSource);
}

} // namespace sim
