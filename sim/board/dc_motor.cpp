#include "dc_motor.h"

#include "motor_block.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace sim {

namespace {

constexpr double kNanosecond = 1e-9;

double seconds(Nanoseconds ns) {
    return double(ns) * kNanosecond;
}

double sign(double x) {
    return x > 0.0 ? 1.0 : (x < 0.0 ? -1.0 : 0.0);
}

} // namespace

DcMotor::DcMotor(const DcMotorParams &params) : p_(params), random_(params.seed) {
    if (!(p_.resistance > 0.0) || !(p_.inductance > 0.0) || !(p_.gear_ratio > 0.0) ||
        !(p_.rotor_inertia + p_.load_inertia > 0.0) || p_.viscous_friction < 0.0 || p_.coulomb_friction < 0.0)
        throw std::invalid_argument("DC motor: resistance, inductance, gear ratio and inertia must be "
                                    "positive, friction not negative");
    inertia_ = p_.rotor_inertia + p_.load_inertia / (p_.gear_ratio * p_.gear_ratio);
    load_at_motor_ = p_.load_torque / p_.gear_ratio;
    clamp_volts_ = p_.supply_voltage + 2.0 * p_.diode_drop;
}

void DcMotor::set_state(double angle, double speed, double current) {
    angle_ = angle;
    speed_ = speed;
    current_ = current;
}

double DcMotor::counts_per_motor_radian(Nanoseconds period) const {
    return kSamplesPerPeriod * p_.back_emf_constant * p_.bemf_lsb_per_volt / (2048.0 * seconds(period));
}

double DcMotor::counts_per_output_revolution(Nanoseconds period) const {
    return counts_per_motor_radian(period) * 2.0 * std::numbers::pi * p_.gear_ratio;
}

double DcMotor::decay(double h) {
    for (const Decay &d : decays_) {
        if (d.h == h)
            return d.factor;
    }
    Decay &d = decays_[next_decay_];
    next_decay_ = (next_decay_ + 1) % 3;
    d.h = h;
    d.factor = std::exp(-h * p_.resistance / p_.inductance);
    return d.factor;
}

void DcMotor::mechanical_step(double h, double mean_current) {
    double torque = p_.torque_constant * mean_current + load_at_motor_;
    double damped = inertia_ + h * p_.viscous_friction;
    double predicted = (inertia_ * speed_ + h * torque) / damped;
    double friction = h * p_.coulomb_friction / damped;
    double next = 0.0;
    if (predicted > friction)
        next = predicted - friction;
    else if (predicted < -friction)
        next = predicted + friction;
    angle_ += 0.5 * h * (speed_ + next);
    speed_ = next;
}

// Terminal voltage held for h: the exact solution for a constant speed, and the
// mean current over the step for the torque.
void DcMotor::drive_step(double h, double volts) {
    if (h <= 0.0)
        return;
    double tau = p_.inductance / p_.resistance;
    double target = (volts - p_.back_emf_constant * speed_) / p_.resistance;
    double a = decay(h);
    double mean = target + (current_ - target) * (1.0 - a) * tau / h;
    current_ = target + (current_ - target) * a;
    mechanical_step(h, mean);
}

// Bridge off: a flowing current is driven to zero through the diodes, then the
// circuit is open and stays so.
void DcMotor::off_step(double h) {
    if (h <= 0.0)
        return;
    if (current_ == 0.0) {
        mechanical_step(h, 0.0);
        return;
    }
    double tau = p_.inductance / p_.resistance;
    double volts = -sign(current_) * clamp_volts_;
    double target = (volts - p_.back_emf_constant * speed_) / p_.resistance;
    if (sign(target) == sign(current_)) { // back-EMF above the clamp: no decay to zero
        drive_step(h, volts);
        return;
    }
    double zero_at = tau * std::log((current_ - target) / -target);
    if (zero_at >= h) {
        drive_step(h, volts);
        return;
    }
    double charge = target * zero_at + tau * current_;
    current_ = 0.0;
    mechanical_step(h, charge / h);
}

double DcMotor::gaussian() {
    if (spare_ready_) {
        spare_ready_ = false;
        return spare_;
    }
    // Box-Muller from the engine's raw output, which the standard fixes, so that
    // the noise is the same with every standard library.
    auto uniform = [this] { return (double(random_() >> 11) + 0.5) * 0x1.0p-53; };
    double u1 = uniform();
    double u2 = uniform();
    double r = std::sqrt(-2.0 * std::log(u1));
    spare_ = r * std::sin(2.0 * std::numbers::pi * u2);
    spare_ready_ = true;
    return r * std::cos(2.0 * std::numbers::pi * u2);
}

std::int16_t DcMotor::convert(double value, double lsb_per_unit, double noise_lsb) {
    double lsb = value * lsb_per_unit;
    if (noise_lsb > 0.0)
        lsb += noise_lsb * gaussian();
    lsb = std::clamp(std::nearbyint(lsb), double(kAdcMin), double(kAdcMax));
    return std::int16_t(lsb);
}

void DcMotor::run_period(const MotorPeriod &period, AxisSamples &samples) {
    const std::uint16_t word = period.pwm_word;
    const bool positive = word & MotorBlock::kPwmPositive;
    const bool negative = word & MotorBlock::kPwmNegative;
    const bool driven = positive != negative;
    const double duty = double(word & MotorBlock::kPwmMagnitudeMask) / 255.0;
    const double volts = (positive ? 1.0 : -1.0) * duty * p_.supply_voltage;

    double total = seconds(period.period);
    double wait = seconds(period.wait_interval);
    double spacing = seconds(p_.bemf_sample_spacing);
    double window = wait + kSamplesPerPeriod * spacing;
    if (window > total && window > 0.0) { // a period too short for the window: squeeze it
        wait *= total / window;
        spacing *= total / window;
        window = total;
    }

    // Drive phase: one step per current sample.
    double slice = (total - window) / kSamplesPerPeriod;
    double charge = 0.0;
    for (unsigned k = 0; k < kSamplesPerPeriod; ++k) {
        double before = current_;
        if (driven)
            drive_step(slice, volts);
        else
            off_step(slice);
        charge += 0.5 * (before + current_) * slice;
        samples.current[k] = convert(current_, p_.current_lsb_per_amp, p_.current_noise_lsb);
    }
    drive_current_ = total > window ? charge / (total - window) : 0.0;

    // Measurement window: bridge off, wait, then the back-EMF samples.
    off_step(wait);
    for (unsigned k = 0; k < kSamplesPerPeriod; ++k) {
        double terminal = current_ != 0.0
                              ? -sign(current_) * clamp_volts_
                              : std::clamp(p_.back_emf_constant * speed_, -clamp_volts_, clamp_volts_);
        samples.bemf[k] = convert(terminal, p_.bemf_lsb_per_volt, p_.bemf_noise_lsb);
        off_step(spacing);
    }
}

} // namespace sim
