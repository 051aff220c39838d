#include "row_analysis.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace mivo::runner {

void RowAnalysis::add(const Row &r) {
    const std::size_t row = error_.count;
    peak_current_a_ = std::max(peak_current_a_, std::abs(r.current_a));
    if (row > 0 && r.setpoint != last_setpoint_)
        last_change_ = row;
    last_setpoint_ = r.setpoint;
    if (double(std::llabs(std::int64_t(r.error))) > band_) // |-2^31| does not fit 32 bits
        settled_from_ = row + 1;
    error_.add(r.error);
}

AxisReport RowAnalysis::report() const {
    AxisReport a;
    a.peak_current_a = peak_current_a_;
    const std::size_t rows = error_.count;
    if (rows == 0)
        return a;
    a.rms_error = error_.rms();
    a.max_error = error_.largest();
    a.final_error = std::int32_t(error_.last);
    // Settled from the later of the last change and the row after the last
    // error outside the band; not settled when that is past the last row.
    std::size_t settled = std::max(last_change_, settled_from_);
    if (settled < rows)
        a.settling_s = double(settled - last_change_) * period_s_;
    return a;
}

AxisReport analyse(const std::vector<Row> &rows, double period_s, double settle_band) {
    RowAnalysis analysis(period_s, settle_band);
    for (const Row &r : rows)
        analysis.add(r);
    return analysis.report();
}

} // namespace mivo::runner
