// The report's text: the tracking table of the four axes, the motors that
// are not the default one, and what produced the run (at the head of
// report.txt).
#pragma once

#include "row_analysis.h"
#include "run_options.h"

#include <array>
#include <string>

namespace mivo::runner {

// The table of the four axes' figures over duration_s seconds of set-points,
// under a head that gives the scale (counts per turn of the output shaft).
std::string format_report(const std::array<AxisReport, kAxes> &axes, double duration_s,
                          double counts_per_revolution);

// The motors that are not the default one: a line each, "" when none.
std::string motors_text(const Options &options);

// What produced a run of duration_s seconds of set-points.
std::string run_description(const Options &options, double duration_s);

} // namespace mivo::runner
