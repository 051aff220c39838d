/*
 * Turns one axis's stream of rows into the figures of a single step, then into a table and a plot.
 * Rows go to add() in time order; it finds the set-point change and collects positions from there
 * on. report() measures what has been collected, and the StepReport it returns is what
 * format_steps() and step_plot() work from.
 */
#include "step_report.h"

#include <cstdio>
#include <sstream>
#include <stdexcept>

namespace mivo::runner {

namespace {

constexpr double kPlotAfter_s = 0.5;
constexpr double kPlotBefore_s = 0.02;

std::string seconds(double s) {
    if (s < 0)
        return "never";
    char text[24];
    std::snprintf(text, sizeof text, "%.3f s", s);
    return text;
}

} // namespace

void StepWatch::add(const Row &row) {
    const std::size_t k = rows_++;
    if (moves_)
        return;
    // Row 0 has no predecessor, so it only sets the baseline. Set-points 0, 0, 500, 500 give a
    // step at row 2 from 0 to 500; another change after that rules the axis out for good.
    if (k > 0 && row.setpoint != last_setpoint_) {
        if (step_) {
            moves_ = true; // a second change: a move, not a step
            positions_ = {};
            return;
        }
        step_ = StepReport{axis_, k, row.time_s, {}};
        step_->metrics.from = last_setpoint_;
        step_->metrics.to = row.setpoint;
    }
    last_setpoint_ = row.setpoint;
    // Runs in the same call that finds the step, so positions_[0] belongs to row step_->at. Once
    // the buffer is full, later rows are still checked for a second change.
    if (step_ && positions_.size() < kMostSamples)
        positions_.push_back(row.position);
}

std::optional<StepReport> StepWatch::report() const {
    if (!step_ || moves_)
        return std::nullopt;
    StepReport s = *step_;
    s.metrics = measure_step(positions_, step_->metrics.from, step_->metrics.to, period_s_, band_);
    return s;
}

std::string format_steps(const std::vector<StepReport> &steps) {
    if (steps.empty())
        return "";
    std::ostringstream out;
    out << "Step responses, from the period that takes the new set-point\n"
        << "axis  step                      rise  overshoot  (peak)    settling  steady-state error\n";
    for (const StepReport &s : steps) {
        const StepMetrics &m = s.metrics;
        char line[160];
        std::snprintf(line, sizeof line, "%4u  %8d -> %-8d %9s  %8.1f%%  %6d  %10s  %18.1f\n", s.axis,
                      int(m.from), int(m.to), seconds(m.rise_s).c_str(), 100 * m.overshoot, int(m.peak),
                      seconds(m.settling_s).c_str(), m.steady_state_error);
        out << line;
    }
    // One band is printed for the whole table, taken from the first step; the early return above
    // keeps front() valid.
    out << "(settling: until the error stays within " << steps.front().metrics.band << " counts)\n";
    return out.str();
}

PlotScript step_plot(const std::string &csv, const std::string &png, const std::string &title,
                     const StepReport &step) {
    const double t0 = step.time_s;
    const StepMetrics &m = step.metrics;
    std::ostringstream setup, draw;
    setup << png_setup(png, "1200,600", "bottom right") << "set title " << quoted(title) << "\n"
          << "set xlabel 'time (s)'\nset ylabel 'counts'\n";
    // A step at 0.2 s is drawn from 0.18 s to 0.7 s.
    draw << "set xrange [" << t0 - kPlotBefore_s << ":" << t0 + kPlotAfter_s << "]\n"
         << "plot " << quoted(csv) << " skip 1 using 1:2 with lines lw 2 title 'set-point', "
         << "'' skip 1 using 1:3 with lines lw 2 title 'position', " << m.to + m.band
         << " with lines dt 2 lc 'gray' "
         << "title 'settling band', " << m.to - m.band << " with lines dt 2 lc 'gray' notitle\n"
         << "set output\n";
    return {png, setup.str(), draw.str()};
}

} // namespace mivo::runner
