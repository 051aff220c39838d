#include "trajectory.h"

#include <cmath>
#include <numbers>
#include <sstream>
#include <stdexcept>

namespace mivo::runner {

namespace {

constexpr double kStart = 0.2; // s of rest before every move, so that the loop starts settled

std::int32_t counts(double x) {
    return std::int32_t(std::lround(x));
}

} // namespace

double trapezoid(double t, double distance, double velocity, double acceleration) {
    if (t <= 0.0)
        return 0.0;
    double sign = distance < 0 ? -1.0 : 1.0;
    double d = std::abs(distance);
    double ramp = velocity / acceleration;
    if (acceleration * ramp * ramp > d) { // no cruise: a triangle
        ramp = std::sqrt(d / acceleration);
        velocity = acceleration * ramp;
    }
    double cruise = (d - acceleration * ramp * ramp) / velocity;
    double total = 2 * ramp + cruise;
    double x;
    if (t >= total)
        x = d;
    else if (t < ramp)
        x = 0.5 * acceleration * t * t;
    else if (t < ramp + cruise)
        x = 0.5 * acceleration * ramp * ramp + velocity * (t - ramp);
    else {
        double left = total - t;
        x = d - 0.5 * acceleration * left * left;
    }
    return sign * x;
}

Trajectory default_trajectory(double rate_hz, double duration_s) {
    Trajectory tr;
    std::size_t n = std::size_t(std::lround(rate_hz * duration_s));
    tr.names = {"trapezoidal move", "step with hold", "sine", "reversal"};
    tr.hold = {false, true, false, false};
    for (auto &s : tr.setpoints)
        s.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
        double t = double(k) / rate_hz - kStart;
        tr.setpoints[0][k] = counts(trapezoid(t, 3000, 6000, 20000));
        tr.setpoints[1][k] = t >= 0 ? 500 : 0;
        tr.setpoints[2][k] = t >= 0 && t < 2.0 ? counts(800 * std::sin(2 * std::numbers::pi * t)) : 0;
        double out = 3000 * std::min(std::max(t, 0.0), 0.6);
        double back = 3000 * std::min(std::max(t - 0.6, 0.0), 0.6);
        tr.setpoints[3][k] = counts(out - back);
    }
    return tr;
}

Trajectory read_trajectory(std::istream &in, const std::string &name, std::size_t duration_periods) {
    Trajectory tr;
    std::size_t columns = 0;
    std::string line;
    unsigned number = 0;
    bool first = true;
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos || line[line.find_first_not_of(" \t")] == '#')
            continue;
        std::vector<std::int32_t> row;
        std::stringstream cells(line);
        std::string cell;
        bool numeric = true;
        while (std::getline(cells, cell, ',')) {
            std::size_t used = 0;
            long long value = 0;
            try {
                value = std::stoll(cell, &used);
            } catch (const std::exception &) {
                used = 0;
            }
            if (used == 0 || cell.find_first_not_of(" \t", used) != std::string::npos || value < INT32_MIN ||
                value > INT32_MAX) {
                numeric = false;
                break;
            }
            row.push_back(std::int32_t(value));
        }
        bool header = first && !numeric;
        first = false;
        if (header)
            continue;
        if (!numeric || row.empty() || row.size() > kAxes)
            throw std::runtime_error(name + ":" + std::to_string(number) +
                                     ": want 1 to 4 comma-separated set-points (counts), one per axis");
        if (columns == 0)
            columns = row.size();
        if (row.size() != columns)
            throw std::runtime_error(name + ":" + std::to_string(number) + ": " + std::to_string(row.size()) +
                                     " columns where the file began with " + std::to_string(columns));
        for (unsigned a = 0; a < kAxes; ++a)
            tr.setpoints[a].push_back(a < columns ? row[a] : 0);
    }
    if (columns == 0)
        throw std::runtime_error(name + ": no set-points");
    for (unsigned a = 0; a < kAxes; ++a)
        tr.names[a] = a < columns ? "file column " + std::to_string(a + 1) : "at rest";
    if (duration_periods != 0) {
        for (auto &s : tr.setpoints)
            s.resize(duration_periods, s.back());
    }
    return tr;
}

} // namespace mivo::runner
