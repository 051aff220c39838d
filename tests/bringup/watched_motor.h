// The motors that the safety tests try, and their truth: a DC motor whose true
// position and PWM word are kept for every servo period, the seeded motor
// models over the ranges people use, and how fast a model's load turns its
// axis with the drive off.
#pragma once

#include "board/dc_motor.h"
#include "motor_settings.h"

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace bringup_test {

// A DC motor whose true position, in the module's counts, and the PWM word it
// was driven with are kept for every servo period.
class WatchedMotor : public sim::MotorModel {
  public:
    struct Period {
        double position;
        std::uint16_t pwm_word;
    };
    WatchedMotor(const sim::DcMotorParams &params, std::vector<Period> &record);
    void run_period(const sim::MotorPeriod &period, sim::AxisSamples &samples) override;

  private:
    sim::DcMotor motor_;
    double counts_per_radian_;
    std::vector<Period> &record_;
};

// How fast the load turns the axis against its friction with the drive off,
// counts/s/s: above 0 no experiment can leave such an axis at rest (an
// overhauling load), at 0 or below it stays where it stops. Below
// kSlowestRunaway the axis may still pass for at rest over the 100 ms that a
// stop watches it: it moves too little there to be told from the
// converters' noise.
double overhaul_acceleration(const mivo::bringup::MotorSettings &settings);
constexpr double kSlowestRunaway = 25;

// The motors a run tries, named by their seeds from 2600 on: `count` of them,
// or as many as MIVO_TUNING_MOTORS says (200 tries them all); and those of
// `always` not among them.
struct TriedMotor {
    std::uint64_t seed;
    mivo::bringup::MotorSettings settings;
};
std::vector<TriedMotor> tried_motors(unsigned count, std::initializer_list<std::uint64_t> always);

// The motor of a tried seed with the converters' noise (1 LSB on every
// sample), its generator seeded by `noise_seed`.
sim::DcMotorParams noisy_motor(const mivo::bringup::MotorSettings &settings, std::uint64_t noise_seed);

} // namespace bringup_test
