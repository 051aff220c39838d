/*
 * Builds the per-axis set-point streams, either computed from formulas or read from a file. Both
 * ways store just the leading periods and count the remainder in Trajectory::repeated, which
 * setpoint() answers with the last stored value. The stored vectors therefore have to end on the
 * value each axis is to rest at.
 */
#include "trajectory.h"

#include "mivo/motion.hpp"

#include <cmath>
#include <numbers>
#include <stdexcept>

namespace mivo::runner {

namespace {

constexpr double kStart = 0.2;    // s of rest before every move, so that the loop starts settled
constexpr double kMovesEnd = 2.0; // s after kStart: every move has ended (the sine's two cycles last longest)

std::int32_t counts(double x) {
    return std::int32_t(std::lround(x));
}

} // namespace

Trajectory default_trajectory(double rate_hz, double duration_s) {
    Trajectory tr;
    std::size_t n = std::size_t(std::lround(rate_hz * duration_s));
    tr.names = {"trapezoidal move", "step with hold", "sine", "reversal"};
    tr.hold = {false, true, false, false};
    // Stored up to the first period after the moves; the rest repeats it.
    std::size_t stored = std::min(n, std::size_t(std::ceil(rate_hz * (kStart + kMovesEnd))) + 1);
    // At 1000 Hz and 3 s, n is 3000: 2201 periods are stored and 799 repeated.
    tr.repeated = n - stored;
    n = stored;
    for (auto &s : tr.setpoints)
        s.resize(n);
    // Speeds up for 0.3 s, cruises for 0.2 s and brakes for 0.3 s, so it ends 0.8 s after kStart.
    const TrapezoidProfile move(3000, 6000, 20000);
    for (std::size_t k = 0; k < n; ++k) {
        double t = double(k) / rate_hz - kStart;
        tr.setpoints[0][k] = counts(move.position(t));
        tr.setpoints[1][k] = t >= 0 ? 500 : 0;
        tr.setpoints[2][k] = t >= 0 && t < 2.0 ? counts(800 * std::sin(2 * std::numbers::pi * t)) : 0;
        // Both ramps saturate at 1800 counts: t = 0.9 gives 1800 - 900 = 900, and from t = 1.2 on
        // the difference stays 0.
        double out = 3000 * std::min(std::max(t, 0.0), 0.6);
        double back = 3000 * std::min(std::max(t - 0.6, 0.0), 0.6);
        tr.setpoints[3][k] = counts(out - back);
    }
    return tr;
}

Trajectory read_trajectory(std::istream &in, const std::string &name, std::size_t duration_periods) {
    std::vector<std::vector<std::int32_t>> columns;
    try {
        columns = read_setpoints(in, name, kAxes);
    } catch (const std::invalid_argument &e) {
        throw std::runtime_error(e.what());
    }
    if (columns.empty())
        throw std::runtime_error(name + ": no set-points");
    Trajectory tr;
    // Taken before the loop, which moves columns[0] away.
    const std::size_t rows = columns[0].size();
    for (unsigned a = 0; a < kAxes; ++a) {
        tr.setpoints[a] = a < columns.size() ? std::move(columns[a]) : std::vector<std::int32_t>(rows, 0);
        tr.names[a] = a < columns.size() ? "file column " + std::to_string(a + 1) : "at rest";
    }
    // With 500 rows, 800 periods give 300 repeated ones and 200 periods cut the stream; 0 keeps
    // the file's own length.
    if (duration_periods > rows)
        tr.repeated = duration_periods - rows;
    else if (duration_periods != 0) {
        for (auto &s : tr.setpoints)
            s.resize(duration_periods);
    }
    return tr;
}

} // namespace mivo::runner
