// What the step and relay experiments share: reading samples one period at a
// time with the bounds watched and Ctrl-C heard, and the guard that stops the
// axis and puts the gains back however an experiment ends.
#pragma once

#include "mivo/tuning.hpp"

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace mivo::experiment {

// The module-wide queue thresholds that sessions leave behind (the module's
// default), and the read threshold experiments use: two samples kept, a reader woken by
// every period, so one late wake-up loses nothing.
constexpr unsigned kDefaultQueueBytes = MIVO_MOTOR_QUEUE_SIZE_DEFAULT;
constexpr unsigned kExperimentReadQueueBytes = 8;
// The write threshold while an experiment streams a move (the FIFO's
// capacity); the guard puts the default back.
constexpr unsigned kStreamQueueBytes = MIVO_MOTOR_QUEUE_BYTES;

// Stops the axis when it goes: no hold, no stream, drive 0, the restore gains
// in force and both queue thresholds back at the default. finish() does the same
// at once and reports a failed call; the destructor swallows them (an error of
// the experiment itself is the one to report).
class Guard {
  public:
    Guard(Axis &axis, const ExperimentOptions &options) : axis_(axis), options_(options) {}
    ~Guard();
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;
    void finish();

  private:
    Axis &axis_;
    const ExperimentOptions &options_;
    bool done_ = false;
};

// Reads the samples of one experiment and watches its bounds.
class Watch {
  public:
    // forecast: trip early enough for the stop to end within the bound (off
    // while a stop itself is watched).
    Watch(Axis &axis, const ExperimentOptions &options, std::int32_t start, bool forecast = true);

    // Waits until a read has waited for a servo period: set-points written
    // now are taken by the next period, whose sample is the next one read.
    void align();
    // Waits with the loop off, after a brake of brake_drive (or a gentle one)
    // against its motion, until the axis is at rest: within one count for
    // 100 ms with the drive off, and not gathering speed. The position then.
    // Throws TuneError (Runaway) when it runs on with the drive off and
    // gathers speed (an overhauling load), or is not at rest within seconds.
    std::int32_t rest(double period_s, std::int32_t brake_drive);
    std::int32_t rest(double period_s);
    // After rest(), with the drive off: watches the axis for seconds more.
    // Throws TuneError (Runaway) when it leaves its rest gathering speed, a
    // load that turns it too slowly for rest() to see.
    void stays_at_rest(double period_s, double seconds);
    // The next sample; throws TuneError on an interruption or when the sample
    // lies further than max_travel from the start, or when it moves away so
    // fast that the stop would not end within max_travel (the module's speed
    // over the reaction time, the braking distance at the deceleration that
    // the changes of speed seen moving that way promise, and a count for the
    // counter). Where the options hear no interruption (a
    // stop's own watch), a read that a signal cut short is read again.
    std::int32_t next();
    // The drive in the PWM word (command 7); throws TuneError beyond max_pwm.
    std::int32_t drive();

    std::int32_t start() const { return start_; }
    // The last sample read; the start before the first (a stop that comes
    // before any sample holds the axis there, within the bound).
    std::int32_t last() const { return last_; }

  private:
    [[noreturn]] void interrupted() const;
    // Brakes with drive against the motion until the axis stands, and again
    // with half the drive each time until it hardly moves; then the drive off
    // (the loop off).
    void brake(double period_s, std::int32_t drive);
    // One brake: false when the axis hardly moves or the brake does not slow
    // it down (a gentler one would not either).
    bool brake_once(double period_s, std::int32_t drive);

    Axis &axis_;
    const ExperimentOptions &options_;
    std::int32_t start_;
    bool forecast_;
    std::int32_t last_ = 0;
    std::int32_t speed_ = 0;
    std::deque<std::int32_t> speeds_; // the module's, of the last periods
    // The deceleration that the brake gives at least, from the changes of
    // speed seen moving back and forth, counts a period per period.
    double braking_[2] = {};
};

// The opening of every experiment: the loop off (the stream dropped, no hold,
// drive 0), the experiment's read threshold, and a watch of the bounds from
// origin (none: where the axis is now).
Watch begin(Axis &axis, const ExperimentOptions &options, std::optional<std::int32_t> origin);

// Waits until the axis rests, sets the gains (none: those in force stay) and
// holds it there; the position held.
std::int32_t hold_at_rest(Axis &axis, Watch &watch, double period_s, const std::optional<LoopGains> &gains);

// The active stop after an experiment ended early (a bound, Ctrl-C, a failed
// check): the axis held where the trip was seen with the gains given (the
// user's), where the drive bound is the module's own clamp (255); else braked
// with the drive against its motion, never above max_pwm, until it stands.
// Then, the drive off, it waits until the axis is at rest (rest()). Returns
// what it did, for the report; throws TuneError (Runaway), the drive off,
// when the axis gathers speed with the drive off, does not come to rest, or
// runs kRunawayOverrun / 2 counts past the bound.
std::string stop_actively(Axis &axis, const ExperimentOptions &options, Watch &watch, double period_s,
                          const std::optional<LoopGains> &gains);

// Runs body; on a TuneError stops the axis actively (stop_actively with the
// restore gains) and throws it again with what the stop did.
template <class Body>
auto stopping_actively(Axis &axis, const ExperimentOptions &options, Watch &watch, double period_s,
                       Body &&body) -> decltype(body()) {
    try {
        return body();
    } catch (const TuneError &e) {
        if (e.kind() == TuneError::Kind::Runaway)
            throw;
        std::string stop = stop_actively(axis, options, watch, period_s, options.restore);
        throw TuneError(e.kind(), std::string(e.what()) + "; " + stop);
    }
}

// The most that the module's law can drive, in PWM steps, for an error of at
// most error counts changing by at most change counts a period:
// |P e + D (e - e') + I (I0 >> 8)| <= P error + D change + |I| ceil(|max-integral| / 256),
// over 256; the module's clamp to 255 comes after (pwm = out >> 8).
double law_drive(const LoopGains &gains, double error, double change);

// 1 / the servo frequency (command 1); throws TuneError while unmeasured.
double period_s(Axis &axis);

// Bounds within their ranges, or TuneError naming the one at fault.
void check_bounds(const Bounds &bounds);

} // namespace mivo::experiment
