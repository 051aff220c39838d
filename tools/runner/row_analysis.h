// An axis's figures from its rows: the following error, the settling after
// the last change of set-point, the peak current.
#pragma once

#include "row.h"

#include "mivo/motion.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace mivo::runner {

struct AxisReport {
    std::string name;
    double rms_error = 0;       // counts
    std::int64_t max_error = 0; // largest |error|, counts: 2^31 for an error of -2^31
    std::int32_t final_error = 0;
    double settling_s = -1; // after the last change of set-point; -1: not settled
    double peak_current_a = 0;
    std::int32_t frequency_hz = -1; // measured servo frequency, command 1
};

// The report of an axis's rows, taken one at a time. settle_band: |error| in
// counts within which the axis counts as settled.
class RowAnalysis {
  public:
    RowAnalysis(double period_s, double settle_band) : period_s_(period_s), band_(settle_band) {}
    void add(const Row &r);
    AxisReport report() const;

  private:
    double period_s_, band_;
    FollowingError error_;
    double peak_current_a_ = 0;
    std::int32_t last_setpoint_ = 0;
    std::size_t last_change_ = 0;  // row of the last change of set-point
    std::size_t settled_from_ = 0; // the row after the last one outside the band
};
AxisReport analyse(const std::vector<Row> &rows, double period_s, double settle_band);

} // namespace mivo::runner
