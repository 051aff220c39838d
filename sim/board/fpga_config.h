// The FPGA's configuration logic, behind GPIO port A and the serial port.
//
// Modelled lines (as the SoC sees them on port A): bit 1 start, an output of the
// SoC; bit 2 done and bit 7 ready, inputs of the SoC driven here.
// - The start pulse: the start line rising clears the configuration (the motor
//   block and interrupt controller stop answering) and drops done and ready; the
//   line falling lets the logic get ready, and ready rises kReadyDelay (5 us) later.
//   The start line counts as high only while it is an output driven high.
// - While ready is high every byte that the serial port clocks out goes to the
//   configuration logic (fpga/packets.h): any bytes until the sync word of
//   the board's part (AA 99 55 66 with 32-bit packets, or AA 99 with 16-bit ones),
//   then the packets. A packet header of no known type (a later generation's
//   16-bit packets after AA 99 55 66 among them), a CRC that differs from the one
//   computed over the register writes, or an ID code write whose bits 27..0 name
//   another part than the board's FPGA drops ready at once, as a real part pulls
//   INIT_B low on a CRC or ID error: the sender learns of it with the next byte,
//   and nothing more is read until a new start pulse.
// - The DESYNC command ends the stream. When the stream was complete (a START
//   command, whole frames of frame data after WCFG, in the 32-bit form with the
//   CRC word after them), the start-up sequence runs on kStartupClockBytes (8) more bytes
//   of clocks and done rises (the FPGA is configured); the configuration program
//   sends 10 bytes of 0xFF after the data. An incomplete stream leaves done low
//   with ready high: a truncated stream, or one without START, gives
//   "Configuration failed" from config, not an error.
// - Bytes clocked while ready is low, or after the DESYNC command, are not decoded:
//   those before the stream starts and after done rose are counted as ignored.
// Not modelled: the minimum width of the start pulse, the frame data's meaning
// (the part's logic is not built from it), reading back, encrypted streams.
// Knobs for tests: ready never rises; done already high (the done line reads high
// whatever the logic does); ready falls after byte N of the pulse; done never
// rises (a complete stream leaves the FPGA unconfigured). Watchdog: the reads of port A
// data since the last pulse, to prove that a program keeps polling.
#pragma once

#include "clock.h"
#include "gpio.h"
#include "packets.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace sim {

struct FpgaConfigKnobs {
    bool ready_never_rises = false;
    bool done_already_high = false;
    std::optional<std::uint64_t> ready_falls_after_byte; // 1 for the first byte after the pulse
    bool done_never_rises = false;
};

class FpgaConfigLogic {
  public:
    static constexpr std::uint8_t kStartLine = 1u << 1;
    static constexpr std::uint8_t kDoneLine = 1u << 2;
    static constexpr std::uint8_t kReadyLine = 1u << 7;
    static constexpr Nanoseconds kReadyDelay = 5 * kMicrosecond;
    static constexpr unsigned kStartupClockBytes = 8;

    enum class Phase {
        Unconfigured, // waiting for a start pulse
        Clearing,     // start line high
        Initialising, // pulse over, ready not yet up
        Receiving,    // ready high: the bytes go to the configuration logic
        StartingUp,   // a complete stream ended: the start-up sequence counts its clocks
        Stalled,      // stream complete, but the part does not start (knob)
        Failed,       // ready dropped; only a new pulse helps
        Configured    // done high
    };

    // Called with true when the FPGA becomes configured and false when a start
    // pulse clears it.
    using ConfiguredListener = std::function<void(bool)>;

    // idcode names the board's FPGA (mivo::fpga::Devices()); it must be known.
    FpgaConfigLogic(Clock &clock, Gpio &gpio, bool configured, std::uint32_t idcode,
                    ConfiguredListener listener);
    ~FpgaConfigLogic();
    FpgaConfigLogic(const FpgaConfigLogic &) = delete;
    FpgaConfigLogic &operator=(const FpgaConfigLogic &) = delete;

    // A byte that the serial port clocked out.
    void receive(std::uint8_t byte);
    // Configures at once, as a fixture's short cut past the handshake. Nothing
    // changes when the FPGA is configured already.
    void configure_directly();

    void set_knobs(const FpgaConfigKnobs &knobs);
    const FpgaConfigKnobs &knobs() const { return knobs_; }

    const mivo::fpga::Device &device() const { return device_; }
    bool configured() const { return phase_ == Phase::Configured; }
    Phase phase() const { return phase_; }
    bool ready() const { return ready_; }
    bool done_line() const { return phase_ == Phase::Configured || knobs_.done_already_high; }
    // Why ready fell, empty while it has not.
    const std::string &failure() const { return failure_; }

    std::uint64_t pulses() const { return pulses_; }
    std::uint64_t port_a_reads_since_pulse() const;
    // Bytes taken into the image since the last pulse, and bytes ignored.
    std::uint64_t bytes_ignored() const { return bytes_ignored_; }
    // The configuration logic's view of the stream since ready last rose.
    const mivo::fpga::StreamDecoder &stream() const { return stream_; }

  private:
    void start_line_changed(bool high);
    void ready_rises();
    void take(std::uint8_t byte);
    void start_up_clock();
    void fail(std::string why);
    void become_configured();
    void update_lines();

    Clock &clock_;
    Gpio &gpio_;
    ConfiguredListener listener_;
    FpgaConfigKnobs knobs_;

    Phase phase_;
    bool ready_;
    bool start_high_ = false;
    std::optional<Clock::EventId> ready_event_;
    std::string failure_;

    mivo::fpga::Device device_;
    mivo::fpga::StreamDecoder stream_;
    unsigned startup_clocks_ = 0;

    std::uint64_t pulses_ = 0;
    std::uint64_t port_a_reads_at_pulse_ = 0;
    std::uint64_t bytes_taken_ = 0;
    std::uint64_t bytes_ignored_ = 0;
};

} // namespace sim
