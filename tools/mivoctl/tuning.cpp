// tune and step: the control library's tuner and step response on one axis,
// with the user's bounds, and Ctrl-C heard between samples.
#include "commands.h"

#include "tool_error.h"

#include "mivo/gains_file.hpp"
#include "mivo/tuning.hpp"

#include <cstdlib>

namespace mivo::ctl {

namespace {

// A negative time marks an event that did not happen in the run; tune() tests settling_s for the
// same sign.
std::string seconds(double s) {
    return s < 0 ? std::string("never") : format("%.3f s", s);
}

std::string gains_text(const LoopGains &g) {
    return format("%d %d %d %d, max-integral %d", int(g.gains.p), int(g.gains.i), int(g.gains.d),
                  int(g.gains.v), int(g.max_integral));
}

// Overshoot is a fraction of the step, so 0.1 prints as 10.0%. The head goes in front of the line,
// which lets callers add an axis or a comment mark.
void print_metrics(std::ostream &out, const std::string &head, const StepMetrics &m) {
    out << head << "step " << m.from << " -> " << m.to << ": rise " << seconds(m.rise_s) << ", overshoot "
        << format("%.1f%%", 100 * m.overshoot) << " (peak " << m.peak << "), settling "
        << seconds(m.settling_s) << format(" within %g counts", m.band) << ", steady-state error "
        << format("%.1f", m.steady_state_error) << ", rms error " << format("%.1f", m.rms_error) << '\n';
}

// What a stopped experiment leaves: the reason, and that the axis is safe.
[[noreturn]] void stopped(const TuneError &e, const Options &options, const std::string &gains) {
    const char *why = "";
    // An interruption gets no prefix, since the error's own text then gives the whole reason.
    switch (e.kind()) {
    case TuneError::Kind::TravelBound:
        why = "travel bound crossed: ";
        break;
    case TuneError::Kind::DriveBound:
        why = "drive bound crossed: ";
        break;
    case TuneError::Kind::Interrupted:
        why = "";
        break;
    case TuneError::Kind::Failed:
        why = "failed: ";
        break;
    case TuneError::Kind::Runaway:
        why = "runaway: ";
        break;
    }
    // Always throws, so code after a catch block that calls this runs only when the experiment
    // returned a result. The gains text comes from the caller, because tune() puts gains back
    // while step() leaves them unchanged.
    throw ToolError(std::string(why) + e.what() + "; axis " + std::to_string(options.axis) +
                    " stopped, gains " + gains);
}

ExperimentOptions experiment(const Options &options, Environment &env) {
    ExperimentOptions e;
    e.bounds.max_pwm = options.max_pwm;
    e.bounds.max_travel = options.max_travel;
    // Holds env by reference, so env must outlive the returned options and every copy of them.
    e.interrupted = [&env] { return env.interrupted(); };
    return e;
}

// The tuner's options: the user's bounds, the gains to put back, and its
// progress as lines under head.
TuneOptions tune_options(const Options &options, Environment &env, const LoopGains &restore,
                         const std::string &head, std::ostream &out) {
    TuneOptions to;
    // Assigns only the base part, so the bounds and the interrupt hook come from experiment() and
    // the tuner's own fields keep their defaults until set below.
    static_cast<ExperimentOptions &>(to) = experiment(options, env);
    to.restore = restore;
    to.check_step = options.check_step;
    // Copies head but refers to out, which must outlive the run. The flush shows each line while
    // the tuner is still working.
    to.progress = [head, &out](const std::string &line) { out << head << line << '\n' << std::flush; };
    return to;
}

// Reports the check run made with the proposed gains, not the runs that led to them.
void print_tune_result(std::ostream &out, const std::string &head, const TuneResult &r) {
    print_metrics(out, head + "with the proposed gains, ", r.check.metrics);
    out << head
        << format("at rest with them (the check's last 0.2 s): drive sign flips %.0f a second, "
                  "mean |drive| %.1f",
                  r.rest.flips_per_s, r.rest.mean_drive)
        << '\n';
    // Leads are held in seconds and shown in milliseconds: 0.0025 prints as 2.5 ms. The
    // acceleration lead is offered only when it is above zero; its temporary string lives until
    // the whole output expression ends, so c_str() stays valid for the outer format.
    out << head
        << format("recommended lead for moves with them: %.1f ms (mivoctl move --lead %.1fms%s)",
                  1e3 * r.lead_s, 1e3 * r.lead_s,
                  r.accel_lead_s > 0 ? format(" --accel-lead %.1fms", 1e3 * r.accel_lead_s).c_str() : "")
        << '\n';
    out << head << "proposed gains " << gains_text(r.proposed) << " after " << r.attempts << " check"
        << (r.attempts == 1 ? "" : "s") << "; "
        << (r.goal_met ? "settled within the goal"
                       : "the checks did not settle within 0.3 s and 10% overshoot, these came closest")
        << '\n';
    // The gains stand, but the axis left stopped does not stay: a failure.
    if (!r.left_running.empty())
        out << head << "runaway: " << r.left_running << '\n';
}

// --apply: the proposed gains set and recorded.
void apply_proposed(Axis &axis, const LoopGains &proposed, const LoopGains &restore, const GainsFile &file,
                    const Options &options, Environment &env, std::ostream &out, const std::string &head) {
    // Ctrl-C up to the last moment keeps the gains that were in force.
    if (!env.interrupted())
        set_and_record(axis, proposed, file);
    // Asked a second time because Ctrl-C may arrive while the gains are being set and recorded.
    // Both the axis and the gains file then go back to the restore values, so the two agree
    // whichever of the checks saw the interrupt.
    if (env.interrupted()) {
        axis.set_gains(restore.gains);
        axis.set_max_integral(restore.max_integral);
        file.record(options.axis, restore);
        throw ToolError("interrupted before the gains were applied; axis " + std::to_string(options.axis) +
                        " stopped, gains " + gains_text(restore));
    }
    out << head << "applied and recorded in " << file.path() << '\n';
}

// Without --apply: the gains put back, and the command that sets the proposed ones.
void print_not_applied(std::ostream &out, const std::string &head, const LoopGains &proposed,
                       const LoopGains &restore, bool recorded, unsigned axis) {
    // Here recorded is also true when the gains came from --gains; it is false only when neither
    // source had any and the restore values are the zero defaults.
    out << head << "not applied (--apply sets them); gains " << gains_text(restore)
        << (recorded ? "" : " (none recorded: give the present ones with --gains to keep them)") << '\n';
    // Follows the word order that parse_set_words takes: the axis, four gains, then a second
    // setting in the same command.
    out << head
        << format("to set them: mivoctl set %u gains %d %d %d %d max-integral %d", axis,
                  int(proposed.gains.p), int(proposed.gains.i), int(proposed.gains.d), int(proposed.gains.v),
                  int(proposed.max_integral))
        << '\n';
}

} // namespace

int tune(const Options &options, SystemCalls &calls, Environment &env, std::ostream &out) {
    // Comes before the axis is opened, as the experiment polls env.interrupted() during its run.
    env.catch_interrupt();
    Axis axis(calls, options.axis);
    // The module cannot report its gains: without --gains the recorded ones
    // are put back, or else the load-time ones (all 0).
    const GainsFile file(options.gains_dir);
    // Gains given on the command line win over the recorded ones, and the file is then not read.
    // Keeping the optional apart from restore lets the final message tell real zeros from no gains
    // known.
    const std::optional<LoopGains> recorded = options.restore ? options.restore : file.read(options.axis);
    const LoopGains restore = recorded.value_or(LoopGains{});
    const std::string head = "axis " + std::to_string(options.axis) + ": ";
    TuneResult r;
    try {
        r = tune_axis(axis, tune_options(options, env, restore, head, out));
    } catch (const TuneError &e) {
        stopped(e, options, gains_text(restore));
    }
    print_tune_result(out, head, r);
    // Only a check that never settled blocks --apply. One that settled in 0.5 s misses the 0.3 s
    // goal but is still applied, with the shortfall named in the result above.
    if (options.apply && r.check.metrics.settling_s < 0) {
        out << head << "not applied: the check with them did not settle; gains " << gains_text(restore)
            << '\n';
        axis.close();
        return 1;
    }
    if (options.apply)
        apply_proposed(axis, r.proposed, restore, file, options, env, out, head);
    else
        print_not_applied(out, head, r.proposed, restore, recorded.has_value(), options.axis);
    axis.close();
    // A runaway found while the axis was left running gives exit status 1, even when the gains
    // were applied.
    return r.left_running.empty() ? 0 : 1;
}

// Runs one step with the gains the axis already has and changes none of them; the results are
// printed from the returned run after the axis is closed.
int step(const Options &options, SystemCalls &calls, Environment &env, std::ostream &out) {
    env.catch_interrupt();
    Axis axis(calls, options.axis);
    StepOptions so;
    static_cast<ExperimentOptions &>(so) = experiment(options, env);
    // The duration is in nanoseconds, so it is divided by kSecond; without one the run lasts 1 s.
    so.duration_s = options.duration ? double(*options.duration) / double(kSecond) : 1.0;
    so.band = options.band;
    StepRun run;
    try {
        run = step_response(axis, options.counts, so);
    } catch (const TuneError &e) {
        stopped(e, options, "unchanged");
    }
    axis.close();
    // In CSV mode the summary lines start with "# ", so a reader of the table can skip them as
    // comments.
    const std::string head = options.csv ? "# " : "";
    if (options.csv) {
        out << "n,t,setpoint,position,error,drive\n";
        // Time is the sample's index times the period. The setpoint column repeats the step's
        // target, and the error is computed in long long so that two distant int positions cannot
        // overflow.
        for (std::size_t k = 0; k < run.samples.size(); ++k)
            out << format("%zu,%.6f,%d,%d,%lld,%d\n", k, double(k) * run.period_s, int(run.metrics.to),
                          int(run.samples[k]), (long long)run.metrics.to - run.samples[k], int(run.drive[k]));
    }
    print_metrics(out, head + "axis " + std::to_string(options.axis) + ": ", run.metrics);
    // A loop that chatters at standstill may well be "settled".
    constexpr double kRestTail_s = 0.3;
    // The tail is at most half the run, to keep the step's own movement out of it: a 1 s run uses
    // the last 0.3 s, a 0.4 s run the last 0.2 s. The same expression is printed below and must
    // stay equal to this one.
    const DriveAtRest rest = drive_at_rest(run, std::min(kRestTail_s, 0.5 * so.duration_s));
    out << head << "axis " << options.axis << ": "
        << format("at rest (the last %.3g s): drive sign flips %.0f a second, mean |drive| %.1f",
                  std::min(kRestTail_s, 0.5 * so.duration_s), rest.flips_per_s, rest.mean_drive)
        << '\n';
    return 0;
}

} // namespace mivo::ctl
