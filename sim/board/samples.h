// Where the FPGA motor block's samples come from.
//
// At every servo period edge the motor block latches, for each of its four axes,
// 16 back-EMF and 16 motor-current samples (signed 16-bit ADC words) taken
// during the period that just ended. A SampleSource supplies them. Two kinds:
//
// - ScriptedSamples: exact values, queued per period, for tests. A period with
//   nothing queued gets all zeros, so a script that runs dry reads as motors at
//   rest with no current.
// - MotorModelSamples: one MotorModel per axis, given what drove the axis during
//   the period (its PWM word, the back-EMF wait interval, the period length) and
//   filling that period's samples; axes without a model read zeros. The DC motor
//   model plugs in here.
#pragma once

#include "clock.h"

#include <array>
#include <cstdint>
#include <deque>
#include <memory>

namespace sim {

constexpr unsigned kMotorAxes = 4;
constexpr unsigned kSamplesPerPeriod = 16;

struct AxisSamples {
    std::array<std::int16_t, kSamplesPerPeriod> bemf{};
    std::array<std::int16_t, kSamplesPerPeriod> current{};
};

using PeriodSamples = std::array<AxisSamples, kMotorAxes>;

// What the motor block knows of the period that just ended.
struct PeriodInputs {
    std::array<std::uint16_t, kMotorAxes> pwm_words{}; // the word in force at the period's end
    Nanoseconds wait_interval = 0;                     // back-EMF wait after the drive switches off
    Nanoseconds period = 0;                            // length of the period
    Nanoseconds end = 0;                               // time of the edge
    std::uint64_t index = 0;                           // 0 for the first period after configuration
};

class SampleSource {
  public:
    virtual ~SampleSource() = default;
    virtual PeriodSamples next_period(const PeriodInputs &inputs) = 0;
};

class ScriptedSamples : public SampleSource {
  public:
    void push(const PeriodSamples &period) { queue_.push_back(period); }
    // One period whose 16 back-EMF samples of axis k all equal bemf[k] and whose 16
    // current samples all equal current[k].
    void push_uniform(const std::array<std::int16_t, kMotorAxes> &bemf,
                      const std::array<std::int16_t, kMotorAxes> &current = {});
    // One period whose 16 back-EMF samples of axis k add up to bemf[k] and whose 16
    // current samples add up to current[k]: 15 equal samples and a 16th that makes
    // up the rest.
    void push_sums(const std::array<std::int32_t, kMotorAxes> &bemf,
                   const std::array<std::int32_t, kMotorAxes> &current = {});
    void clear() { queue_.clear(); }
    std::size_t pending() const { return queue_.size(); }
    // Periods served with nothing queued.
    std::uint64_t dry_periods() const { return dry_periods_; }

    PeriodSamples next_period(const PeriodInputs &inputs) override;

  private:
    std::deque<PeriodSamples> queue_;
    std::uint64_t dry_periods_ = 0;
};

// What one axis's motor model is given for one period.
struct MotorPeriod {
    std::uint16_t pwm_word = 0;
    Nanoseconds wait_interval = 0;
    Nanoseconds period = 0;
    bool operator==(const MotorPeriod &) const = default;
};

class MotorModel {
  public:
    virtual ~MotorModel() = default;
    virtual void run_period(const MotorPeriod &period, AxisSamples &samples) = 0;
};

class MotorModelSamples : public SampleSource {
  public:
    // Axis 0 to 3; others throw std::out_of_range. A null model leaves the axis at zeros.
    void set_motor(unsigned axis, std::unique_ptr<MotorModel> motor);
    MotorModel *motor(unsigned axis) const;

    PeriodSamples next_period(const PeriodInputs &inputs) override;

  private:
    std::array<std::unique_ptr<MotorModel>, kMotorAxes> motors_;
};

} // namespace sim
