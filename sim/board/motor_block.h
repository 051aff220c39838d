// The FPGA's motor block: four PWM outputs, the servo timer, and the back-EMF and
// motor-current samples of four motors.
//
// Modelled: a 1024-byte window of 16-bit little-endian registers.
//   0x000-0x006  PWM control word of axes 0-3 (read back as written)
//   0x008        servo timing
//   0x00A        back-EMF wait interval
//   0x00C        status (read-only)
//   0x200-0x27F  current samples, 16 per axis, axis k from 0x200 + 32k (read-only)
//   0x280-0x2FF  back-EMF samples, 16 per axis, axis k from 0x280 + 32k (read-only)
// The servo timer counts in virtual time. At every edge the block latches the 16
// back-EMF and 16 current samples of each axis for the period just ended from its
// sample source, then raises interrupt source 0.
//
// What the FPGA's design fixes, settled here:
// - Timing bits 0-7 are the period setting N: the servo period is (N + 1) x 10 us,
//   10 us to 2.56 ms. Bits 8-15 are the timer's run key: the timer runs while they
//   hold 0x33, and a write with any other key stops it (no edges, no samples, no
//   interrupts) until a write with the key starts it again, one period after that
//   write. Stray writes thus cannot retime the servo loop. Power-on value 0x3363:
//   N = 99, a 1 ms period, a 1 kHz servo rate before anything is written.
// - A write with the key while the timer runs changes the period from the next
//   edge on; the running period ends as scheduled, so rewriting the same value
//   does not disturb the rate.
// - Wait interval bits 0-7: the time from switching a motor's drive off to taking
//   its back-EMF samples, in microseconds; handed to the motor model. Bits 8-15
//   are kept and read back and mean nothing. Power-on value 0.
// - Status: bit 0 (fresh) is set at an edge and cleared by the first read of a
//   sample word after it; bit 1 (overrun) is set when an edge replaces fresh
//   samples that nobody read, and cleared by reading status; bit 2 (timer
//   running) follows the run key. Bits 3-15 read 0.
// - PWM words are stored as written; set bits 10-15, and both direction bits at
//   once, are reported. PWM writes can be recorded with their time.
// Not modelled: the PWM waveform itself and the ADC timing inside the period (the
// sample source produces a period's samples whole).
// Only 16-bit accesses are taken; others are reported, read 0 and write nothing.
// While the FPGA is not configured the window does not answer and the timer is
// stopped; configuration brings the block up at its power-on values.
#pragma once

#include "clock.h"
#include "fpga_irq.h"
#include "model.h"
#include "samples.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace sim {

struct PwmWrite {
    Nanoseconds time;
    unsigned axis;
    std::uint16_t word;
};

class MotorBlock : public DeviceModel {
  public:
    static constexpr unsigned kAxes = kMotorAxes;
    static constexpr std::uint32_t kWindowBytes = 1024;

    static constexpr PhysAddr kPwmControl = 0x000; // axis k at 0x000 + 2k
    static constexpr PhysAddr kTiming = 0x008;
    static constexpr PhysAddr kWaitInterval = 0x00A;
    static constexpr PhysAddr kStatus = 0x00C;
    static constexpr PhysAddr kCurrentSamples = 0x200;
    static constexpr PhysAddr kBemfSamples = 0x280;
    static constexpr PhysAddr kAxisSampleStride = 2 * kSamplesPerPeriod;
    static constexpr PhysAddr kSampleArrayBytes = kAxes * kAxisSampleStride;

    static constexpr std::uint16_t kTimingSettingMask = 0x00FF;
    static constexpr std::uint16_t kTimingKeyMask = 0xFF00;
    static constexpr std::uint16_t kTimingKey = 0x3300;
    static constexpr std::uint16_t kTimingPowerOn = kTimingKey | 99;
    static constexpr Nanoseconds kPeriodUnit = 10 * kMicrosecond;

    static constexpr std::uint16_t kWaitIntervalMask = 0x00FF;
    static constexpr Nanoseconds kWaitIntervalUnit = kMicrosecond;
    static constexpr std::uint16_t kWaitIntervalPowerOn = 0;

    static constexpr std::uint16_t kStatusFresh = 0x0001;
    static constexpr std::uint16_t kStatusOverrun = 0x0002;
    static constexpr std::uint16_t kStatusTimerRunning = 0x0004;

    static constexpr std::uint16_t kPwmMagnitudeMask = 0x00FF;
    static constexpr std::uint16_t kPwmPositive = 0x0100;
    static constexpr std::uint16_t kPwmNegative = 0x0200;
    static constexpr std::uint16_t kPwmUnusedMask = 0xFC00;

    static constexpr unsigned kServoSource = 0;

    MotorBlock(Clock &clock, FpgaInterruptController &irq, bool configured);
    ~MotorBlock() override;
    MotorBlock(const MotorBlock &) = delete;
    MotorBlock &operator=(const MotorBlock &) = delete;

    std::string name() const override { return "FPGA motor block"; }
    // Inline, and kept apart from the other registers: the servo period reads
    // 128 sample words, straight from the latched array.
    bool read(PhysAddr offset, Width width, std::uint32_t &value) override {
        if (!configured_)
            return false;
        PhysAddr sample = offset - kCurrentSamples;
        if (sample < 2 * kSampleArrayBytes && width == Width::Half && offset % 2 == 0) [[likely]] {
            value = sample_words_[sample / 2];
            fresh_ = false;
            return true;
        }
        return read_register(offset, width, value);
    }
    bool write(PhysAddr offset, Width width, std::uint32_t value) override;
    // The sample words, which read() above takes the same way.
    PlainWords plain_words() override {
        if (!configured_)
            return {};
        return {sample_words_.data(), kCurrentSamples, 2 * kSampleArrayBytes, &fresh_};
    }
    // The PWM words: a write of one is write_pwm's.
    PlainStores plain_stores() override;

    void set_configured(bool configured);
    bool configured() const { return configured_; }

    // Register contents without the side effects of a bus read.
    std::uint16_t pwm_word(unsigned axis) const { return pwm_.at(axis); }
    std::uint16_t timing() const { return timing_; }
    std::uint16_t wait_interval() const { return wait_interval_; }
    std::uint16_t status() const;
    std::int16_t bemf_sample(unsigned axis, unsigned i) const {
        return std::int16_t(sample_words_.at(sample_index(kBemfSamples, axis, i)));
    }
    std::int16_t current_sample(unsigned axis, unsigned i) const {
        return std::int16_t(sample_words_.at(sample_index(kCurrentSamples, axis, i)));
    }

    // The servo period that the timing register sets, and the timer's state.
    Nanoseconds period() const { return period_for(timing_); }
    static Nanoseconds period_for(std::uint16_t timing) {
        return (Nanoseconds(timing & kTimingSettingMask) + 1) * kPeriodUnit;
    }
    bool timer_running() const { return edge_event_.has_value(); }
    std::optional<Nanoseconds> next_edge() const;
    // Edges since power-on.
    std::uint64_t edges() const { return edges_; }

    // Every PWM write while recording is on. Off by default: nothing in a run
    // reads the log, and it grows by every servo period; tests switch it on.
    const std::vector<PwmWrite> &pwm_writes() const { return pwm_writes_; }
    void clear_pwm_writes() { pwm_writes_.clear(); }
    void set_pwm_recording(bool on) { recording_pwm_ = on; }

    // The script is the sample source unless another has been set; setting null
    // goes back to the script.
    ScriptedSamples &script() { return script_; }
    void set_sample_source(std::unique_ptr<SampleSource> source);
    SampleSource &sample_source() { return owned_source_ ? *owned_source_ : script_; }

    // Power-on values; the timer restarts when the FPGA is configured.
    void reset();

  private:
    void start_timer();
    void stop_timer();
    void servo_edge();
    void write_pwm(unsigned axis, std::uint16_t word);
    void write_timing(std::uint16_t value);
    // Index into sample_words_ of sample i of an axis in the array at base.
    static std::size_t sample_index(PhysAddr base, unsigned axis, unsigned i) {
        if (axis >= kAxes || i >= kSamplesPerPeriod)
            throw std::out_of_range("no such sample");
        return (base - kCurrentSamples + axis * kAxisSampleStride) / 2 + i;
    }
    void latch(const PeriodSamples &samples);
    bool read_register(PhysAddr offset, Width width, std::uint32_t &value);

    Clock &clock_;
    FpgaInterruptController &irq_;
    bool configured_;

    std::array<std::uint16_t, kAxes> pwm_{};
    std::uint16_t timing_ = kTimingPowerOn;
    std::uint16_t wait_interval_ = kWaitIntervalPowerOn;
    bool fresh_ = false;
    bool overrun_ = false;
    // The sample words as the window holds them, from kCurrentSamples on.
    std::array<std::uint16_t, 2 * kSampleArrayBytes / 2> sample_words_{};

    std::optional<Clock::EventId> edge_event_;
    Nanoseconds edge_at_ = 0;
    Nanoseconds period_start_ = 0;
    std::uint64_t edges_ = 0;
    std::uint64_t periods_since_configured_ = 0;

    std::vector<PwmWrite> pwm_writes_;
    bool recording_pwm_ = false;
    ScriptedSamples script_;
    std::unique_ptr<SampleSource> owned_source_;
};

// A PWM control word taken apart: the host's one reading of it, for the motor
// model, the runner's rows and the fuzzer's observations. (The module's own,
// in C, is command 7's.)
struct PwmWord {
    std::uint16_t word = 0;

    constexpr unsigned magnitude() const { return word & MotorBlock::kPwmMagnitudeMask; }
    constexpr bool positive() const { return word & MotorBlock::kPwmPositive; }
    constexpr bool negative() const { return word & MotorBlock::kPwmNegative; }
    // One direction bit drives the motor; neither, or both, leave it undriven.
    constexpr bool driven() const { return positive() != negative(); }
    // The signed drive as command 7 reads it back: the magnitude, negated when
    // the negative bit is set.
    constexpr int drive() const { return negative() ? -int(magnitude()) : int(magnitude()); }
};

} // namespace sim
