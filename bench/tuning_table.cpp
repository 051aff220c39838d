// The tuning figure table: DC motor models over the range a user's axes span
// (inertia 0.2x to 5x, friction 0.3x to 3x, a load of up to 0.08 N m either
// way, a supply of 6 V to 24 V; each model drawn from a seed of its own, which
// names it), each tuned on the simulated board with the control library's
// tuner, then the default gains and the tuned ones side by side: on the main
// job's trapezoidal move (3000 counts at 6000 counts/s and 20000 counts/s^2;
// the tuned gains with and without the lead the tuner recommends), on a
// 500-count step, and at rest after it (the drive's sign flips a second and its
// mean magnitude over the step's last 0.3 s).
//
// Usage: tuning_table [--models N] [--seed S] [--motor SETTINGS]... [--verbose]
// --motor adds a model of its own (inertia=5,friction=3,load=-0.08,supply=6),
// after the seeded ones.
// A figure program, not a test: it prints the table and the goals' verdicts
// (tuned gains settle within 10 counts in at most 0.3 s with at most 10%
// overshoot on every model; no model is worse with the tuned gains and their
// lead than with the default gains on any figure), and, for a model where one
// is not met, the physical bounds measured on it: its top speed at its supply
// and its largest acceleration, both at full drive, and the drive that breaks
// it away from rest each way (what friction holds it still against).
#include "host_board.h"
#include "mivo/motion.hpp"
#include "mivo/tuning.hpp"
#include "motor_settings.h"
#include "text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

using mivo::Axis;
using mivo::format;
using mivo::LoopGains;

constexpr unsigned kAxis = 0;
constexpr double kBand = 10;
constexpr std::int32_t kStep = 500;
constexpr double kMoveSpeed = 6000, kMoveAccel = 20000; // counts/s, counts/s^2
constexpr double kGoalSettling_s = 0.3;
constexpr double kRestTail_s = 0.3; // of the step's samples, for the activity at rest
const LoopGains kDefaultGains{mivo::kHoldingGains, 0};

struct Following {
    double rms = 0;
    std::int32_t max = 0;
};

// Streams the set-points, lead_periods ahead, to a holding axis and returns
// the following error: the trajectory's set-point less the sample of the
// period that took the streamed one.
Following follow(Axis &axis, const std::vector<std::int32_t> &trajectory,
                 const mivo::StreamShaping &shaping) {
    constexpr std::size_t kBatch = 28;
    const std::size_t n = trajectory.size();
    std::vector<std::int32_t> setpoints(n);
    for (std::size_t k = 0; k < n; ++k)
        setpoints[k] =
            mivo::shaped_setpoint([&](std::size_t j) { return trajectory[std::min(j, n - 1)]; }, k, shaping);
    axis.set_write_queue_size(256);
    axis.set_position(0);
    axis.set_hold(true);
    axis.set_read_queue_size(4);
    axis.read_samples(2); // the second read waited for a period
    std::vector<std::int32_t> samples(n);
    std::size_t written = 0, read = 0;
    auto write = [&](std::size_t most) {
        std::size_t count = std::min(most, n - written);
        axis.write_setpoints(std::span(setpoints).subspan(written, count));
        written += count;
    };
    write(64 - kBatch);
    axis.set_read_queue_size(2 * kBatch * 4);
    while (read < n) {
        if (written < n)
            write(kBatch);
        std::size_t count = std::min(kBatch, n - read);
        axis.read_samples(std::span(samples).subspan(read, count));
        read += count;
    }
    axis.set_hold(false);
    axis.stop();
    axis.set_read_queue_size(20);
    axis.set_write_queue_size(20);
    Following f;
    double squares = 0;
    for (std::size_t k = 0; k < n; ++k) {
        double e = double(trajectory[k]) - samples[k];
        squares += e * e;
        f.max = std::max(f.max, std::int32_t(std::fabs(e)));
    }
    f.rms = std::sqrt(squares / double(n));
    return f;
}

struct Figures {
    Following move, led, shaped; // without the lead, with it, and with the acceleration's too
    mivo::StepMetrics step;
    mivo::DriveAtRest rest;
    std::int32_t last_drive = 0; // the step's last drive word, its sign the rest's
};

Figures measure(Axis &axis, const LoopGains &gains, double rate_hz, double lead_s, double accel_lead_s) {
    Figures f;
    axis.set_gains(gains.gains);
    axis.set_max_integral(gains.max_integral);
    std::vector<std::int32_t> setpoints;
    const double settle_s = 0.5;
    const mivo::TrapezoidProfile move(3000, kMoveSpeed, kMoveAccel);
    for (std::size_t k = 0;; ++k) {
        double t = double(k) / rate_hz;
        setpoints.push_back(std::int32_t(std::lround(move.position(t))));
        if (t > move.duration() + settle_s)
            break;
    }
    f.move = follow(axis, setpoints, {});
    f.led = lead_s > 0 ? follow(axis, setpoints, {lead_s * rate_hz, 0}) : f.move;
    f.shaped = accel_lead_s > 0 ? follow(axis, setpoints, {lead_s * rate_hz, accel_lead_s * rate_hz}) : f.led;
    mivo::StepOptions so;
    so.bounds.max_travel = 10000;
    so.duration_s = 1.0;
    so.band = kBand;
    so.gains = gains;
    so.restore = gains;
    mivo::StepRun run = mivo::step_response(axis, kStep, so);
    f.step = run.metrics;
    f.rest = mivo::drive_at_rest(run, kRestTail_s);
    f.last_drive = run.drive.empty() ? 0 : run.drive.back();
    return f;
}

// What full drive gives the axis: its top speed and its largest acceleration;
// and what friction holds at rest: the smallest drive that moves the axis from
// rest, each way (0: it does not rest with the drive off).
struct Bounds {
    double top_speed = 0;                              // counts/s
    double top_accel = 0;                              // counts/s^2
    std::int32_t breakaway_up = 0, breakaway_down = 0; // PWM steps
    // The most drive friction holds the axis still against, the drive's way
    // (its sign).
    std::int32_t friction_hold(std::int32_t drive) const { return drive > 0 ? breakaway_up : breakaway_down; }
    // The share of full drive that the move asks: its speed's and its
    // acceleration's (at or above 1 the move is beyond the axis).
    double move_share() const { return kMoveSpeed / top_speed + kMoveAccel / top_accel; }
    // The shortest time to bring the axis within the band of a step at full
    // drive, accelerating and braking as hard as it can.
    double shortest_step_s() const {
        const double d = kStep - kBand;
        return d <= top_speed * top_speed / top_accel ? 2 * std::sqrt(d / top_accel)
                                                      : d / top_speed + top_speed / top_accel;
    }
};

Bounds full_drive(Axis &axis, double rate_hz) {
    constexpr double kRun_s = 0.5;
    axis.stop();
    axis.set_read_queue_size(4);
    axis.read_samples(2);
    axis.set_pwm(255);
    const std::vector<std::int32_t> x = axis.read_samples(std::size_t(kRun_s * rate_hz));
    axis.set_pwm(0);
    axis.stop();
    axis.set_read_queue_size(20);
    Bounds b;
    const std::size_t w = 10; // periods per speed estimate
    double previous = 0;
    for (std::size_t k = w; k < x.size(); k += w) {
        const double v = double(mivo::counts_between(x[k - w], x[k])) * rate_hz / double(w);
        b.top_speed = std::max(b.top_speed, v);
        if (k > w)
            b.top_accel = std::max(b.top_accel, (v - previous) * rate_hz / double(w));
        previous = v;
    }
    return b;
}

// The smallest drive that moves the axis from rest by two counts in the
// direction given (+1 or -1), raised by a PWM step every 0.2 s (a faster
// ramp reads more: just above friction the axis creeps off slowly) (255:
// friction holds it against full drive); 0 where the axis does not come to
// rest with the drive off (an overhauling load).
std::int32_t breakaway(Axis &axis, std::int32_t direction) {
    constexpr std::size_t kPeriodsPerStep = 200;
    constexpr unsigned kStill = 100, kMostPeriods = 2000; // at rest: kStill periods without a change
    axis.set_pwm(0);
    std::int32_t start = axis.read_samples(1)[0];
    unsigned still = 0;
    for (unsigned k = 0; k < kMostPeriods && still < kStill; ++k) {
        const std::int32_t x = axis.read_samples(1)[0];
        still = x == start ? still + 1 : 0;
        start = x;
    }
    if (still < kStill)
        return 0;
    std::int32_t drive = 1;
    for (; drive < 255; ++drive) {
        axis.set_pwm(direction * drive);
        if (std::abs(mivo::counts_between(start, axis.read_samples(kPeriodsPerStep).back())) >= 2)
            break;
    }
    axis.set_pwm(0);
    return drive;
}

// Both breakaways, from rest: the axis braked by the default gains first
// (full drive leaves it running).
void measure_friction(Axis &axis, Bounds &b) {
    axis.set_gains(kDefaultGains.gains);
    axis.set_max_integral(kDefaultGains.max_integral);
    axis.set_read_queue_size(4);
    axis.set_position(0);
    axis.set_hold(true);
    axis.read_samples(500);
    axis.set_hold(false);
    axis.stop();
    b.breakaway_up = breakaway(axis, 1);
    b.breakaway_down = breakaway(axis, -1);
    axis.stop();
    axis.set_read_queue_size(20);
}

struct Model {
    std::uint64_t seed = 0; // of the model and its noise
    std::string name;       // the seed, or ownN for the N-th --motor
    mivo::bringup::MotorSettings settings;
    Figures before, after;
    mivo::TuneResult tune;
    Bounds bounds;
    std::string failure;
    bool overhauls = false; // the failure: a load that turns the axis with the drive off
};

void run_model(Model &m, bool verbose) {
    mivo::bringup::HostBoardOptions bo;
    for (unsigned a = 0; a < mivo::kAxes; ++a) {
        bo.motors[a] = mivo::bringup::apply(m.settings);
        bo.motors[a].bemf_noise_lsb = 1.0;
        bo.motors[a].current_noise_lsb = 1.0;
        bo.motors[a].seed = m.seed * mivo::kAxes + a;
    }
    mivo::bringup::HostBoard board(bo);
    board.configure_directly(); // config's own run is the main job's business
    if (board.load_modules() != 0)
        throw std::runtime_error("the simulated board did not come up");
    const double rate_hz = 1e9 / double(board.period());
    int status = board.run(
        [&](mivo::SystemCalls &calls) {
            Axis axis(calls, kAxis);
            axis.set_bemf_timing(100);
            axis.read_samples(3); // the servo frequency is measured from the second period on
            try {
                m.before = measure(axis, kDefaultGains, rate_hz, 0, 0);
            } catch (const mivo::TuneError &e) {
                m.failure = std::string("with the default gains: ") + e.what();
                m.overhauls = e.kind() == mivo::TuneError::Kind::Runaway;
                m.bounds = full_drive(axis, rate_hz);
                measure_friction(axis, m.bounds);
                return 0;
            }
            mivo::TuneOptions to;
            to.bounds.max_travel = 2000;
            to.restore = kDefaultGains;
            if (verbose)
                to.progress = [](const std::string &line) { std::cerr << "  " << line << '\n'; };
            try {
                m.tune = mivo::tune_axis(axis, to);
                m.after = measure(axis, m.tune.proposed, rate_hz, m.tune.lead_s, m.tune.accel_lead_s);
            } catch (const mivo::TuneError &e) {
                m.failure = e.what();
                m.overhauls = e.kind() == mivo::TuneError::Kind::Runaway;
            }
            m.bounds = full_drive(axis, rate_hz);
            measure_friction(axis, m.bounds);
            return 0;
        },
        std::cerr);
    if (status != 0)
        throw std::runtime_error("the control program failed");
    board.unload_modules();
}

std::string seconds(double s) {
    if (s < 0)
        return "never";
    char text[16];
    std::snprintf(text, sizeof text, "%5.3f", s);
    return text;
}

} // namespace

int main(int argc, char **argv) {
    unsigned count = 10;
    std::uint64_t seed = 1;
    bool verbose = false;
    std::vector<mivo::bringup::MotorSettings> own;
    for (int k = 1; k < argc; ++k) {
        if (!std::strcmp(argv[k], "--models") && k + 1 < argc)
            count = unsigned(std::stoul(argv[++k]));
        else if (!std::strcmp(argv[k], "--seed") && k + 1 < argc)
            seed = std::stoull(argv[++k]);
        else if (!std::strcmp(argv[k], "--motor") && k + 1 < argc)
            mivo::bringup::parse_motor_settings(argv[++k], own.emplace_back());
        else if (!std::strcmp(argv[k], "--verbose"))
            verbose = true;
        else {
            std::cerr << "usage: tuning_table [--models N] [--seed S] [--motor SETTINGS]... [--verbose]\n";
            return 2;
        }
    }
    std::vector<Model> all(count + own.size());
    for (unsigned k = 0; k < all.size(); ++k) {
        all[k].seed = seed + k;
        all[k].settings = k < count ? mivo::bringup::draw_motor_settings(all[k].seed) : own[k - count];
        all[k].name = k < count ? std::to_string(all[k].seed) : "own" + std::to_string(k - count + 1);
        run_model(all[k], verbose);
        if (verbose) {
            const mivo::TuneResult &t = all[k].tune;
            std::fprintf(stderr,
                         "model %s: relay drive %d amplitude %.1f period %.4f s bias %.1f; K %.1f tau %.4f; "
                         "gains %d %d %d max-integral %d; lead %.1f ms; %u attempts %s\n",
                         all[k].name.c_str(), t.relay.drive, t.relay.amplitude, t.relay.period_s,
                         t.relay.bias, t.model.gain, t.model.tau_s, t.proposed.gains.p, t.proposed.gains.i,
                         t.proposed.gains.d, t.proposed.max_integral, 1e3 * t.lead_s, t.attempts,
                         all[k].failure.c_str());
        }
    }

    std::printf(
        "Tuning figures: %u DC motor models, named by their seeds %llu to %llu; default gains %d,%d,%d vs "
        "tuned\n",
        count, (unsigned long long)seed, (unsigned long long)(seed + count - 1), int(kDefaultGains.gains.p),
        int(kDefaultGains.gains.i), int(kDefaultGains.gains.d));
    std::printf("move: trapezoid of 3000 counts (%.0f counts/s, %.0f counts/s^2), tuned without the leads "
                "recommended, "
                "with the lead, with the acceleration's lead too (where recommended); step: %d counts, "
                "settled within %.0f counts; at rest: drive sign flips a second / mean "
                "|drive| over the step's last %.1f s\n\n",
                kMoveSpeed, kMoveAccel, int(kStep), kBand, kRestTail_s);
    std::printf("%-4s %-34s | %-57s | %-33s | %-23s | %s\n", "", "model", "move: rms / max error",
                "step: overshoot, settling", "at rest: flips/s, |drive|", "tuned gains, leads");
    std::printf("%-4s %-34s | %12s %14s %14s %14s | %16s %16s | %11s %11s | %s\n", "seed",
                "inertia friction load supply", "default", "tuned", "+lead", "+accel", "default", "tuned",
                "default", "tuned", "P,I,D max-integral; ms ms");
    bool goal = true, none_worse = true, goal_or_bound = true, none_worse_or_bound = true;
    for (const Model &m : all) {
        char motor[64];
        std::snprintf(motor, sizeof motor, "%5.2fx %5.2fx %+6.3f N m %4.1f V", m.settings.inertia,
                      m.settings.friction, m.settings.load_nm, m.settings.supply_v);
        const std::string bound =
            "top speed " + std::to_string(std::lround(m.bounds.top_speed)) +
            " counts/s, acceleration up to " + std::to_string(std::lround(m.bounds.top_accel)) +
            " counts/s^2 at full drive and " + std::to_string(std::lround(m.settings.supply_v)) + " V" +
            (m.bounds.breakaway_up > 0 ? format("; from rest it breaks away at %d PWM steps up, %d down",
                                                int(m.bounds.breakaway_up), int(m.bounds.breakaway_down))
                                       : std::string());
        if (!m.failure.empty()) {
            // A load that turns the axis against its friction with the drive
            // off leaves no rest to step from: a physical bound, measured.
            std::printf("%-4s %-34s | not measured: %s\n     measured: %s\n     bound: %s\n", m.name.c_str(),
                        motor, m.failure.c_str(), bound.c_str(),
                        m.overhauls ? "the load overhauls the axis's friction (the runaway above)"
                                    : "none known");
            goal = none_worse = false;
            goal_or_bound = goal_or_bound && m.overhauls;
            none_worse_or_bound = none_worse_or_bound && m.overhauls;
            continue;
        }
        const Figures &b = m.before, &a = m.after;
        std::printf("%-4s %-34s | %5.1f / %4d  %5.1f / %5d  %5.1f / %5d  %5.1f / %5d | %5.1f%% %s s  %5.1f%% "
                    "%s s | %4.0f %5.1f  %4.0f %5.1f | %d,%d,%d %d; %.1f %.1f\n",
                    m.name.c_str(), motor, b.move.rms, b.move.max, a.move.rms, a.move.max, a.led.rms,
                    a.led.max, a.shaped.rms, a.shaped.max, 100 * b.step.overshoot,
                    seconds(b.step.settling_s).c_str(), 100 * a.step.overshoot,
                    seconds(a.step.settling_s).c_str(), b.rest.flips_per_s, b.rest.mean_drive,
                    a.rest.flips_per_s, a.rest.mean_drive, m.tune.proposed.gains.p, m.tune.proposed.gains.i,
                    m.tune.proposed.gains.d, m.tune.proposed.max_integral, 1e3 * m.tune.lead_s,
                    1e3 * m.tune.accel_lead_s);
        const bool met =
            a.step.settling_s >= 0 && a.step.settling_s <= kGoalSettling_s && a.step.overshoot <= 0.10;
        goal = goal && met;
        // Each figure worse with the tuned gains, with the physical bound
        // measured that keeps it so, or none.
        auto settle = [](double s) { return s < 0 ? 1e9 : s; };
        const Bounds &at = m.bounds;
        const std::string move_bound =
            at.move_share() < 1
                ? ""
                : format("the move asks %.0f%% of full drive (%.0f of a top speed of %.0f counts/s, "
                         "%.0f of %.0f counts/s^2)",
                         100 * at.move_share(), kMoveSpeed, at.top_speed, kMoveAccel, at.top_accel);
        const std::string step_bound = format("the step takes %.3f s at full drive", at.shortest_step_s());
        // The load held at the target: its drive, less what friction takes.
        const double holding = std::fabs(m.tune.relay.bias) + 2.0 * m.tune.proposed.gains.p / 256;
        // Or held within the position's quantisation, where a count drives
        // P / 256 (with an integral term, on top of the load's drive).
        const mivo::LoopGains &tuned = m.tune.proposed;
        const double noise = m.tune.relay.noise;
        const double a_count =
            noise * tuned.gains.p / 256 + (tuned.gains.i != 0 ? std::fabs(m.tune.relay.bias) : 0.0);
        const std::int32_t hold = m.bounds.friction_hold(a.last_drive);
        const std::string rest_bound =
            std::fabs(a.step.steady_state_error) <= noise && a.rest.mean_drive <= a_count + 1
                ? format("held within the position's quantisation (%.1f counts off the target), where %.0f "
                         "count%s drive%s %.1f",
                         std::fabs(a.step.steady_state_error), noise, noise == 1 ? "" : "s",
                         noise == 1 ? "s" : "", a_count)
            : a.rest.mean_drive <= holding &&
                    std::fabs(a.step.steady_state_error) < std::fabs(b.step.steady_state_error)
                ? format(
                      "held %.1f counts off the target (the default gains %.1f, against friction), the load "
                      "takes %.1f at the target",
                      std::fabs(a.step.steady_state_error), std::fabs(b.step.steady_state_error),
                      std::fabs(m.tune.relay.bias))
            // Or held still where friction stopped it: friction holds the
            // axis against any drive up to its breakaway, and a loop whose
            // count of P is less rests anywhere within breakaway / P of
            // the target, with up to that drive; where is the approach's
            // chance (only a P above 256 x the breakaway cannot rest off
            // it). A drive that changes sign at rest is no such rest but a
            // limit cycle of the gains.
            : a.rest.flips_per_s == 0 && a.rest.mean_drive <= hold && tuned.gains.p < 256 * hold
                ? format("held still where friction stopped it (%.1f counts off the target): friction holds "
                         "the axis against up to %d PWM steps that way, and a loop with a count of P under "
                         "it (%.1f) "
                         "rests anywhere within %.1f counts of the target with up to that drive; only a P "
                         "above %d cannot rest off it",
                         std::fabs(a.step.steady_state_error), int(hold), tuned.gains.p / 256.0,
                         256.0 * hold / tuned.gains.p, int(256 * hold))
                : "";
        struct Worse {
            const char *figure;
            std::string bound;
        };
        std::vector<Worse> worse;
        if (a.shaped.rms > b.move.rms)
            worse.push_back({"move-rms", move_bound});
        if (a.shaped.max > b.move.max)
            worse.push_back({"move-max", move_bound});
        if (a.step.overshoot > b.step.overshoot)
            worse.push_back({"overshoot", ""});
        if (settle(a.step.settling_s) > settle(b.step.settling_s))
            worse.push_back(
                {"settling", settle(a.step.settling_s) <= 1.25 * at.shortest_step_s() ? step_bound : ""});
        if (a.rest.mean_drive > b.rest.mean_drive)
            worse.push_back({"drive-at-rest", rest_bound});
        if (!m.tune.left_running.empty())
            std::printf("     left stopped, the axis runs away: %s\n", m.tune.left_running.c_str());
        if (!met || !worse.empty())
            std::printf("     measured: %s\n", bound.c_str());
        if (!met) {
            const bool bound = at.shortest_step_s() > kGoalSettling_s;
            std::printf("     step goal not met: %s\n", bound ? step_bound.c_str() : "no physical bound");
            goal_or_bound = goal_or_bound && bound;
        }
        for (const Worse &w : worse) {
            std::printf("     worse with the tuned gains: %s: %s\n", w.figure,
                        w.bound.empty() ? "no physical bound" : w.bound.c_str());
            none_worse_or_bound = none_worse_or_bound && !w.bound.empty();
        }
        none_worse = none_worse && worse.empty();
    }
    std::printf(
        "\ngoal: tuned gains settle within 10 counts in <= 0.3 s with <= 10%% overshoot on every model: %s; "
        "where not, a physical bound: %s\n",
        goal ? "met" : "NOT met", goal_or_bound ? "met" : "NOT met");
    std::printf(
        "goal: no model worse with the tuned gains (and their leads) than with the default ones (every "
        "figure): %s; where worse, a physical bound: %s\n",
        none_worse ? "met" : "NOT met", none_worse_or_bound ? "met" : "NOT met");
    return 0;
}
