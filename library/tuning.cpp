// The tuning procedure. Why a relay experiment: it needs no gains that might
// already be unsafe (the module's loop is off and the drive is the relay's own,
// never above --max-pwm), its excursion is set by the drive and the axis's own
// response rather than by a guessed gain, and a few cycles give the two
// figures a model needs, the period and the amplitude of the oscillation.
// Ziegler-Nichols rules on those figures give fast loops with 25% or more
// overshoot; here they identify a model instead (an integrator with a
// mechanical lag, the servo period's dead time), and the gains place the
// closed loop's poles, critically damped, which a step then checks.
#include "experiment.h"

#include "mivo/motion.hpp"
#include "text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <optional>

namespace mivo {

namespace {

constexpr std::int32_t kFirstRelayDrive = 40; // PWM steps; doubled while the axis does not move
constexpr double kStillTime_s = 0.3;          // without a switch at a drive before it is raised
constexpr double kRelayTime_s = 6.0;          // at most, for the whole relay experiment
constexpr std::int32_t kHysteresis = 8;       // counts past the start before the relay switches
constexpr unsigned kSettlingCycles = 2;       // cycles left out before the measured ones
constexpr unsigned kMeasuredCycles = 6;
constexpr double kFirstOmega_rad_s = 220; // closed-loop natural frequency of the first try
constexpr double kGentler = 0.75;         // each further try
constexpr double kLowestOmega_rad_s = 3;  // slower loops are not worth checking
constexpr unsigned kAttempts = 7;
// The first check's damping: a little below critical, for a stiffer P with
// the same D (friction damps the rest); a check that misses the goal with it
// is followed by the critically damped design at the same frequency.
constexpr double kFirstZeta = 0.7;
constexpr double kZeta = 1.0;
// The most that the position's noise at rest, its largest change in a period
// (at least one count: positions are whole counts), may drive through D:
// half the full drive. With D at the full drive for it, the loop holds in a
// limit cycle of up to the full drive (hundreds of sign flips a second) while
// the position reads settled. The noise is measured with the drive off before
// the relay; a check that still shows a limit cycle at rest (settled, more
// sign flips of the drive a second than kChatterFlips over the check's last
// kRestTail_s, with more drive than holding the load takes) halves D's share
// and checks again.
constexpr double kDerivativeMost = 128;
constexpr double kNoiseTime_s = 0.1;
constexpr double kChatterFlips = 100;
constexpr double kRestTail_s = 0.2;
constexpr double kCheckDuration_s = 0.6;
// The move that measures the lead: its distance in about this long, at most
// this share of the top speed at the drive bound.
constexpr double kLeadMoveTime_s = 0.3;
constexpr double kLeadSpeedShare = 0.4;
// After the experiments, with the drive off: the axis stays at rest this long
// before the tuner reports it left so (a slow overhauling load leaves it).
constexpr double kLeftAtRest_s = 0.5;

void say(const TuneOptions &options, const std::string &line) {
    if (options.progress)
        options.progress(line);
}

std::string figures(const StepMetrics &m) {
    return format("%d -> %d: overshoot %.1f%%, settling %s", int(m.from), int(m.to), 100 * m.overshoot,
                  m.settling_s < 0 ? "never" : format("%.3f s", m.settling_s).c_str());
}

// "P I D", and the max-integral where there is an integral term.
std::string gains_text(const LoopGains &g) {
    std::string text = format("%d %d %d", int(g.gains.p), int(g.gains.i), int(g.gains.d));
    if (g.gains.i != 0)
        text += format(" max-integral %d", int(g.max_integral));
    return text;
}

struct Cycle {
    std::size_t start = 0;          // sample index of its up switch
    std::int32_t high = 0, low = 0; // counts from the relay's start
};

RelayResult relay_cycles(Axis &axis, const ExperimentOptions &options, double period_s,
                         experiment::Watch &watch, experiment::Guard &guard);

RelayResult relay_experiment(Axis &axis, const ExperimentOptions &options, double period_s,
                             std::int32_t origin) {
    experiment::Guard guard(axis, options);
    experiment::Watch watch = experiment::begin(axis, options, origin);
    return experiment::stopping_actively(axis, options, watch, period_s,
                                         [&] { return relay_cycles(axis, options, period_s, watch, guard); });
}

RelayResult relay_cycles(Axis &axis, const ExperimentOptions &options, double period_s,
                         experiment::Watch &watch, experiment::Guard &guard) {
    const std::int32_t start = watch.rest(period_s);
    double noise = 1;
    for (std::size_t k = 0, n = std::size_t(kNoiseTime_s / period_s); k < n; ++k) {
        const std::int32_t before = watch.last();
        noise = std::max(noise, double(std::llabs(std::int64_t(counts_between(before, watch.next())))));
    }
    watch.align();

    std::int32_t drive = std::min(kFirstRelayDrive, options.bounds.max_pwm);
    std::int32_t sign = 1;
    axis.set_pwm(drive);
    const std::size_t still_periods = std::size_t(kStillTime_s / period_s);
    const std::size_t most = std::size_t(kRelayTime_s / period_s);
    std::size_t last_switch = 0, end = 0;
    std::vector<Cycle> cycles;
    Cycle current;
    bool in_cycle = false;
    double drive_sum = 0;
    std::size_t drive_periods = 0;

    for (std::size_t k = 0; k < most; ++k) {
        // Counts from the start: positions wrap at 32 bits.
        const std::int32_t x = counts_between(start, watch.next());
        if (in_cycle) {
            current.high = std::max(current.high, x);
            current.low = std::min(current.low, x);
        }
        if (cycles.size() >= kSettlingCycles && in_cycle) {
            drive_sum += sign * drive;
            ++drive_periods;
        }
        const bool up_switch = sign < 0 && x < -kHysteresis;
        const bool down_switch = sign > 0 && x > kHysteresis;
        if (up_switch) {
            if (in_cycle)
                cycles.push_back(current);
            if (cycles.size() == kSettlingCycles + kMeasuredCycles) {
                end = k;
                break;
            }
            current = Cycle{k, x, x};
            in_cycle = true;
        }
        if (up_switch || down_switch) {
            sign = -sign;
            axis.set_pwm(sign * drive);
            last_switch = k;
        } else if (k - last_switch > still_periods) {
            if (drive == options.bounds.max_pwm)
                throw TuneError(TuneError::Kind::Failed, "the axis does not pass its start by " +
                                                             std::to_string(kHysteresis) +
                                                             " counts with the largest drive, " +
                                                             std::to_string(drive) + " (--max-pwm)");
            // Too little to overcome friction and load: more, and the
            // cycles so far do not count.
            drive = std::min(2 * drive, options.bounds.max_pwm);
            axis.set_pwm(sign * drive);
            cycles.clear();
            in_cycle = false;
            drive_sum = 0;
            drive_periods = 0;
            last_switch = k;
        }
    }
    guard.finish();
    if (cycles.size() < kSettlingCycles + kMeasuredCycles)
        throw TuneError(TuneError::Kind::Failed, "the relay experiment gave " +
                                                     std::to_string(cycles.size()) + " cycles in " +
                                                     std::to_string(kRelayTime_s) + " s");
    RelayResult r;
    r.start = start;
    r.noise = noise;
    r.drive = drive;
    r.cycles = kMeasuredCycles;
    double swing = 0;
    for (std::size_t c = kSettlingCycles; c < cycles.size(); ++c)
        swing += double(cycles[c].high) - double(cycles[c].low);
    // A cycle runs from one up switch to the next: the measured ones from the
    // first measured cycle's start to the last one's end, the final switch.
    const double length = double(end - cycles[kSettlingCycles].start);
    r.amplitude = swing / (2.0 * kMeasuredCycles);
    r.period_s = length / double(kMeasuredCycles) * period_s;
    r.ultimate_gain = 4.0 * drive / (std::numbers::pi * r.amplitude);
    r.bias = drive_periods ? drive_sum / double(drive_periods) : 0;
    return r;
}

// Below a --max-pwm of 255 the module's own law must stay within the bound:
// it has no drive limit of its own, so the bound holds only where the gains
// and the step cannot drive beyond it. |P e + D (e - e') + I (I0 >> 8)| is at
// most P |e| + D |e - e'| + |I| |max-integral| / 256; in a step |e| is at most
// the step and |e - e'| the larger of the step (its first period) and the
// speed, both plus a few counts for the converters' noise and the axis's
// creep. The speed is at most what the drive within the bound gives the axis,
// helped by a load (the relay's mean drive), with a margin.
constexpr double kNoiseCounts = 2;
constexpr double kSpeedMargin = 1.5;
// The smallest checking step worth running: the overshoot of 10% is then a
// few counts, not one.
constexpr std::int32_t kMinCheckStep = 20;

double top_speed(const TuneResult &result, const Bounds &bounds, double period_s) {
    return kSpeedMargin * result.model.gain * (bounds.max_pwm + std::fabs(result.relay.bias)) * period_s + 1;
}

// Where the relay shows a static load (its mean drive), a loop of P alone
// holds the axis off its set-point by the load over P, and each gentler try
// lowers P: more than kStaticErrorCounts off, an integral term takes the load
// instead, P staying as stiff as the model allows. Friction's static part
// holds it off too, which the relay does not show: a check that ends more
// than kStaticErrorCounts off measures the drive that holds it there (P times
// the error), and the same gains are checked again with an integral term for
// it. Its pole lies
// kIntegralSlowness below the loop's natural frequency, so that the placed
// poles stay where they are; its drive at max-integral, which bounds its
// wind-up during a step, is kIntegralLoadShare times the load's (a load's
// share that friction's static part adds to), within the drive bound.
constexpr double kStaticErrorCounts = 2;
constexpr double kIntegralSlowness = 2;
constexpr double kIntegralLoadShare = 2;
constexpr double kIntegralSteps = 8;

double static_error(const LoopGains &g, double load_pwm) {
    return g.gains.p > 0 ? std::fabs(load_pwm) * 256 / g.gains.p : 0;
}

// The integral term for gains placed at omega, none where P alone holds the
// load close enough. drive_most: the most its term may drive, PWM steps.
void add_integral(LoopGains &g, double omega, double load_pwm, double period_s, double drive_most) {
    g.gains.i = 0;
    g.max_integral = 0;
    if (static_error(g, load_pwm) <= kStaticErrorCounts)
        return;
    // ki = kp omega / n in PWM steps per count second; the module's term is
    // I (sum >> 8) / 256 of the sum of every period's error, ki period 65536.
    // I (max-integral >> 8) / 256 at the bound: a whole number of the
    // term's steps of 256 (its integral >> 8), at least kIntegralSteps of
    // them, so that the term does not jump between a few large drives (a
    // slower integral where the pole would need fewer).
    const double drive = std::min(kIntegralLoadShare * std::fabs(load_pwm), drive_most);
    const std::int32_t i =
        std::max(1, int(std::min(std::lround(g.gains.p * omega * period_s * 256 / kIntegralSlowness),
                                 std::lround(std::floor(drive * 256 / kIntegralSteps)))));
    const std::int32_t steps = std::int32_t(std::floor(drive * 256 / i));
    if (steps <= 0)
        return;
    g.gains.i = i;
    g.max_integral = steps * 256;
}

// Gains for the natural frequency omega (or lower) and a checking step for
// which the law stays within the bound, the step as large as asked where that
// fits; none below kMinCheckStep. At 255 the module's clamp is the bound.
struct CheckPlan {
    LoopGains gains;
    std::int32_t step = 0;
    double omega = 0; // the one placed
};

// What a check's gains are designed for.
struct Design {
    double omega = kFirstOmega_rad_s;
    double zeta = kFirstZeta;
    double derivative_share = kDerivativeMost; // PWM steps through D for a count of noise
    double static_load = 0;                    // the drive that holds the axis off its set-point
};

std::optional<CheckPlan> plan_check(const TuneResult &result, double period_s, std::int32_t step,
                                    const Bounds &bounds, const Design &design) {
    CheckPlan plan;
    const double omega = design.omega, zeta = design.zeta, load = design.static_load;
    const double noise_most = design.derivative_share / result.relay.noise;
    if (bounds.max_pwm >= 255) {
        plan.gains = design_gains(result.model, period_s, omega, zeta, noise_most, &plan.omega);
        add_integral(plan.gains, plan.omega, load, period_s, bounds.max_pwm);
        plan.step = step;
        return plan;
    }
    const double speed = top_speed(result, bounds, period_s);
    // The integral term takes at most a quarter of the bound, D at most half
    // of the rest, P what remains; omega comes down until all fit.
    const double integral_most = 0.25 * bounds.max_pwm;
    for (std::int32_t s = step;; s = std::max(kMinCheckStep, s / 2)) {
        const double derivative_most =
            std::min(noise_most,
                     0.5 * (bounds.max_pwm - std::min(integral_most, kIntegralLoadShare * std::fabs(load))) /
                         (std::max(double(s), speed) + kNoiseCounts));
        for (double w = omega; w >= kLowestOmega_rad_s; w *= kGentler) {
            LoopGains g = design_gains(result.model, period_s, w, zeta, derivative_most, &plan.omega);
            add_integral(g, plan.omega, load, period_s, integral_most);
            if (experiment::law_drive(g, s + kNoiseCounts, std::max(double(s), speed) + kNoiseCounts) <=
                bounds.max_pwm) {
                plan.gains = g;
                plan.step = s;
                return plan;
            }
        }
        if (s <= kMinCheckStep)
            break;
    }
    return std::nullopt;
}

} // namespace

AxisModel identify(const RelayResult &relay, double period_s, double hysteresis) {
    AxisModel m;
    m.delay_s = period_s;
    const double omega = 2 * std::numbers::pi / relay.period_s;
    const double lag =
        relay.amplitude > hysteresis ? std::asin(hysteresis / relay.amplitude) : std::numbers::pi / 2;
    // At the oscillation, the loop's phase is -pi: -pi/2 (integrator), the
    // lag, the dead time, the hysteresis's lag.
    const double left = std::numbers::pi / 2 - omega * m.delay_s - lag;
    m.tau_s = left > 0 ? std::tan(left) / omega : 0;
    m.gain = omega * std::sqrt(1 + omega * omega * m.tau_s * m.tau_s) / relay.ultimate_gain;
    return m;
}

LoopGains design_gains(const AxisModel &model, double period_s, double omega, double zeta,
                       double max_derivative_pwm, double *omega_used) {
    // s (tau s + 1) + K (kd s + kp) = tau (s^2 + 2 zeta omega s + omega^2).
    // Positions are whole counts, so a change of one count in one period is
    // the derivative's smallest step: kd is bounded there, and omega lowered
    // until the damping no longer needs more.
    const double kd_most = max_derivative_pwm * period_s;
    double kd = std::max(0.0, (2 * zeta * omega * model.tau_s - 1) / model.gain);
    if (kd > kd_most) {
        kd = kd_most;
        omega = (1 + model.gain * kd) / (2 * zeta * model.tau_s);
    }
    if (omega_used)
        *omega_used = omega;
    const double kp =
        model.tau_s > 0 ? model.tau_s * omega * omega / model.gain : omega / (2 * zeta * model.gain);
    LoopGains g;
    // out = P e + D (e - e'), pwm = out >> 8
    g.gains.p = std::max(1, int(std::lround(256 * kp)));
    g.gains.d = std::int32_t(std::lround(256 * kd / period_s));
    return g;
}

TuneResult tune_axis(Axis &axis, const TuneOptions &options) {
    experiment::check_bounds(options.bounds);
    const double period = experiment::period_s(axis);
    experiment::Guard guard(axis, options);
    // Every experiment's travel counts from here, where the axis was found.
    const std::int32_t origin = axis.position();
    TuneResult result;
    say(options, format("relay experiment: the loop off, drive up to %d, travel up to %d counts",
                        int(options.bounds.max_pwm), int(options.bounds.max_travel)));
    result.relay = relay_experiment(axis, options, period, origin);
    result.model = identify(result.relay, period, kHysteresis);
    say(options,
        format(
            "relay drive %d: oscillation of +-%.1f counts, period %.4f s (ultimate gain %.2f PWM steps per "
            "count), "
            "mean drive %.1f",
            int(result.relay.drive), result.relay.amplitude, result.relay.period_s,
            result.relay.ultimate_gain, result.relay.bias));
    say(options, format("model: %.1f counts/s per PWM step, time constant %.4f s, dead time %.4f s",
                        result.model.gain, result.model.tau_s, result.model.delay_s));

    const std::int32_t step = std::min(options.check_step, options.bounds.max_travel / 2);
    bool have = false;
    auto met = [&](const StepMetrics &m) {
        return m.settling_s >= 0 && m.settling_s <= options.goal_settling_s &&
               m.overshoot <= options.goal_overshoot;
    };
    double last_overshoot = INFINITY;
    Design design;
    design.static_load = std::fabs(result.relay.bias);
    bool kept_chatter = false;
    bool static_measured = false, static_checked = false;
    for (unsigned attempt = 0; attempt < kAttempts; ++attempt) {
        const std::optional<CheckPlan> plan = plan_check(result, period, step, options.bounds, design);
        if (!plan) {
            if (have)
                break;
            throw TuneError(
                TuneError::Kind::Failed,
                format("no gains for this model keep a checking step of %d counts or more within "
                       "--max-pwm %d (the model's top speed at that drive is %.0f counts/s): a larger "
                       "--max-pwm is needed",
                       int(std::min(step, kMinCheckStep)), int(options.bounds.max_pwm),
                       top_speed(result, options.bounds, period) / period));
        }
        StepOptions so;
        static_cast<ExperimentOptions &>(so) = options;
        so.duration_s = kCheckDuration_s;
        so.band = options.band;
        so.origin = origin;
        so.gains = plan->gains;
        design.omega = plan->omega * kGentler;
        ++result.attempts;
        StepRun out, back;
        try {
            // Out from where the relay left the axis and back there, so that
            // the checks do not walk away with a load that turns the axis.
            so.to = std::int32_t(std::uint32_t(result.relay.start) + std::uint32_t(plan->step));
            out = step_response(axis, plan->step, so);
            so.to = result.relay.start;
            back = step_response(axis, -plan->step, so);
        } catch (const TuneError &e) {
            // The law stays within the bound for the model measured: a drive
            // beyond it says the model is wrong there. Gentler gains may
            // still stay within it. An axis that the gains do not move
            // (friction and a load beyond what they drive) moves even less
            // with gentler ones: the stiffer ones checked before stand.
            const bool stiffer_stand = e.kind() == TuneError::Kind::Failed && have;
            if (!stiffer_stand &&
                (e.kind() != TuneError::Kind::DriveBound || (attempt + 1 == kAttempts && !have)))
                throw;
            say(options, format("check %u, gains %s: stopped: %s", attempt + 1, gains_text(*so.gains).c_str(),
                                e.what()));
            if (stiffer_stand)
                break;
            continue;
        }
        const StepRun &worse =
            (back.metrics.settling_s < 0 || back.metrics.settling_s > out.metrics.settling_s) ? back : out;
        const DriveAtRest rest_out = drive_at_rest(out, kRestTail_s),
                          rest_back = drive_at_rest(back, kRestTail_s);
        const double flips = std::max(rest_out.flips_per_s, rest_back.flips_per_s);
        // A dither of a count about the target, P's drive for it, is no
        // limit cycle: one drives more than holding the load within two
        // counts takes.
        const double holding = std::fabs(result.relay.bias) + 2.0 * plan->gains.gains.p / 256;
        // At rest: both steps settled before the tail.
        auto rested = [&](const StepRun &run) {
            return run.metrics.settling_s >= 0 && run.metrics.settling_s <= kCheckDuration_s - kRestTail_s;
        };
        const bool chatter = rested(out) && rested(back) && flips > kChatterFlips &&
                             std::max(rest_out.mean_drive, rest_back.mean_drive) > holding;
        const bool ok = met(out.metrics) && met(back.metrics) && !chatter;
        say(options, format("check %u, gains %s: %s; back %s", attempt + 1, gains_text(*so.gains).c_str(),
                            figures(out.metrics).c_str(), figures(back.metrics).c_str()));
        // Short of the goal, the stiffest gains stand unless gentler ones
        // settle where they did not; gains that chatter at rest stand only
        // until others are checked. The integral term for a static load
        // measured by a check stands where it meets the goal as well as the
        // gains without it.
        const bool for_static = static_measured && plan->gains.gains.i != 0 && !static_checked;
        static_checked = static_checked || for_static;
        if (for_static ? ok || !result.goal_met
                       : !have || ok || kept_chatter ||
                             (result.check.metrics.settling_s < 0 && worse.metrics.settling_s >= 0)) {
            result.proposed = *so.gains;
            result.check = worse;
            result.goal_met = ok;
            kept_chatter = chatter;
            have = true;
        }
        if (for_static && !ok && result.goal_met)
            break;
        if (chatter) {
            // The same frequency again with half of D's share: the design
            // lowers it where the damping needs more.
            say(options,
                format("at rest the drive changes sign %.0f times a second, mean |drive| %.1f: D halved",
                       flips, std::max(rest_out.mean_drive, rest_back.mean_drive)));
            design.derivative_share /= 2;
            design.omega = plan->omega;
            continue;
        }
        const double held_off =
            std::max(std::fabs(out.metrics.steady_state_error), std::fabs(back.metrics.steady_state_error));
        if (!static_measured && plan->gains.gains.i == 0 && held_off > kStaticErrorCounts) {
            static_measured = true;
            design.static_load = std::max(design.static_load, held_off * plan->gains.gains.p / 256);
            say(options, format("held %.1f counts off the target: an integral term for %.1f PWM steps",
                                held_off, design.static_load));
            design.omega = plan->omega;
            continue;
        }
        if (ok)
            break;
        if (design.zeta < kZeta) {
            // The same frequency critically damped; the stiffer try does not stand.
            design.zeta = kZeta;
            design.omega = plan->omega;
            have = false;
            continue;
        }
        // Gentler gains help against overshoot only: a check that misses
        // the goal without it (slow, or held off by friction and a load), or
        // that overshoots no less than the stiffer one before, would only
        // end softer and slower.
        const double overshoot = std::max(out.metrics.overshoot, back.metrics.overshoot);
        if (overshoot <= options.goal_overshoot || overshoot >= last_overshoot)
            break;
        last_overshoot = overshoot;
    }
    if (have)
        result.rest = drive_at_rest(result.check, kRestTail_s);
    // The lead for moves, measured on a move out and back with the proposed
    // gains (the model's figure where the move could not be made).
    result.lead_s = recommended_lead_s(result.model.gain, result.proposed.gains.p, result.model.delay_s);
    if (have) {
        StepOptions so;
        static_cast<ExperimentOptions &>(so) = options;
        so.origin = origin;
        so.gains = result.proposed;
        const double speed = std::min(double(std::abs(step)) / kLeadMoveTime_s,
                                      kLeadSpeedShare * result.model.gain * options.bounds.max_pwm);
        // A move that crosses a bound leaves the figure of the model (the
        // lead) or none (the acceleration's lead).
        auto moved = [&](std::int32_t distance, const StreamShaping &shaping) -> std::optional<LeadRun> {
            try {
                return measure_lead(axis, distance, speed, so, shaping);
            } catch (const TuneError &e) {
                if (e.kind() != TuneError::Kind::DriveBound && e.kind() != TuneError::Kind::TravelBound)
                    throw;
                say(options, format("move with them: stopped: %s", e.what()));
                return std::nullopt;
            }
        };
        const std::optional<LeadRun> lead = moved(step, {});
        if (lead) {
            result.lead_s = lead->lead_s;
            say(options, format("move of %d counts at %.0f counts/s with them: %.1f counts behind at cruise",
                                int(step), speed, lead->cruise_error));
        }
        // The acceleration's lead from the model, kept where moves of half
        // the distance (further from the travel bound, where the unled move
        // kept within the bounds) follow closer streamed with it than with
        // the lead alone.
        const double accel_lead_s = recommended_accel_lead_s(
            result.lead_s, result.model.delay_s, result.model.tau_s, result.proposed.gains, period);
        if (lead && accel_lead_s > 0) {
            const std::optional<LeadRun> led = moved(step / 2, {result.lead_s / period, 0});
            const std::optional<LeadRun> shaped =
                led ? moved(step / 2, {result.lead_s / period, accel_lead_s / period}) : std::nullopt;
            if (led && shaped) {
                say(options, format("moves of %d counts led by %.1f ms: %lld counts off at most; with an "
                                    "acceleration's lead of %.1f ms: %lld",
                                    int(step / 2), 1e3 * result.lead_s, (long long)led->max_error,
                                    1e3 * accel_lead_s, (long long)shaped->max_error));
                if (shaped->max_error < led->max_error)
                    result.accel_lead_s = accel_lead_s;
            }
        }
    }
    // The experiments leave the axis with the drive off: it must stay at rest
    // there. A load that the loop held through the checks and that turns the
    // axis against its friction is reported here, not left running.
    // The figures stand; the report says that the axis runs away.
    experiment::Watch watch = experiment::begin(axis, options, origin);
    try {
        experiment::stopping_actively(axis, options, watch, period, [&] {
            watch.rest(period);
            watch.stays_at_rest(period, kLeftAtRest_s);
        });
    } catch (const TuneError &e) {
        if (e.kind() != TuneError::Kind::Runaway)
            throw;
        result.left_running = e.what();
        say(options, "left with the drive off: " + result.left_running);
    }
    guard.finish();
    return result;
}

} // namespace mivo
