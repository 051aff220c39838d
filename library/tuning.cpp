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

// The position's noise at rest with the drive off: its largest change in a
// period, at least one count.
double noise_at_rest(experiment::Watch &watch, double period_s) {
    double noise = 1;
    for (std::size_t k = 0, n = std::size_t(kNoiseTime_s / period_s); k < n; ++k) {
        const std::int32_t before = watch.last();
        noise = std::max(noise, double(std::llabs(std::int64_t(counts_between(before, watch.next())))));
    }
    watch.align();
    return noise;
}

// The relay itself, period by period: it switches the drive where the axis
// passes its start by kHysteresis, raises the drive while the axis does not
// move, and collects the cycles and the measured ones' mean drive.
class Relay {
  public:
    // Sets the first drive: the relay runs from here.
    Relay(Axis &axis, const Bounds &bounds, double period_s)
        : axis_(axis), max_pwm_(bounds.max_pwm), still_periods_(std::size_t(kStillTime_s / period_s)),
          drive_(std::min(kFirstRelayDrive, bounds.max_pwm)) {
        axis_.set_pwm(drive_);
    }

    // Period k's position x, counts from the start. True once the cycles
    // to measure are complete.
    bool take(std::size_t k, std::int32_t x) {
        follow(x);
        const bool up_switch = sign_ < 0 && x < -kHysteresis;
        const bool down_switch = sign_ > 0 && x > kHysteresis;
        if (up_switch && close_cycle(k, x))
            return true;
        if (up_switch || down_switch) {
            sign_ = -sign_;
            axis_.set_pwm(sign_ * drive_);
            last_switch_ = k;
        } else if (k - last_switch_ > still_periods_) {
            raise_drive(k);
        }
        return false;
    }

    // The figures of the measured cycles, from the relay's start and the
    // noise measured before it.
    RelayResult result(std::int32_t start, double noise, double period_s) const;

  private:
    // The current cycle's extremes, and the drive over the measured cycles.
    void follow(std::int32_t x) {
        if (in_cycle_) {
            current_.high = std::max(current_.high, x);
            current_.low = std::min(current_.low, x);
        }
        if (cycles_.size() >= kSettlingCycles && in_cycle_) {
            drive_sum_ += sign_ * drive_;
            ++drive_periods_;
        }
    }

    // At an up switch: the cycle it ends is complete and the next begins.
    // True where that completes the cycles to measure.
    bool close_cycle(std::size_t k, std::int32_t x) {
        if (in_cycle_)
            cycles_.push_back(current_);
        if (cycles_.size() == kSettlingCycles + kMeasuredCycles) {
            end_ = k;
            return true;
        }
        current_ = Cycle{k, x, x};
        in_cycle_ = true;
        return false;
    }

    void raise_drive(std::size_t k) {
        if (drive_ == max_pwm_)
            throw TuneError(TuneError::Kind::Failed,
                            "the axis does not pass its start by " + std::to_string(kHysteresis) +
                                " counts with the largest drive, " + std::to_string(drive_) + " (--max-pwm)");
        // Too little to overcome friction and load: more, and the cycles so
        // far do not count.
        drive_ = std::min(2 * drive_, max_pwm_);
        axis_.set_pwm(sign_ * drive_);
        cycles_.clear();
        in_cycle_ = false;
        drive_sum_ = 0;
        drive_periods_ = 0;
        last_switch_ = k;
    }

    Axis &axis_;
    const std::int32_t max_pwm_;
    const std::size_t still_periods_;
    std::int32_t drive_;
    std::int32_t sign_ = 1;
    std::size_t last_switch_ = 0, end_ = 0;
    std::vector<Cycle> cycles_;
    Cycle current_;
    bool in_cycle_ = false;
    double drive_sum_ = 0;
    std::size_t drive_periods_ = 0;
};

RelayResult Relay::result(std::int32_t start, double noise, double period_s) const {
    if (cycles_.size() < kSettlingCycles + kMeasuredCycles)
        throw TuneError(TuneError::Kind::Failed, "the relay experiment gave " +
                                                     std::to_string(cycles_.size()) + " cycles in " +
                                                     std::to_string(kRelayTime_s) + " s");
    RelayResult r;
    r.start = start;
    r.noise = noise;
    r.drive = drive_;
    r.cycles = kMeasuredCycles;
    double swing = 0;
    for (std::size_t c = kSettlingCycles; c < cycles_.size(); ++c)
        swing += double(cycles_[c].high) - double(cycles_[c].low);
    // A cycle runs from one up switch to the next: the measured ones from the
    // first measured cycle's start to the last one's end, the final switch.
    const double length = double(end_ - cycles_[kSettlingCycles].start);
    r.amplitude = swing / (2.0 * kMeasuredCycles);
    r.period_s = length / double(kMeasuredCycles) * period_s;
    r.ultimate_gain = 4.0 * drive_ / (std::numbers::pi * r.amplitude);
    r.bias = drive_periods_ ? drive_sum_ / double(drive_periods_) : 0;
    return r;
}

RelayResult relay_cycles(Axis &axis, const ExperimentOptions &options, double period_s,
                         experiment::Watch &watch, experiment::Guard &guard) {
    const std::int32_t start = watch.rest(period_s);
    const double noise = noise_at_rest(watch, period_s);
    Relay relay(axis, options.bounds, period_s);
    for (std::size_t k = 0, most = std::size_t(kRelayTime_s / period_s); k < most; ++k) {
        // Counts from the start: positions wrap at 32 bits.
        if (relay.take(k, counts_between(start, watch.next())))
            break;
    }
    guard.finish();
    return relay.result(start, noise, period_s);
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

namespace {

// The relay experiment and the model identified from it.
TuneResult relay_and_model(Axis &axis, const TuneOptions &options, double period, std::int32_t origin) {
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
    return result;
}

// Steps and moves with the given gains, their travel counted from origin.
StepOptions with_gains(const TuneOptions &options, std::int32_t origin, const LoopGains &gains) {
    StepOptions so;
    static_cast<ExperimentOptions &>(so) = options;
    so.origin = origin;
    so.gains = gains;
    return so;
}

// A check's steps, out and back.
struct Check {
    StepRun out, back;

    // The one that settles later, or never.
    const StepRun &worse() const {
        return (back.metrics.settling_s < 0 || back.metrics.settling_s > out.metrics.settling_s) ? back : out;
    }
};

// What a check shows.
struct Verdict {
    bool ok = false;       // the goal met, without a limit cycle at rest
    bool chatter = false;  // a limit cycle at rest
    double flips = 0;      // sign changes of the drive a second at rest, the larger step's
    double rest_drive = 0; // mean |drive| at rest, the larger step's
};

// The search for the gains: checks of designs from the stiffest down, each a
// step out and back, until one meets the goal or gentler ones would not do
// better. The gains kept, their check and the attempts go into the result.
class CheckSearch {
  public:
    CheckSearch(Axis &axis, const TuneOptions &options, double period, std::int32_t origin, std::int32_t step,
                TuneResult &result)
        : axis_(axis), options_(options), period_(period), origin_(origin), step_(step), result_(result) {
        design_.static_load = std::fabs(result.relay.bias);
    }

    // True where gains were kept.
    bool run() {
        for (unsigned attempt = 0; attempt < kAttempts; ++attempt)
            if (!run_check(attempt))
                break;
        return have_;
    }

  private:
    // One check; false where the search ends with it.
    bool run_check(unsigned attempt) {
        const std::optional<CheckPlan> plan = plan_next();
        if (!plan)
            return false;
        design_.omega = plan->omega * kGentler;
        ++result_.attempts;
        Check check;
        try {
            check = out_and_back(*plan);
        } catch (const TuneError &e) {
            return goes_on_after_stop(e, attempt, plan->gains);
        }
        const Verdict verdict = judge(*plan, check);
        say(options_, format("check %u, gains %s: %s; back %s", attempt + 1, gains_text(plan->gains).c_str(),
                             figures(check.out.metrics).c_str(), figures(check.back.metrics).c_str()));
        return keep(*plan, check, verdict) && next_design(*plan, check, verdict);
    }

    // The next design's gains and step; none where the gains kept stand.
    std::optional<CheckPlan> plan_next() const {
        std::optional<CheckPlan> plan = plan_check(result_, period_, step_, options_.bounds, design_);
        if (plan || have_)
            return plan;
        throw TuneError(
            TuneError::Kind::Failed,
            format("no gains for this model keep a checking step of %d counts or more within "
                   "--max-pwm %d (the model's top speed at that drive is %.0f counts/s): a larger "
                   "--max-pwm is needed",
                   int(std::min(step_, kMinCheckStep)), int(options_.bounds.max_pwm),
                   top_speed(result_, options_.bounds, period_) / period_));
    }

    Check out_and_back(const CheckPlan &plan) {
        StepOptions so = with_gains(options_, origin_, plan.gains);
        so.duration_s = kCheckDuration_s;
        so.band = options_.band;
        // Out from where the relay left the axis and back there, so that
        // the checks do not walk away with a load that turns the axis.
        Check check;
        so.to = std::int32_t(std::uint32_t(result_.relay.start) + std::uint32_t(plan.step));
        check.out = step_response(axis_, plan.step, so);
        so.to = result_.relay.start;
        check.back = step_response(axis_, -plan.step, so);
        return check;
    }

    // Called from the handler of a check's stop: rethrows it where the search
    // cannot go on, else false where the search ends.
    bool goes_on_after_stop(const TuneError &e, unsigned attempt, const LoopGains &gains) const {
        // The law stays within the bound for the model measured: a drive
        // beyond it says the model is wrong there. Gentler gains may
        // still stay within it. An axis that the gains do not move
        // (friction and a load beyond what they drive) moves even less
        // with gentler ones: the stiffer ones checked before stand.
        const bool stiffer_stand = e.kind() == TuneError::Kind::Failed && have_;
        if (!stiffer_stand &&
            (e.kind() != TuneError::Kind::DriveBound || (attempt + 1 == kAttempts && !have_)))
            throw;
        say(options_,
            format("check %u, gains %s: stopped: %s", attempt + 1, gains_text(gains).c_str(), e.what()));
        return !stiffer_stand;
    }

    bool meets_goal(const StepMetrics &m) const {
        return m.settling_s >= 0 && m.settling_s <= options_.goal_settling_s &&
               m.overshoot <= options_.goal_overshoot;
    }

    // The goal, and a limit cycle at rest.
    Verdict judge(const CheckPlan &plan, const Check &check) const {
        const DriveAtRest rest_out = drive_at_rest(check.out, kRestTail_s),
                          rest_back = drive_at_rest(check.back, kRestTail_s);
        Verdict verdict;
        verdict.flips = std::max(rest_out.flips_per_s, rest_back.flips_per_s);
        verdict.rest_drive = std::max(rest_out.mean_drive, rest_back.mean_drive);
        // A dither of a count about the target, P's drive for it, is no
        // limit cycle: one drives more than holding the load within two
        // counts takes.
        const double holding = std::fabs(result_.relay.bias) + 2.0 * plan.gains.gains.p / 256;
        // At rest: both steps settled before the tail.
        auto rested = [&](const StepRun &run) {
            return run.metrics.settling_s >= 0 && run.metrics.settling_s <= kCheckDuration_s - kRestTail_s;
        };
        verdict.chatter = rested(check.out) && rested(check.back) && verdict.flips > kChatterFlips &&
                          verdict.rest_drive > holding;
        verdict.ok = meets_goal(check.out.metrics) && meets_goal(check.back.metrics) && !verdict.chatter;
        return verdict;
    }

    // Keeps the check's gains or not; false where the search ends with it.
    bool keep(const CheckPlan &plan, const Check &check, const Verdict &verdict) {
        // Short of the goal, the stiffest gains stand unless gentler ones
        // settle where they did not; gains that chatter at rest stand only
        // until others are checked. The integral term for a static load
        // measured by a check stands where it meets the goal as well as the
        // gains without it.
        const bool for_static = static_measured_ && plan.gains.gains.i != 0 && !static_checked_;
        static_checked_ = static_checked_ || for_static;
        const StepRun &worse = check.worse();
        if (for_static ? verdict.ok || !result_.goal_met
                       : !have_ || verdict.ok || kept_chatter_ ||
                             (result_.check.metrics.settling_s < 0 && worse.metrics.settling_s >= 0)) {
            result_.proposed = plan.gains;
            result_.check = worse;
            result_.goal_met = verdict.ok;
            kept_chatter_ = verdict.chatter;
            have_ = true;
        }
        return !(for_static && !verdict.ok && result_.goal_met);
    }

    // The design to check next; false where none is worth checking.
    bool next_design(const CheckPlan &plan, const Check &check, const Verdict &verdict) {
        if (verdict.chatter) {
            // The same frequency again with half of D's share: the design
            // lowers it where the damping needs more.
            say(options_,
                format("at rest the drive changes sign %.0f times a second, mean |drive| %.1f: D halved",
                       verdict.flips, verdict.rest_drive));
            design_.derivative_share /= 2;
            design_.omega = plan.omega;
            return true;
        }
        const StepMetrics &out = check.out.metrics, &back = check.back.metrics;
        const double held_off =
            std::max(std::fabs(out.steady_state_error), std::fabs(back.steady_state_error));
        if (!static_measured_ && plan.gains.gains.i == 0 && held_off > kStaticErrorCounts) {
            static_measured_ = true;
            design_.static_load = std::max(design_.static_load, held_off * plan.gains.gains.p / 256);
            say(options_, format("held %.1f counts off the target: an integral term for %.1f PWM steps",
                                 held_off, design_.static_load));
            design_.omega = plan.omega;
            return true;
        }
        if (verdict.ok)
            return false;
        if (design_.zeta < kZeta) {
            // The same frequency critically damped; the stiffer try does not stand.
            design_.zeta = kZeta;
            design_.omega = plan.omega;
            have_ = false;
            return true;
        }
        // Gentler gains help against overshoot only: a check that misses
        // the goal without it (slow, or held off by friction and a load), or
        // that overshoots no less than the stiffer one before, would only
        // end softer and slower.
        const double overshoot = std::max(out.overshoot, back.overshoot);
        if (overshoot <= options_.goal_overshoot || overshoot >= last_overshoot_)
            return false;
        last_overshoot_ = overshoot;
        return true;
    }

    Axis &axis_;
    const TuneOptions &options_;
    const double period_;
    const std::int32_t origin_, step_;
    TuneResult &result_;
    Design design_;
    bool have_ = false;
    double last_overshoot_ = INFINITY;
    bool kept_chatter_ = false;
    bool static_measured_ = false, static_checked_ = false;
};

// The lead for moves, measured on a move out and back with the proposed
// gains (the model's figure stays where the move could not be made), and the
// acceleration's lead.
void measure_leads(Axis &axis, const TuneOptions &options, double period, std::int32_t origin,
                   std::int32_t step, TuneResult &result) {
    const StepOptions so = with_gains(options, origin, result.proposed);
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
    const double accel_lead_s = recommended_accel_lead_s(result.lead_s, result.model.delay_s,
                                                         result.model.tau_s, result.proposed.gains, period);
    if (!lead || accel_lead_s <= 0)
        return;
    const std::optional<LeadRun> led = moved(step / 2, {result.lead_s / period, 0});
    const std::optional<LeadRun> shaped =
        led ? moved(step / 2, {result.lead_s / period, accel_lead_s / period}) : std::nullopt;
    if (led && shaped) {
        say(options, format("moves of %d counts led by %.1f ms: %lld counts off at most; with an "
                            "acceleration's lead of %.1f ms: %lld",
                            int(step / 2), 1e3 * result.lead_s, (long long)led->max_error, 1e3 * accel_lead_s,
                            (long long)shaped->max_error));
        if (shaped->max_error < led->max_error)
            result.accel_lead_s = accel_lead_s;
    }
}

// The experiments leave the axis with the drive off: it must stay at rest
// there. A load that the loop held through the checks and that turns the
// axis against its friction is reported here, not left running.
// The figures stand; the report says that the axis runs away.
void watch_left_at_rest(Axis &axis, const TuneOptions &options, double period, std::int32_t origin,
                        TuneResult &result) {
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
}

} // namespace

TuneResult tune_axis(Axis &axis, const TuneOptions &options) {
    experiment::check_bounds(options.bounds);
    const double period = experiment::period_s(axis);
    experiment::Guard guard(axis, options);
    // Every experiment's travel counts from here, where the axis was found.
    const std::int32_t origin = axis.position();
    TuneResult result = relay_and_model(axis, options, period, origin);
    const std::int32_t step = std::min(options.check_step, options.bounds.max_travel / 2);
    const bool have = CheckSearch(axis, options, period, origin, step, result).run();
    if (have)
        result.rest = drive_at_rest(result.check, kRestTail_s);
    result.lead_s = recommended_lead_s(result.model.gain, result.proposed.gains.p, result.model.delay_s);
    if (have)
        measure_leads(axis, options, period, origin, step, result);
    watch_left_at_rest(axis, options, period, origin, result);
    guard.finish();
    return result;
}

} // namespace mivo
