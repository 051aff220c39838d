// Set-point streams for a move: a trapezoidal profile, or a file of set-points.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace mivo::ctl {

struct Trapezoid {
    std::int32_t from = 0;
    std::int32_t to = 0;
    double speed = 0;     // counts per second, > 0
    double accel = 0;     // counts per second squared, > 0
    double frequency = 0; // servo periods per second, > 0
};

// Longest stream a move takes: ten minutes at 1 kHz.
constexpr std::size_t kMaxSetpoints = 600000;

// One set-point per servo period, the first one period after the start and the
// last exactly at `to`: accelerate, cruise, decelerate (a triangle when the
// distance is too short to reach the speed). A move of no distance gives the
// one set-point `to`. Throws std::invalid_argument for a bad parameter and
// std::length_error for a move longer than kMaxSetpoints periods.
std::vector<std::int32_t> TrapezoidSetpoints(const Trapezoid &move);

// One set-point (counts) per line; blank lines and lines that begin with '#'
// are skipped. Throws std::invalid_argument naming the line of a bad one.
std::vector<std::int32_t> ReadSetpoints(std::istream &in, const std::string &name);

} // namespace mivo::ctl
