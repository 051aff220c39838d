// Numbers and durations as people type them on a command line.
#pragma once

#include "text.hpp" // format, parse_integer

#include <cstdint>
#include <optional>
#include <string>

namespace mivo::ctl {

using Nanoseconds = std::int64_t;

constexpr Nanoseconds kMillisecond = 1000000;
constexpr Nanoseconds kSecond = 1000000000;

// A positive decimal number ("1000", "2.5", "1e3"); nothing else in the text.
std::optional<double> parse_positive(const std::string &text);

// A duration: a number with the unit us, ms, s or min ("2s", "500ms", "1.5s");
// a bare number is seconds. Zero and negative durations are refused, and so is
// anything above a day.
std::optional<Nanoseconds> parse_duration(const std::string &text);

// Seconds with three decimals: "1.234".
std::string format_seconds(Nanoseconds duration);

} // namespace mivo::ctl
