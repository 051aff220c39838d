// What the step and relay experiments share: reading samples one period at a
// time with the bounds watched and Ctrl-C heard, and the guard that stops the
// axis and puts the gains back however an experiment ends.
#pragma once

#include "mivo/tuning.hpp"

#include <cstdint>

namespace mivo::experiment {

// The module-wide read threshold that sessions leave behind (the module's
// default), and the one experiments use: two samples kept, a reader woken by
// every period, so one late wake-up loses nothing.
constexpr unsigned kDefaultReadQueueBytes = 20;
constexpr unsigned kExperimentReadQueueBytes = 8;

// Stops the axis when it goes: no hold, no stream, drive 0, the restore gains
// in force and the read threshold back at the default. finish() does the same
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
    Watch(Axis &axis, const ExperimentOptions &options, std::int32_t start);

    // Waits until a read has waited for a servo period: set-points written
    // now are taken by the next period, whose sample is the next one read.
    void align();
    // Waits while the axis coasts after a stop until it moves slowly; the
    // position then. Throws TuneError when it does not within seconds.
    std::int32_t rest(double period_s);
    // The next sample; throws TuneError on an interruption or when the sample
    // lies further than max_travel from the start.
    std::int32_t next();
    // The drive in the PWM word (command 7); throws TuneError beyond max_pwm.
    std::int32_t drive();

  private:
    [[noreturn]] void interrupted() const;

    Axis &axis_;
    const ExperimentOptions &options_;
    std::int32_t start_;
};

// 1 / the servo frequency (command 1); throws TuneError while unmeasured.
double period_s(Axis &axis);

// Bounds within their ranges, or TuneError naming the one at fault.
void check_bounds(const Bounds &bounds);

} // namespace mivo::experiment
