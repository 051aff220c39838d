/*
 * Produces the set-points of a move, one per servo period, either computed from a trapezoidal
 * speed profile or read from text. The profile is worked out in seconds and unsigned distance,
 * then sampled at the servo frequency, with the direction and start added at the end. Both ways
 * refuse more than kMaxSetpoints entries by throwing.
 */
#include "profile.h"

#include "units.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace mivo::ctl {

std::vector<std::int32_t> TrapezoidSetpoints(const Trapezoid &move) {
    // Written as negations so that NaN is refused too.
    if (!(move.speed > 0) || !(move.accel > 0) || !(move.frequency > 0))
        throw std::invalid_argument("speed, acceleration and servo frequency must be above 0");
    // Subtracting as doubles avoids overflow when the two ends span more than 32 bits.
    const double distance = std::fabs(double(move.to) - double(move.from));
    const double direction = move.to < move.from ? -1.0 : 1.0;
    if (distance == 0)
        return {move.to};

    // Triangle when the speed cannot be reached within half the distance.
    double ramp_time = move.speed / move.accel;
    double peak = move.speed;
    // At speed 1000 and acceleration 10000 both ramps together need 100 counts. A move of 25
    // counts therefore ramps for 0.05 s each way and peaks at 500.
    if (move.accel * ramp_time * ramp_time > distance) {
        ramp_time = std::sqrt(distance / move.accel);
        peak = move.accel * ramp_time;
    }
    const double ramp_distance = 0.5 * move.accel * ramp_time * ramp_time;
    const double cruise_time = (distance - 2 * ramp_distance) / peak;
    const double total = 2 * ramp_time + cruise_time;

    // The small allowance keeps rounding noise from adding a period when the total is a whole
    // number of them.
    const double periods = std::ceil(total * move.frequency - 1e-9);
    if (periods > double(kMaxSetpoints))
        throw std::length_error("the move takes " + std::to_string(std::llround(periods)) +
                                " servo periods, more than " + std::to_string(kMaxSetpoints));
    const std::size_t n = std::max<std::size_t>(1, std::size_t(periods));

    auto travelled = [&](double t) {
        if (t <= ramp_time)
            return 0.5 * move.accel * t * t;
        if (t <= ramp_time + cruise_time)
            return ramp_distance + peak * (t - ramp_time);
        // Deceleration is measured back from the end, mirroring the first ramp.
        double left = total - t;
        return distance - 0.5 * move.accel * left * left;
    };
    std::vector<std::int32_t> setpoints(n);
    for (std::size_t k = 0; k + 1 < n; ++k) {
        double t = double(k + 1) / move.frequency;
        setpoints[k] =
            std::int32_t(std::llround(double(move.from) + direction * travelled(std::min(t, total))));
    }
    // Assigned rather than computed, so the move ends exactly on the target.
    setpoints[n - 1] = move.to;
    return setpoints;
}

std::vector<std::int32_t> ReadSetpoints(std::istream &in, const std::string &name) {
    std::vector<std::int32_t> setpoints;
    std::string line;
    // Skipped lines are counted too, so errors give the line's true number in the file.
    for (unsigned number = 1; std::getline(in, line); ++number) {
        std::size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#')
            continue;
        std::size_t last = line.find_last_not_of(" \t\r");
        std::string text = line.substr(first, last - first + 1);
        std::optional<std::int64_t> value = ParseInteger(text, std::numeric_limits<std::int32_t>::min(),
                                                         std::numeric_limits<std::int32_t>::max());
        if (!value)
            throw std::invalid_argument(name + ":" + std::to_string(number) + ": '" + text +
                                        "' is not a set-point (a 32-bit count)");
        if (setpoints.size() == kMaxSetpoints)
            throw std::invalid_argument(name + ": more than " + std::to_string(kMaxSetpoints) +
                                        " set-points");
        setpoints.push_back(std::int32_t(*value));
    }
    return setpoints;
}

} // namespace mivo::ctl
