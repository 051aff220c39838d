#include "dc_motor.h"

#include "motor_block.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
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

namespace {

constexpr unsigned kLevelBits = 12;
constexpr unsigned kLevels = 1u << kLevelBits;

// The standard normal quantile (P. J. Acklam's rational approximation, relative
// error below 1.2e-9), for the noise levels.
double normal_quantile(double p) {
    static const double a[] = {-3.969683028665376e+01, 2.209460984245205e+02,  -2.759285104469687e+02,
                               1.383577518672690e+02,  -3.066479806614716e+01, 2.506628277459239e+00};
    static const double b[] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                               6.680131188771972e+01, -1.328068155288572e+01};
    static const double c[] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                               -2.549732539343734e+00, 4.374664141464968e+00,  2.938163982698783e+00};
    static const double d[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                               3.754408661907416e+00};
    const double low = 0.02425;
    if (p < low) {
        double q = std::sqrt(-2 * std::log(p));
        return (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
               ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1);
    }
    if (p > 1 - low)
        return -normal_quantile(1 - p);
    double q = p - 0.5;
    double r = q * q;
    return (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
           (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1);
}

struct NoiseLevels {
    std::array<double, kLevels> level;
    NoiseLevels() {
        double squares = 0;
        for (unsigned i = 0; i < kLevels; ++i) {
            level[i] = normal_quantile((i + 0.5) / kLevels);
            squares += level[i] * level[i];
        }
        double scale = 1.0 / std::sqrt(squares / kLevels);
        for (double &l : level)
            l *= scale;
    }
};

const NoiseLevels &noise_levels() {
    static const NoiseLevels levels;
    return levels;
}

} // namespace

DcMotor::DcMotor(const DcMotorParams &params)
    : p_(params), levels_(noise_levels().level.data()), random_(params.seed) {
    if (!(p_.resistance > 0.0) || !(p_.inductance > 0.0) || !(p_.gear_ratio > 0.0) ||
        !(p_.rotor_inertia + p_.load_inertia > 0.0) || p_.viscous_friction < 0.0 || p_.coulomb_friction < 0.0)
        throw std::invalid_argument("DC motor: resistance, inductance, gear ratio and inertia must be "
                                    "positive, friction not negative");
    inertia_ = p_.rotor_inertia + p_.load_inertia / (p_.gear_ratio * p_.gear_ratio);
    load_at_motor_ = p_.load_torque / p_.gear_ratio;
    clamp_volts_ = p_.supply_voltage + 2.0 * p_.diode_drop;
    conductance_ = 1.0 / p_.resistance;
}

void DcMotor::set_state(double angle, double speed, double current) {
    angle_ = angle;
    speed_ = speed;
    current_ = current;
}

double DcMotor::bemf_sum_per_radian(Nanoseconds period) const {
    return kSamplesPerPeriod * p_.back_emf_constant * p_.bemf_lsb_per_volt / seconds(period);
}

inline const DcMotor::Step &DcMotor::step(double h) {
    for (const Step &s : steps_) {
        if (s.h == h)
            return s;
    }
    Step &s = steps_[next_step_];
    next_step_ = (next_step_ + 1) % kSteps;
    double damped = inertia_ + h * p_.viscous_friction;
    s.h = h;
    s.decay = std::exp(-h * p_.resistance / p_.inductance);
    s.mid_decay = std::exp(-0.5 * h * p_.resistance / p_.inductance);
    s.mean_gain = h > 0.0 ? (1.0 - s.decay) * p_.inductance / (p_.resistance * h) : 1.0;
    s.keep_speed = inertia_ / damped;
    s.torque_gain = h / damped;
    s.friction = h * p_.coulomb_friction / damped;
    return s;
}

inline void DcMotor::mechanical_step(const Step &s, double mean_current) {
    double torque = p_.torque_constant * mean_current + load_at_motor_;
    double predicted = s.keep_speed * speed_ + s.torque_gain * torque;
    double next = 0.0;
    if (predicted > s.friction)
        next = predicted - s.friction;
    else if (predicted < -s.friction)
        next = predicted + s.friction;
    angle_ += 0.5 * s.h * (speed_ + next);
    speed_ = next;
}

// No current: the shaft coasts for h, with a step of its own length.
inline void DcMotor::coast(double h) {
    double damped = inertia_ + h * p_.viscous_friction;
    Step s;
    s.h = h;
    s.keep_speed = inertia_ / damped;
    s.torque_gain = h / damped;
    s.friction = h * p_.coulomb_friction / damped;
    mechanical_step(s, 0.0);
}

// Terminal voltage held for a step: the exact solution for a constant speed,
// and the mean current over the step for the torque.
inline double DcMotor::drive_step(const Step &s, double volts) {
    if (s.h <= 0.0)
        return current_;
    double target = (volts - p_.back_emf_constant * speed_) * conductance_;
    double transient = current_ - target;
    double mean = target + transient * s.mean_gain;
    current_ = target + transient * s.decay;
    mechanical_step(s, mean);
    return target + transient * s.mid_decay;
}

// Bridge off: a flowing current is driven to zero through the diodes, then the
// circuit is open and stays so.
inline void DcMotor::off_step(const Step &s) {
    if (s.h <= 0.0)
        return;
    if (current_ == 0.0) {
        mechanical_step(s, 0.0);
        return;
    }
    double tau = p_.inductance / p_.resistance;
    double volts = -sign(current_) * clamp_volts_;
    double target = (volts - p_.back_emf_constant * speed_) / p_.resistance;
    if (sign(target) == sign(current_)) { // back-EMF above the clamp: no decay to zero
        drive_step(s, volts);
        return;
    }
    // The current falls toward target and would cross zero at zero_at: it stops
    // there when that is within the step (decay^(zero_at/h) = -target / transient).
    double remaining = -target / (current_ - target);
    if (remaining <= s.decay) {
        drive_step(s, volts);
        return;
    }
    double zero_at = -tau * std::log(remaining);
    double charge = target * zero_at + tau * current_;
    current_ = 0.0;
    mechanical_step(s, charge / s.h);
}

// The noise of a converter's 16 samples, in LSB: 12 random bits a sample.
inline void DcMotor::draw_noise(double noise_lsb, std::array<double, kSamplesPerPeriod> &noise) {
    std::uint64_t bits = bits_;
    unsigned left = bits_left_;
    for (double &n : noise) {
        if (left < kLevelBits) {
            bits = random_();
            left = 64;
        }
        n = noise_lsb * levels_[bits & (kLevels - 1)];
        bits >>= kLevelBits;
        left -= kLevelBits;
    }
    bits_ = bits;
    bits_left_ = left;
}

namespace {

constexpr std::uint64_t kSignBit = std::uint64_t(1) << 63;

// Vectors of two and four doubles, their bits and their rounded values.
template <unsigned Lanes> struct LaneTypes;
template <> struct LaneTypes<2> {
    using Values = double __attribute__((vector_size(16)));
    using Bits = std::uint64_t __attribute__((vector_size(16)));
    using Ints = std::int32_t __attribute__((vector_size(8)));
};
template <> struct LaneTypes<4> {
    using Values = double __attribute__((vector_size(32)));
    using Bits = std::uint64_t __attribute__((vector_size(32)));
    using Ints = std::int32_t __attribute__((vector_size(16)));
};

// A converter's 16 samples of the LSB values and their noise: added, clamped,
// rounded to the nearest step, halves away from zero. Lanes samples side by
// side, each given the scalar form's operations in the same order: the same
// values, bit for bit, for any number of lanes.
template <unsigned Lanes>
[[gnu::always_inline]] inline void round_samples(const double *lsb, const double *noise,
                                                 std::int16_t *samples) {
    using Values = typename LaneTypes<Lanes>::Values;
    using Bits = typename LaneTypes<Lanes>::Bits;
    using Ints = typename LaneTypes<Lanes>::Ints;
    const Values low = Values{} + double(DcMotor::kAdcMin), high = Values{} + double(DcMotor::kAdcMax);
    for (unsigned k = 0; k < kSamplesPerPeriod; k += Lanes) {
        Values v, n;
        std::memcpy(&v, lsb + k, sizeof v);
        std::memcpy(&n, noise + k, sizeof n);
        v += n;
        v = v < low ? low : v; // std::clamp
        v = high < v ? high : v;
        // |v| + 0.5 with v's sign: v + 0.5, or -(0.5 - v) below zero, as
        // truncation is symmetric about zero
        Bits sign = Bits(v) & kSignBit;
        Values away = Values(Bits(Values(Bits(v) & ~kSignBit) + 0.5) | sign);
        Ints rounded = __builtin_convertvector(away, Ints);
        for (unsigned j = 0; j < Lanes; ++j)
            samples[k + j] = std::int16_t(rounded[j]);
    }
}

using RoundSamples = void (*)(const double *lsb, const double *noise, std::int16_t *samples);

// Two lanes fill an SSE2 register, which every x86-64 has; four an AVX2 one.
void round_in_pairs(const double *lsb, const double *noise, std::int16_t *samples) {
    round_samples<2>(lsb, noise, samples);
}

#if defined(__x86_64__)
[[gnu::target("avx2")]] void round_in_fours(const double *lsb, const double *noise, std::int16_t *samples) {
    round_samples<4>(lsb, noise, samples);
}
#endif

RoundSamples widest_rounding() {
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2"))
        return round_in_fours;
#endif
    return round_in_pairs;
}

} // namespace

// Without noise a value gains 0.0, which changes no rounded sample.
inline void DcMotor::convert(const std::array<double, kSamplesPerPeriod> &lsb, double noise_lsb,
                             std::array<std::int16_t, kSamplesPerPeriod> &samples) {
    static const RoundSamples round = widest_rounding();
    std::array<double, kSamplesPerPeriod> noise;
    if (noise_lsb > 0.0)
        draw_noise(noise_lsb, noise);
    else
        noise.fill(0.0);
    round(lsb.data(), noise.data(), samples.data());
}

void DcMotor::run_period(const MotorPeriod &period, AxisSamples &samples) {
    const State before{angle_, speed_, current_};
    if (!(repeat_.valid && repeat_.input == period && repeat_.state == before)) {
        simulate(period, repeat_.lsb);
        // A period that ends where it began repeats for as long as its input
        // does: the next such one takes its converter values as they are.
        repeat_.valid = State{angle_, speed_, current_} == before;
        repeat_.input = period;
        repeat_.state = before;
        repeat_.drive_current = drive_current_;
    }
    drive_current_ = repeat_.drive_current;
    convert(repeat_.lsb.current, p_.current_noise_lsb, samples.current);
    convert(repeat_.lsb.bemf, p_.bemf_noise_lsb, samples.bemf);
}

void DcMotor::simulate(const MotorPeriod &period, Converted &lsb) {
    const PwmWord pwm{period.pwm_word};
    const bool driven = pwm.driven();
    const double duty = double(pwm.magnitude()) / 255.0;
    const double volts = (pwm.positive() ? 1.0 : -1.0) * duty * p_.supply_voltage;
    const double current_scale = p_.current_lsb_per_amp;
    const double bemf_scale = p_.bemf_lsb_per_volt;

    double total = seconds(period.period);
    double wait = seconds(period.wait_interval);
    double spacing = seconds(p_.bemf_sample_spacing);
    double window = wait + kSamplesPerPeriod * spacing;
    if (window > total && window > 0.0) { // a period too short for the window: squeeze it
        wait *= total / window;
        spacing *= total / window;
        window = total;
    }

    // Drive phase: a step per two current samples while driven (the current
    // between is exact for the step's speed), one per sample while coasting.
    double slice = (total - window) / kSamplesPerPeriod;
    double charge = 0.0;
    if (driven) {
        const Step &drive = step(2 * slice);
        for (unsigned k = 0; k < kSamplesPerPeriod; k += 2) {
            double before = current_;
            double middle = drive_step(drive, volts);
            charge += (0.5 * before + middle + 0.5 * current_) * slice;
            lsb.current[k] = middle * current_scale;
            lsb.current[k + 1] = current_ * current_scale;
        }
    } else {
        const Step &coasting = step(slice);
        for (unsigned k = 0; k < kSamplesPerPeriod; ++k) {
            double before = current_;
            off_step(coasting);
            charge += 0.5 * (before + current_) * slice;
            lsb.current[k] = current_ * current_scale;
        }
    }
    drive_current_ = total > window ? charge / (total - window) : 0.0;

    // Measurement window: bridge off, wait, then the back-EMF samples. Sample by
    // sample while a current still decays; once it has died out the shaft only
    // coasts, and the rest of the window is one step, its samples read along the
    // speed's straight line (friction is constant, and the viscous decay over a
    // few tens of microseconds is far below a converter step).
    off_step(step(wait));
    const Step &sample = step(spacing);
    unsigned k = 0;
    for (; k < kSamplesPerPeriod && current_ != 0.0; ++k) {
        lsb.bemf[k] = -sign(current_) * clamp_volts_ * bemf_scale;
        off_step(sample);
    }
    if (k == kSamplesPerPeriod)
        return;
    const double from = speed_;
    const unsigned left = kSamplesPerPeriod - k;
    coast(left * spacing);
    const double slope = (speed_ - from) / left;
    for (unsigned j = 0; j < left; ++j) {
        double emf = std::clamp(p_.back_emf_constant * (from + slope * j), -clamp_volts_, clamp_volts_);
        lsb.bemf[k + j] = emf * bemf_scale;
    }
}

} // namespace sim
