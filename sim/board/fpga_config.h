// The FPGA's configuration logic, behind GPIO port A and the serial port.
//
// Modelled lines (as the SoC sees them on port A): bit 1 start, an output of the
// SoC; bit 2 done and bit 7 ready, inputs of the SoC driven here.
// - The start pulse: the start line rising clears the configuration (the motor
//   block and interrupt controller stop answering) and drops done and ready; the
//   line falling lets the logic get ready, and ready rises kReadyDelay (5 us) later.
//   The start line counts as high only while it is an output driven high.
// - While ready is high every byte that the serial port clocks out is taken into
//   the image: first any number of 0xFF padding bytes, then a sync word, AA 99 55 66
//   or the 16-bit AA 99 that some families use; any other byte there drops ready.
// - After the sync word our tag 'MIVO' marks an image of our format (fpga_image.h):
//   the logic reads the length, the design and the CRC-32 and drops ready on a CRC
//   mismatch. Done rises (and the FPGA is configured) once the whole image and at
//   least kTrailingClockBytes (8) more bytes of clocks have come; the
//   configuration program sends 10 bytes of 0xFF.
// - An image of another origin (sync word, no tag) cannot be checked here: it is
//   taken as whole when its trailing clocks come, which the logic recognises as 8
//   consecutive 0xFF bytes (a run of eight 0xFF inside such a design would end it
//   early; real designs of this board are always ours).
// - Bytes clocked while ready is low, or after done rose, are ignored and counted.
// Not modelled: the minimum width of the start pulse, the part's own start-up
// sequence after done, reading back.
// Knobs for tests: ready never rises; done already high (the done line reads high
// whatever the logic does); ready falls after byte N of the pulse; done never
// rises (a valid image leaves the FPGA unconfigured). Watchdog: the reads of port A
// data since the last pulse, to prove that a program keeps polling.
#pragma once

#include "clock.h"
#include "fpga_image.h"
#include "gpio.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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
    static constexpr unsigned kTrailingClockBytes = 8;

    enum class Phase {
        Unconfigured, // waiting for a start pulse
        Clearing,     // start line high
        Initialising, // pulse over, ready not yet up
        Padding,
        Sync,
        Tag,
        Length,
        Design,
        Crc,
        Trailing,  // our image checked, counting the trailing clocks
        Foreign,   // an image of another origin, waiting for its trailing clocks
        Stalled,   // image whole, but the part does not start (knob)
        Failed,    // ready dropped; only a new pulse helps
        Configured // done high
    };

    // Called with true when the FPGA becomes configured and false when a start
    // pulse clears it.
    using ConfiguredListener = std::function<void(bool)>;

    FpgaConfigLogic(Clock &clock, Gpio &gpio, bool configured, ConfiguredListener listener);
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

    bool configured() const { return phase_ == Phase::Configured; }
    Phase phase() const { return phase_; }
    bool ready() const { return ready_; }
    bool done_line() const { return phase_ == Phase::Configured || knobs_.done_already_high; }
    // Why ready fell, empty while it has not.
    const std::string &failure() const { return failure_; }

    std::uint64_t pulses() const { return pulses_; }
    std::uint64_t port_a_reads_since_pulse() const;
    // Bytes taken into the image since the last pulse, and bytes ignored.
    std::uint64_t bytes_taken() const { return bytes_taken_; }
    std::uint64_t bytes_ignored() const { return bytes_ignored_; }
    // Design bytes of the last image of our format (complete once it is checked).
    const std::vector<std::uint8_t> &design() const { return design_; }
    bool foreign_image() const { return foreign_; }

  private:
    void start_line_changed(bool high);
    void ready_rises();
    void take(std::uint8_t byte);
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

    unsigned index_ = 0; // position inside the sync word, tag, length or CRC
    std::uint32_t word_ = 0;
    std::uint32_t remaining_ = 0;
    Crc32 crc_;
    std::vector<std::uint8_t> design_;
    bool foreign_ = false;
    unsigned ff_run_ = 0;
    unsigned trailing_ = 0;

    std::uint64_t pulses_ = 0;
    std::uint64_t port_a_reads_at_pulse_ = 0;
    std::uint64_t bytes_taken_ = 0;
    std::uint64_t bytes_ignored_ = 0;
};

} // namespace sim
