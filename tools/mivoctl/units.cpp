/*
 * Reads numbers and durations from text and writes durations back as seconds. A duration is split
 * into number and unit, the number goes through the strict decimal parser, and the product is
 * checked against the limit before it is rounded to nanoseconds. Text that does not fit gives an
 * empty optional, not an exception.
 */
#include "units.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace mivo::ctl {

namespace {

constexpr Nanoseconds kMicrosecond = 1000;
constexpr Nanoseconds kLongestDuration = 24 * 3600 * kSecond;

struct Unit {
    const char *suffix;
    Nanoseconds scale;
};

// Longest suffixes first, so that "ms" is not read as "s".
constexpr Unit kUnits[] = {{"min", 60 * kSecond}, {"ms", kMillisecond}, {"us", kMicrosecond}, {"s", kSecond}};

bool ends_with(const std::string &text, const std::string &suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace

std::optional<double> parse_positive(const std::string &text) {
    // from_chars would also take a minus sign, "inf" or "nan", so the first character must be a
    // digit or a point.
    if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '.'))
        return std::nullopt;
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value) || value <= 0)
        return std::nullopt;
    return value;
}

std::optional<Nanoseconds> parse_duration(const std::string &text) {
    std::string number = text;
    Nanoseconds scale = kSecond;
    for (const Unit &unit : kUnits) {
        if (ends_with(text, unit.suffix)) {
            number = text.substr(0, text.size() - std::string(unit.suffix).size());
            scale = unit.scale;
            break;
        }
    }
    std::optional<double> value = parse_positive(number);
    // Compared as doubles before rounding, because llround on a product beyond 64 bits has no
    // defined result.
    if (!value || *value * double(scale) > double(kLongestDuration))
        return std::nullopt;
    Nanoseconds duration = Nanoseconds(std::llround(*value * double(scale)));
    // A positive number can still round to nothing: "0.0001us" is 0.1 ns.
    if (duration <= 0)
        return std::nullopt;
    return duration;
}

std::string format_seconds(Nanoseconds duration) {
    char text[32];
    Nanoseconds ms = duration / kMillisecond;
    // The sign is printed separately because -500 ms has a whole part of 0, which would lose it;
    // this way it gives "-0.500". Fractions of a millisecond are cut off, not rounded.
    std::snprintf(text, sizeof text, "%s%lld.%03lld", ms < 0 ? "-" : "", (long long)(std::llabs(ms) / 1000),
                  (long long)(std::llabs(ms) % 1000));
    return text;
}

} // namespace mivo::ctl
