/*
 * Steps an FPGA through its configuration handshake as a state machine driven by three inputs:
 * edges of the start line, a delayed clock event and bytes from the serial port. A rising edge
 * clears everything, the falling edge schedules ready, and bytes then feed a stream decoder until
 * it reports a complete stream. Further bytes count as start-up clocks before done rises. Changes
 * of phase that affect ready or done end in update_lines(), which drives both onto port A.
 */
#include "fpga_config.h"

#include <cstdio>
#include <stdexcept>

namespace sim {

namespace {

std::string hex32(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", unsigned(value));
    return text;
}

const mivo::fpga::Device &known_device(std::uint32_t idcode) {
    const mivo::fpga::Device *device = mivo::fpga::FindDevice(idcode);
    if (!device)
        throw std::invalid_argument("no FPGA with the ID code " + hex32(idcode) + " is known");
    return *device;
}

mivo::fpga::StreamDecoder::Options logic_options(const mivo::fpga::Device &device) {
    mivo::fpga::StreamDecoder::Options options;
    options.form = device.form;
    options.board_idcode = device.idcode;
    return options;
}

} // namespace

// device_ is declared before stream_, so it is already built when the decoder's options are read
// from it. An unknown ID code throws here.
FpgaConfigLogic::FpgaConfigLogic(Clock &clock, Gpio &gpio, bool configured, std::uint32_t idcode,
                                 ConfiguredListener listener)
    : clock_(clock), gpio_(gpio), listener_(std::move(listener)),
      phase_(configured ? Phase::Configured : Phase::Unconfigured), ready_(configured),
      device_(known_device(idcode)), stream_(logic_options(device_)) {
    gpio_.add_observer([this](GpioPort port, std::uint8_t outputs, std::uint8_t levels) {
        if (port == GpioPort::A)
            start_line_changed((outputs & levels & kStartLine) != 0);
    });
    update_lines();
}

FpgaConfigLogic::~FpgaConfigLogic() {
    // The pending event captures this and must not outlive the object.
    if (ready_event_)
        clock_.cancel(*ready_event_);
}

void FpgaConfigLogic::set_knobs(const FpgaConfigKnobs &knobs) {
    knobs_ = knobs;
    // done_already_high changes the done line at once, without a phase change.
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
        // A ready event left from an earlier pulse would raise ready in the middle of this one.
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
    // configure_directly() may have run while the line was high; the falling edge then must not
    // undo it.
    if (phase_ != Phase::Clearing)
        return;
    phase_ = Phase::Initialising;
    if (!knobs_.ready_never_rises)
        ready_event_ = clock_.schedule_in(kReadyDelay, [this] { ready_rises(); });
}

void FpgaConfigLogic::ready_rises() {
    ready_event_.reset();
    phase_ = Phase::Receiving;
    // Each pulse gets a fresh decoder, so nothing of an earlier stream carries over.
    stream_ = mivo::fpga::StreamDecoder(logic_options(device_));
    startup_clocks_ = 0;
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
    // Checked after the byte is decoded, so a byte that itself configures the FPGA or fails the
    // stream takes precedence over the knob.
    if (knobs_.ready_falls_after_byte && bytes_taken_ == *knobs_.ready_falls_after_byte &&
        phase_ != Phase::Configured && phase_ != Phase::Failed)
        fail("ready dropped by the test knob after byte " + std::to_string(bytes_taken_));
}

void FpgaConfigLogic::take(std::uint8_t byte) {
    using State = mivo::fpga::StreamDecoder::State;
    switch (phase_) {
    case Phase::Receiving:
        stream_.Feed(byte);
        if (stream_.state() == State::Failed)
            return fail(stream_.failure());
        // An incomplete stream stays in Receiving with ready high and done low.
        if (stream_.state() == State::Desynced && stream_.Complete())
            phase_ = Phase::StartingUp;
        return;
    case Phase::StartingUp:
        return start_up_clock();
    case Phase::Stalled:
    case Phase::Unconfigured:
    case Phase::Clearing:
    case Phase::Initialising:
    case Phase::Failed:
    case Phase::Configured:
        return;
    }
}

void FpgaConfigLogic::start_up_clock() {
    // The byte that completed the stream is not counted: done rises on the eighth byte after it.
    if (++startup_clocks_ == kStartupClockBytes)
        become_configured();
}

void FpgaConfigLogic::fail(std::string why) {
    phase_ = Phase::Failed;
    failure_ = std::move(why);
    ready_ = false;
    update_lines();
}

void FpgaConfigLogic::become_configured() {
    if (knobs_.done_never_rises) {
        // Ready stays high, done is not raised and the listener is not called.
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
    // If left pending, ready_rises() would move the phase back to Receiving and lose the
    // configuration.
    if (ready_event_)
        clock_.cancel(*ready_event_);
    ready_event_.reset();
    failure_.clear();
    ready_ = true;
    phase_ = Phase::Configured;
    // The lines are updated first, so the listener runs with done already up.
    update_lines();
    if (listener_)
        listener_(true);
}

} // namespace sim
