// The runner's step responses (--step-response): every axis whose set-point
// stream is one step (the built-in axis 1, or a trajectory column with a single
// change) gets the control library's step figures in the report and a plot of
// the half second after the step.
#pragma once

#include "plots.h"
#include "row.h"

#include "mivo/tuning.hpp"

#include <optional>
#include <string>
#include <vector>

namespace mivo::runner {

struct StepReport {
    unsigned axis = 0;
    std::size_t at = 0; // the row of the period that took the new set-point
    double time_s = 0;  // that row's time
    StepMetrics metrics;
};

// Watches one axis's rows as the run makes them: when its set-points change
// exactly once, the positions from that row on (at most kMostSamples of them)
// give the step's figures.
class StepWatch {
  public:
    static constexpr std::size_t kMostSamples = 60000; // a minute at 1 kHz
    StepWatch(unsigned axis, double period_s, double band) : axis_(axis), period_s_(period_s), band_(band) {}
    void add(const Row &row);
    // None when the set-points never changed or changed more than once.
    std::optional<StepReport> report() const;

  private:
    unsigned axis_;
    double period_s_, band_;
    std::size_t rows_ = 0;
    std::int32_t last_setpoint_ = 0;
    std::optional<StepReport> step_;
    bool moves_ = false; // a second change: not a step
    std::vector<std::int32_t> positions_;
};

// The report's section; "" when there is no step.
std::string format_steps(const std::vector<StepReport> &steps);

// A PNG of the step (set-point, position and the settling band) from the
// axis's CSV, from just before the step to half a second after it.
PlotScript step_plot(const std::string &csv, const std::string &png, const std::string &title,
                     const StepReport &step);

} // namespace mivo::runner
