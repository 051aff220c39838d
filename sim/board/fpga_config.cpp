#include "fpga_config.h"

#include <algorithm>

namespace sim {

namespace {
constexpr unsigned kSync16Length = 2; // AA 99 alone is a whole sync word in 16-bit families
// A corrupt length must not make the model reserve gigabytes up front.
constexpr std::size_t kDesignReserveLimit = std::size_t(1) << 20;
} // namespace

FpgaConfigLogic::FpgaConfigLogic(Clock &clock, Gpio &gpio, bool configured, ConfiguredListener listener)
    : clock_(clock), gpio_(gpio), listener_(std::move(listener)),
      phase_(configured ? Phase::Configured : Phase::Unconfigured), ready_(configured) {
    gpio_.add_observer([this](GpioPort port, std::uint8_t outputs, std::uint8_t levels) {
        if (port == GpioPort::A)
            start_line_changed((outputs & levels & kStartLine) != 0);
    });
    update_lines();
}

FpgaConfigLogic::~FpgaConfigLogic() {
    if (ready_event_)
        clock_.cancel(*ready_event_);
}

void FpgaConfigLogic::set_knobs(const FpgaConfigKnobs &knobs) {
    knobs_ = knobs;
    update_lines();
}

std::uint64_t FpgaConfigLogic::port_a_reads_since_pulse() const {
    return gpio_.data_reads(GpioPort::A) - port_a_reads_at_pulse_;
}

void FpgaConfigLogic::update_lines() {
    std::uint8_t levels = 0;
    if (ready_)
        levels |= kReadyLine;
    if (done_line())
        levels |= kDoneLine;
    gpio_.set_external(GpioPort::A, kReadyLine | kDoneLine, levels);
}

void FpgaConfigLogic::start_line_changed(bool high) {
    if (high == start_high_)
        return;
    start_high_ = high;
    if (high) {
        bool was_configured = configured();
        if (ready_event_)
            clock_.cancel(*ready_event_);
        ready_event_.reset();
        phase_ = Phase::Clearing;
        ready_ = false;
        failure_.clear();
        ++pulses_;
        port_a_reads_at_pulse_ = gpio_.data_reads(GpioPort::A);
        bytes_taken_ = 0;
        update_lines();
        if (was_configured && listener_)
            listener_(false);
        return;
    }
    if (phase_ != Phase::Clearing)
        return;
    phase_ = Phase::Initialising;
    if (!knobs_.ready_never_rises)
        ready_event_ = clock_.schedule_in(kReadyDelay, [this] { ready_rises(); });
}

void FpgaConfigLogic::ready_rises() {
    ready_event_.reset();
    phase_ = Phase::Padding;
    index_ = 0;
    word_ = 0;
    remaining_ = 0;
    crc_.reset();
    design_.clear();
    foreign_ = false;
    ff_run_ = 0;
    trailing_ = 0;
    ready_ = true;
    update_lines();
}

void FpgaConfigLogic::receive(std::uint8_t byte) {
    if (!ready_ || phase_ == Phase::Configured || phase_ == Phase::Failed) {
        ++bytes_ignored_;
        return;
    }
    ++bytes_taken_;
    take(byte);
    if (knobs_.ready_falls_after_byte && bytes_taken_ == *knobs_.ready_falls_after_byte &&
        phase_ != Phase::Configured && phase_ != Phase::Failed)
        fail("ready dropped by the test knob after byte " + std::to_string(bytes_taken_));
}

void FpgaConfigLogic::take(std::uint8_t byte) {
    switch (phase_) {
    case Phase::Padding:
        if (byte == kFpgaPadByte)
            return;
        if (byte != kFpgaSyncWord[0])
            return fail("no sync word after the padding");
        phase_ = Phase::Sync;
        index_ = 1;
        return;
    case Phase::Sync:
        if (byte == kFpgaSyncWord[index_]) {
            if (++index_ == kFpgaSyncWord.size()) {
                phase_ = Phase::Tag;
                index_ = 0;
            }
            return;
        }
        if (index_ != kSync16Length)
            return fail("broken sync word");
        phase_ = Phase::Tag; // a 16-bit sync word, and this byte follows it
        index_ = 0;
        return take(byte);
    case Phase::Tag:
        if (byte != kFpgaImageTag[index_]) {
            phase_ = Phase::Foreign;
            foreign_ = true;
            return take(byte);
        }
        if (++index_ == kFpgaImageTag.size()) {
            phase_ = Phase::Length;
            index_ = 0;
            word_ = 0;
        }
        return;
    case Phase::Length:
        crc_.update(byte);
        word_ = (word_ << 8) | byte;
        if (++index_ < 4)
            return;
        remaining_ = word_;
        design_.reserve(std::min<std::size_t>(remaining_, kDesignReserveLimit));
        phase_ = remaining_ ? Phase::Design : Phase::Crc;
        index_ = 0;
        word_ = 0;
        return;
    case Phase::Design:
        crc_.update(byte);
        design_.push_back(byte);
        if (--remaining_ == 0)
            phase_ = Phase::Crc;
        return;
    case Phase::Crc:
        word_ = (word_ << 8) | byte;
        if (++index_ < 4)
            return;
        if (word_ != crc_.value())
            return fail("CRC mismatch");
        phase_ = Phase::Trailing;
        trailing_ = 0;
        return;
    case Phase::Trailing:
        if (++trailing_ == kTrailingClockBytes)
            become_configured();
        return;
    case Phase::Foreign:
        ff_run_ = byte == kFpgaPadByte ? ff_run_ + 1 : 0;
        if (ff_run_ == kTrailingClockBytes)
            become_configured();
        return;
    case Phase::Stalled:
    case Phase::Unconfigured:
    case Phase::Clearing:
    case Phase::Initialising:
    case Phase::Failed:
    case Phase::Configured:
        return;
    }
}

void FpgaConfigLogic::fail(std::string why) {
    phase_ = Phase::Failed;
    failure_ = std::move(why);
    ready_ = false;
    update_lines();
}

void FpgaConfigLogic::become_configured() {
    if (knobs_.done_never_rises) {
        phase_ = Phase::Stalled;
        return;
    }
    phase_ = Phase::Configured;
    update_lines();
    if (listener_)
        listener_(true);
}

void FpgaConfigLogic::configure_directly() {
    if (configured())
        return;
    if (ready_event_)
        clock_.cancel(*ready_event_);
    ready_event_.reset();
    failure_.clear();
    ready_ = true;
    phase_ = Phase::Configured;
    update_lines();
    if (listener_)
        listener_(true);
}

} // namespace sim
