/*
 * Wraps the simulated motor so that tests can check its true motion against what they measured.
 * Each period is first run by the wrapped motor and then added to a record the caller owns. The
 * free functions turn seeded settings into motors to try, add converter noise, and work out a
 * load's pull in the same counts as the record.
 */
#include "watched_motor.h"

#include <cmath>
#include <cstdlib>

namespace bringup_test {

namespace {

// The module's counts per radian of the motor shaft: its 16-sample back-EMF
// sum over a 1 ms period, 2048 of which make a count.
double counts_per_radian(const sim::DcMotor &motor) {
    return motor.bemf_sum_per_radian(1000000) / 2048;
}

} // namespace

// counts_per_radian_ is computed from motor_, so motor_ must stay declared first; record must
// outlive this object.
WatchedMotor::WatchedMotor(const sim::DcMotorParams &params, std::vector<Period> &record)
    : motor_(params), counts_per_radian_(counts_per_radian(motor_)), record_(record) {}

void WatchedMotor::run_period(const sim::MotorPeriod &period, sim::AxisSamples &samples) {
    motor_.run_period(period, samples);
    record_.push_back({motor_.angle() * counts_per_radian_, period.pwm_word});
}

double overhaul_acceleration(const mivo::bringup::MotorSettings &settings) {
    const sim::DcMotorParams p = mivo::bringup::apply(settings);
    const double torque = std::fabs(p.load_torque) / p.gear_ratio - p.coulomb_friction;
    const double inertia = p.rotor_inertia + p.load_inertia / (p.gear_ratio * p.gear_ratio);
    return torque / inertia * counts_per_radian(sim::DcMotor(p));
}

std::vector<TriedMotor> tried_motors(unsigned count, std::initializer_list<std::uint64_t> always) {
    if (const char *text = std::getenv("MIVO_TUNING_MOTORS"))
        count = unsigned(std::strtoul(text, nullptr, 10));
    std::vector<TriedMotor> motors;
    for (std::uint64_t seed = 2600; seed < 2600 + count; ++seed)
        motors.push_back({seed, mivo::bringup::draw_motor_settings(seed)});
    for (std::uint64_t seed : always) {
        // With count 10 the loop above covers 2600 to 2609, so 2605 is not added twice while 2612
        // is.
        if (seed >= 2600 + count)
            motors.push_back({seed, mivo::bringup::draw_motor_settings(seed)});
    }
    return motors;
}

sim::DcMotorParams noisy_motor(const mivo::bringup::MotorSettings &settings, std::uint64_t noise_seed) {
    sim::DcMotorParams params = mivo::bringup::apply(settings);
    params.bemf_noise_lsb = 1.0;
    params.current_noise_lsb = 1.0;
    params.seed = noise_seed;
    return params;
}

} // namespace bringup_test
