// Set-point streams for the four axes, one set-point per servo period: the
// built-in moves and a user's set-point file.
#pragma once

#include "mivo/axis.hpp"

#include <array>
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace mivo::runner {

struct Trajectory {
    std::array<std::vector<std::int32_t>, kAxes> setpoints; // all of the same length
    // Periods after those, in which every axis repeats its last set-point: not
    // stored, so that a long job's rest costs no memory. Needs set-points.
    std::size_t repeated = 0;
    std::array<std::string, kAxes> names; // what each axis does, for the report
    std::array<bool, kAxes> hold{};       // hold the last set-point after the stream
    std::size_t periods() const { return setpoints[0].size() + repeated; }
    std::int32_t setpoint(unsigned axis, std::size_t k) const {
        const std::vector<std::int32_t> &s = setpoints[axis];
        return k < s.size() ? s[k] : s.back();
    }
};

// The default moves at a servo rate of rate_hz, over duration_s seconds (moves
// that do not fit are cut; time left over holds the last set-point):
//   axis 0  trapezoidal move of 3000 counts (6000 counts/s, 20000 counts/s^2)
//   axis 1  step of 500 counts, then held by the loop after the stream ends
//   axis 2  sine of 800 counts amplitude at 1 Hz, two cycles
//   axis 3  reversal: out at 3000 counts/s for 0.6 s and straight back
Trajectory default_trajectory(double rate_hz, double duration_s);

// A set-point file (mivo::read_setpoints: one column per axis, 1 to 4 columns);
// the axes without a column stay at 0. Throws std::runtime_error naming the
// line at fault. When duration_periods is not 0 the stream is cut or extended
// (holding the last row) to that many periods.
Trajectory read_trajectory(std::istream &in, const std::string &name, std::size_t duration_periods = 0);

} // namespace mivo::runner
