// mivo/tuning.hpp -- measuring an axis's response and finding its gains, with
// the control library's Axis: the same calls tune an axis on the board and a
// simulated one.
//
// step_response() steps the set-point of a holding axis and measures the
// position samples of the periods that follow (rise time, overshoot, settling
// time, steady-state error). tune_axis() runs a relay experiment with the
// module's loop switched off (the drive set directly, flipped whenever the
// position crosses its starting point), identifies the axis from the
// oscillation's period and amplitude, derives P, I and D in the module's fixed
// point, and checks them with a step. Every experiment stays within the bounds
// the user gives (largest drive, largest excursion from the start); on a
// crossed bound, an interruption or any failure it stops the axis (no hold, no
// stream, drive 0) and puts back the gains it was given as the ones in force.
#pragma once

#include "mivo/axis.hpp"
#include "mivo/motion.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace mivo {

// The response to a set-point step, from the position samples of the periods
// from the one that took the new set-point on (sample 0; time 0).
struct StepMetrics {
    std::int32_t from = 0, to = 0; // counts
    double rise_s = -1;            // from 10% to 90% of the step; -1: 90% never reached
    double overshoot = 0;          // beyond the target, as a share of the step (0.1 = 10%)
    std::int32_t peak = 0;         // the sample farthest in the step's direction
    double settling_s = -1;        // from time 0 until |to - position| stays within the band; -1: never
    double steady_state_error = 0; // to less the mean of the last tenth of the samples
    double rms_error = 0;          // of to - position over all samples, counts
    std::int32_t max_error = 0;    // largest |to - position|
    double band = 0;               // counts, the settling band used
};

// to - from as the module's positions count: modulo 2^32, so that a step
// across the wrap of the 32-bit position is the step it is.
std::int32_t counts_between(std::int32_t from, std::int32_t to);

// samples[k] is the position in the k-th period from the step on; period_s the
// servo period. An empty span or a step of 0 counts gives metrics of nothing
// moving: rise and settling 0 when every sample is within the band.
StepMetrics measure_step(std::span<const std::int32_t> samples, std::int32_t from, std::int32_t to,
                         double period_s, double band);

// How far past --max-travel an axis that cannot be held (an overhauling
// load) may run before the experiment reports it, with the drive off.
constexpr std::int32_t kRunawayOverrun = 50;

// What an experiment may do to the axis.
struct Bounds {
    std::int32_t max_pwm = 255;     // largest |drive| in the PWM word, 1 to 255
    std::int32_t max_travel = 1000; // largest |position - start|, counts
};

// Why an experiment ended early. The axis has been stopped and the gains put
// back when one of these is thrown.
class TuneError : public std::runtime_error {
  public:
    // TravelBound: beyond max_travel, or moving so fast that the stop would
    // end beyond it; DriveBound: the loop's drive beyond max_pwm (read back
    // after every sample of a step); Runaway: the axis gathers speed with the
    // drive off or cannot be held (an overhauling load), reported before it is
    // kRunawayOverrun counts past the bound.
    enum class Kind { TravelBound, DriveBound, Interrupted, Failed, Runaway };
    TuneError(Kind kind, const std::string &what) : std::runtime_error(what), kind_(kind) {}
    Kind kind() const { return kind_; }

  private:
    Kind kind_;
};

struct ExperimentOptions {
    Bounds bounds;
    // The gains in force before the experiment, put back after it (the module
    // has no command that reports them). None: the gains are left as they are.
    std::optional<LoopGains> restore;
    // Polled once per sample; true ends the experiment (Ctrl-C). A read that
    // returns EINTR while it is true counts as the same.
    std::function<bool()> interrupted;
};

struct StepOptions : ExperimentOptions {
    double duration_s = 1.0; // of samples after the step
    double band = 10;        // counts, for the settling time
    // Gains for the step; none: those in force.
    std::optional<LoopGains> gains;
    // Where max_travel is counted from; none: the position where the step
    // begins (a step beyond max_travel is then refused before anything moves).
    std::optional<std::int32_t> origin;
    // The step's target, at most |counts| from where the axis rests when it
    // begins (further, the step goes |counts| toward it); none: counts from
    // there.
    std::optional<std::int32_t> to;
};

struct StepRun {
    StepMetrics metrics;
    double period_s = 0;
    std::vector<std::int32_t> samples; // from the period that took the set-point on
    std::vector<std::int32_t> drive;   // the PWM word's drive (command 7), read after each sample
};

// The loop's drive at rest: over the last tail_s of a step's samples, how
// often the drive changes sign (a limit cycle at standstill) and its mean
// magnitude.
struct DriveAtRest {
    double flips_per_s = 0;
    double mean_drive = 0; // PWM steps
};
DriveAtRest drive_at_rest(const StepRun &run, double tail_s);

// Stops the axis and waits for it to rest, holds it there, steps the set-point by counts, records
// duration_s of samples, then stops the axis and puts the gains back. Throws
// TuneError when a bound is crossed or on an interruption (the axis stopped),
// AxisError for a failed call (the axis stopped as far as the calls allow).
StepRun step_response(Axis &axis, std::int32_t counts, const StepOptions &options);

// Trapezoidal moves out by distance counts and back at speed counts/s
// (reached in 0.1 s), then out and back at half of it, streamed to the
// holding axis with options.gains (shaped by shaping: shaped_setpoint),
// within the bounds: the following error at cruise, and the lead that
// removes the share of it that grows with the speed (the rest is friction's
// and a load's, which no lead removes). Errors are the trajectory's set-point
// less the position.
struct LeadRun {
    double speed = 0;           // counts/s at cruise, the faster moves
    double cruise_error = 0;    // mean of set-point less position over the second half of the first cruise
    double lead_s = 0;          // each direction's error at the speed less at half of it, over half the speed
    std::int64_t max_error = 0; // largest |set-point - position| over the four moves
};
LeadRun measure_lead(Axis &axis, std::int32_t distance, double speed, const StepOptions &options,
                     const StreamShaping &shaping = {});

// The relay experiment: the loop off (no hold, no stream), the drive set to
// +drive or -drive, switched whenever the position passes the start by more
// than the hysteresis.
struct RelayResult {
    std::int32_t start = 0;   // the position at rest that the relay switched about
    std::int32_t drive = 0;   // relay amplitude, PWM steps
    double amplitude = 0;     // half the mean peak-to-peak excursion, counts
    double period_s = 0;      // mean period of the oscillation
    double ultimate_gain = 0; // 4 drive / (pi amplitude), PWM steps per count
    double bias = 0;          // mean drive over the measured cycles (a load's share), PWM steps
    double noise = 1;         // counts: the largest change between periods at rest, drive off, at least 1
    unsigned cycles = 0;      // measured
};

// The axis as the tuner sees it: counts per second per PWM step K, the
// mechanical time constant tau and a dead time L: K / (s (tau s + 1)) e^(-L s).
struct AxisModel {
    double gain = 0;    // counts/s per PWM step
    double tau_s = 0;   // s
    double delay_s = 0; // s
};

struct TuneOptions : ExperimentOptions {
    std::int32_t check_step = 500; // counts of the checking step; at most max_travel / 2
    double band = 10;              // counts
    double goal_settling_s = 0.3;  // the check is met within this settling time
    double goal_overshoot = 0.10;  // and this overshoot
    // Called with a line for each stage, for a progress display.
    std::function<void(const std::string &)> progress;
};

struct TuneResult {
    RelayResult relay;
    AxisModel model;
    LoopGains proposed;
    StepRun check;    // the step with the proposed gains
    DriveAtRest rest; // over the check's last 0.2 s
    unsigned attempts = 0;
    bool goal_met = false; // the check settled within goal_settling_s and goal_overshoot
    // The lead for moves with the proposed gains (recommended_lead_s of the
    // model): mivoctl move --lead, mivo-run --lead.
    double lead_s = 0;
    // The acceleration's lead that goes with it (recommended_accel_lead_s):
    // mivoctl move --accel-lead, mivo-run --accel-lead.
    double accel_lead_s = 0;
    // Empty when the axis stayed at rest with the drive off at the end; else
    // what it did: a load that turns it against its friction, which the
    // checks' loop held, and which turns it on once the tuner has let it go.
    std::string left_running;
};

// Relay experiment, model, gains, checking steps (trying gentler gains while
// the check misses the goal). The axis ends stopped, back at its start as far
// as the last step allows, with the restore gains in force.
TuneResult tune_axis(Axis &axis, const TuneOptions &options);

// PD gains for a model, in the module's fixed point: the closed loop's poles at
// natural frequency omega_rad_s with damping zeta, where one count of change in
// one period drives at most max_derivative_pwm PWM steps through D (omega is
// lowered where the damping would need more). No integral: tune_axis adds one
// only where a static load (the relay's mean drive, or a check held off its
// target) would leave the axis off its set-point, with a max-integral that
// bounds its wind-up in a saturated step.
// omega_used, when given, receives the natural frequency the gains place.
LoopGains design_gains(const AxisModel &model, double period_s, double omega_rad_s, double zeta,
                       double max_derivative_pwm, double *omega_used = nullptr);

// The model from a relay result: the phase condition at the oscillation's
// frequency, with the dead time of one servo period and the hysteresis's lag.
AxisModel identify(const RelayResult &relay, double period_s, double hysteresis);

} // namespace mivo
