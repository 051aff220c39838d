// The command-line values of mivoctl and the set-point streams of its moves.

#include "mivo/motion.hpp"
#include "units.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace {

using mivo::ctl::Nanoseconds;

struct DurationCase {
    const char *text;
    std::optional<Nanoseconds> expected;
};

// A bare number counts as seconds, so "3" gives 3000000000 ns, and fractions and exponents pass:
// 1e3ms is one second. Zero, a minus sign, a space before the unit and the unit "m" are refused,
// and so are values that are too long, such as 25h.
TEST(ToolsUnits, DurationsWithTheirUnits) {
    const DurationCase cases[] = {
        {"2s", 2000000000},      {"500ms", 500000000},  {"1.5s", 1500000000},  {"100us", 100000},
        {"1min", 60000000000},   {"3", 3000000000},     {".25s", 250000000},   {"1e3ms", 1000000000},
        {"", std::nullopt},      {"2x", std::nullopt},  {"-1s", std::nullopt}, {"0s", std::nullopt},
        {"s", std::nullopt},     {"2 s", std::nullopt}, {"2m", std::nullopt},  {"25h", std::nullopt},
        {"1e99s", std::nullopt},
    };
    for (const DurationCase &c : cases)
        EXPECT_EQ(mivo::ctl::parse_duration(c.text), c.expected) << '"' << c.text << '"';
}

struct IntegerCase {
    const char *text;
    std::int64_t min, max;
    std::optional<std::int64_t> expected;
};

// The range includes both of its ends: -32768 passes and -32769 does not. The prefix 0x is read as
// hexadecimal, also after a sign, and the whole text must be used up, so "1.5" and "3 " fail. The
// long row of nines exceeds 64 bits and must be refused, not wrapped.
TEST(ToolsUnits, IntegersInTheirRange) {
    const IntegerCase cases[] = {
        {"0", 0, 10, 0},
        {"-32768", -32768, 32767, -32768},
        {"-32769", -32768, 32767, std::nullopt},
        {"32768", -32768, 32767, std::nullopt},
        {"0x10", 0, 100, 16},
        {"-0x10", -100, 100, -16},
        {"+7", 0, 10, 7},
        {"0xFFFF", 0, 65535, 65535},
        {"2147483648", INT32_MIN, INT32_MAX, std::nullopt},
        {"99999999999999999999999", INT64_MIN / 2, INT64_MAX / 2, std::nullopt},
        {"1.5", 0, 10, std::nullopt},
        {"abc", 0, 10, std::nullopt},
        {"0x", 0, 10, std::nullopt},
        {"-", -10, 10, std::nullopt},
        {"", 0, 10, std::nullopt},
        {"3 ", 0, 10, std::nullopt},
    };
    for (const IntegerCase &c : cases)
        EXPECT_EQ(mivo::parse_integer(c.text, c.min, c.max), c.expected) << '"' << c.text << '"';
}

// The digits below a millisecond are cut, not rounded: 1.23456789 s would round to 1.235 but shows
// 1.234. Seconds run on past 60, and the milliseconds keep their leading zeros.
TEST(ToolsUnits, SecondsAreShownToTheMillisecond) {
    EXPECT_EQ(mivo::ctl::format_seconds(0), "0.000");
    EXPECT_EQ(mivo::ctl::format_seconds(1234567890), "1.234");
    EXPECT_EQ(mivo::ctl::format_seconds(60 * mivo::ctl::kSecond + 5 * mivo::ctl::kMillisecond), "60.005");
}

// The properties every trapezoid keeps: it ends exactly at the target, never
// goes back, and never steps faster than the speed allows (plus rounding).
void ExpectTrapezoid(const std::vector<std::int32_t> &setpoints, const mivo::TrapezoidMove &move) {
    ASSERT_FALSE(setpoints.empty());
    EXPECT_EQ(setpoints.back(), move.to);
    const int direction = move.to < move.from ? -1 : 1;
    // Set-points are whole counts, so rounding can add up to one to a step: 1000 counts/s at 1000
    // Hz allows 1 + 1 = 2.
    const double step_limit = move.speed / move.rate_hz + 1;
    std::int64_t previous = move.from;
    for (std::size_t k = 0; k < setpoints.size(); ++k) {
        // The subtraction is done in 64 bits, since two 32-bit positions can lie further apart
        // than 32 bits hold; the factor makes a step towards the target positive in either
        // direction.
        std::int64_t step = (std::int64_t(setpoints[k]) - previous) * direction;
        ASSERT_GE(step, 0) << "set-point " << k << " goes back";
        ASSERT_LE(double(step), step_limit) << "set-point " << k;
        previous = setpoints[k];
    }
}

TEST(ToolsProfile, TrapezoidAcceleratesCruisesAndDecelerates) {
    // 0.1 s of ramp (50 counts) each way and 0.9 s at 1000 counts/s: 1.1 s in all.
    const mivo::TrapezoidMove move{0, 1000, 1000, 10000, 1000};
    std::vector<std::int32_t> setpoints = mivo::trapezoid_setpoints(move);
    ExpectTrapezoid(setpoints, move);
    // Index k holds the position after k + 1 periods of 1 ms, so index 549 is 0.55 s: 50 counts of
    // ramp plus 0.45 s at 1000 counts/s make 500.
    ASSERT_EQ(setpoints.size(), 1100u);
    EXPECT_EQ(setpoints[0], 0);     // 0.5 a t^2 after one period: 0.005 counts
    EXPECT_EQ(setpoints[99], 50);   // end of the ramp
    EXPECT_EQ(setpoints[549], 500); // half way, at full speed
    EXPECT_EQ(setpoints[999], 950); // start of the braking ramp
}

TEST(ToolsProfile, ShortMoveIsATriangleBelowTheSpeed) {
    // 50 counts at 10000 counts/s^2 peak at 707 counts/s after 70.7 ms.
    const mivo::TrapezoidMove move{100, 150, 1000, 10000, 1000};
    std::vector<std::int32_t> setpoints = mivo::trapezoid_setpoints(move);
    ExpectTrapezoid(setpoints, move);
    // Two ramps of 70.7 ms take 141.4 periods, rounded up to 142 so that the last one can land on
    // the target.
    EXPECT_EQ(setpoints.size(), 142u);
    EXPECT_EQ(setpoints[70], 125); // the middle
    std::int32_t fastest = 0;
    for (std::size_t k = 1; k < setpoints.size(); ++k)
        fastest = std::max(fastest, setpoints[k] - setpoints[k - 1]);
    EXPECT_LE(fastest, 1); // 0.707 counts per period at the peak
}

TEST(ToolsProfile, BackwardsMoveMirrorsTheForwardOne) {
    const mivo::TrapezoidMove forward{0, 3000, 2000, 5000, 500};
    const mivo::TrapezoidMove backward{0, -3000, 2000, 5000, 500};
    std::vector<std::int32_t> f = mivo::trapezoid_setpoints(forward), b = mivo::trapezoid_setpoints(backward);
    ExpectTrapezoid(b, backward);
    ASSERT_EQ(f.size(), b.size());
    // Equality at each index also requires rounding that is symmetric about zero; rounding down
    // would put the two a count apart.
    for (std::size_t k = 0; k < f.size(); ++k)
        ASSERT_EQ(b[k], -f[k]) << "set-point " << k;
}

TEST(ToolsProfile, MoveOfNoDistanceIsTheTargetOnce) {
    EXPECT_EQ(mivo::trapezoid_setpoints({-5, -5, 1000, 1000, 1000}), std::vector<std::int32_t>{-5});
}

// A zero speed, a negative acceleration and a zero rate are invalid arguments; a move that is
// valid but needs trillions of set-points is a length_error.
TEST(ToolsProfile, BadParametersAndOverlongMovesAreRefused) {
    EXPECT_THROW(mivo::trapezoid_setpoints({0, 10, 0, 1000, 1000}), std::invalid_argument);
    EXPECT_THROW(mivo::trapezoid_setpoints({0, 10, 1000, -1, 1000}), std::invalid_argument);
    EXPECT_THROW(mivo::trapezoid_setpoints({0, 10, 1000, 1000, 0}), std::invalid_argument);
    // From one end of the counter to the other at 1 count/s.
    EXPECT_THROW(mivo::trapezoid_setpoints({INT32_MIN, INT32_MAX, 1, 1000, 1000}), std::length_error);
}

struct ShapingCase {
    const char *name;
    std::int32_t base; // the trajectory: base + k^2 for k up to `end`, then at rest
    std::size_t end;
    mivo::StreamShaping shaping;
    std::vector<std::int32_t> streamed; // from period 0 on
};

// Set-points streamed for a parabola (2 counts a period a period): the lead
// shifts it, the acceleration's lead A adds 2 A^2 at the led time once A
// periods from the start; at the start (at rest before it) and at the end (at
// rest after it) the second difference over A is less.
TEST(ToolsProfile, ShapedStreamLeadsThePositionAndTheAcceleration) {
    const ShapingCase cases[] = {
        {"neither", 0, 10, {0, 0}, {0, 1, 4, 9, 16}},
        {"lead alone is led_setpoint's", 0, 10, {1.5, 0}, {3, 7, 13, 21, 31}},
        {"acceleration's lead of 3 periods", 0, 10, {0, 3}, {9, 15, 21, 27, 34}},
        {"both, between periods", 0, 10, {2.5, 2}, {15, 21, 29, 39, 51}},
        {"at the end the deceleration", 0, 3, {0, 1}, {1, 3, 6, 4, 9}},
        {"across the 32-bit wrap",
         INT32_MAX - 5,
         10,
         {0, 1},
         {INT32_MAX - 4, INT32_MAX - 2, INT32_MIN, INT32_MIN + 5, INT32_MIN + 12}},
    };
    for (const ShapingCase &c : cases) {
        SCOPED_TRACE(c.name);
        auto at = [&](std::size_t j) {
            const std::size_t k = std::min(j, c.end);
            return std::int32_t(std::uint32_t(c.base) + std::uint32_t(k * k));
        };
        std::vector<std::int32_t> streamed;
        for (std::size_t k = 0; k < c.streamed.size(); ++k)
            streamed.push_back(mivo::shaped_setpoint(at, k, c.shaping));
        EXPECT_EQ(streamed, c.streamed);
        if (c.shaping.accel_lead_periods == 0) {
            for (std::size_t k = 0; k < c.streamed.size(); ++k)
                EXPECT_EQ(streamed[k], mivo::led_setpoint(at, k, c.shaping.lead_periods));
        }
    }
}

struct FollowingCase {
    const char *name;
    std::vector<std::int64_t> errors;
    std::int64_t max;
    std::size_t max_at;
    std::int64_t largest, last;
    double rms;
};

// The figures of mivoctl move's summary and of the runner's report: the first
// error of the largest magnitude keeps its sign and its index.
TEST(ToolsProfile, FollowingErrorKeepsTheFirstLargestWithItsSign) {
    const FollowingCase cases[] = {
        {"none", {}, 0, 0, 0, 0, 0.0},
        {"the first of equal magnitudes", {3, -5, 5, 2}, -5, 1, 5, 2, std::sqrt(63.0 / 4)},
        {"zeros before the first error", {0, 0, 1}, 1, 2, 1, 1, std::sqrt(1.0 / 3)},
        {"the most negative 32-bit error",
         {7, INT32_MIN, -7},
         INT32_MIN,
         1,
         2147483648,
         -7,
         std::sqrt((49.0 * 2 + 0x1p62) / 3)},
    };
    for (const FollowingCase &c : cases) {
        SCOPED_TRACE(c.name);
        mivo::FollowingError e;
        for (std::int64_t error : c.errors)
            e.add(error);
        EXPECT_EQ(e.count, c.errors.size());
        EXPECT_EQ(e.max, c.max);
        EXPECT_EQ(e.max_at, c.max_at);
        EXPECT_EQ(e.largest(), c.largest);
        EXPECT_EQ(e.last, c.last);
        EXPECT_DOUBLE_EQ(e.rms(), c.rms);
    }
}

TEST(ToolsProfile, SetpointFileSkipsCommentsAndBlankLines) {
    std::istringstream in("# a move\n10\n\n  -20  \n0x10\r\n# end\n");
    EXPECT_EQ(mivo::read_setpoints(in, "m.txt", 1), (std::vector<std::vector<std::int32_t>>{{10, -20, 16}}));
}

TEST(ToolsProfile, SetpointFileNamesTheBadLine) {
    // Each text has two good lines before the bad one, so the number 3 shows that lines are
    // counted from 1. The bad lines hold a word, one more than INT32_MAX, and two values.
    const char *bad[] = {"1\n2\nthree\n", "1\n2\n2147483648\n", "1\n2\n3 4\n"};
    for (const char *text : bad) {
        std::istringstream in(text);
        try {
            mivo::read_setpoints(in, "m.txt", 1);
            ADD_FAILURE() << "accepted " << text;
        } catch (const std::invalid_argument &e) {
            EXPECT_EQ(std::string(e.what()).rfind("m.txt:3: ", 0), 0u) << e.what();
        }
    }
}

TEST(ToolsProfile, SetpointFileLinesHaveABoundedLength) {
    const std::string longest = std::string(mivo::kLongestSetpointLine - 1, ' ') + "7";
    std::istringstream fits("1\n" + longest + "\r\n" + longest);
    EXPECT_EQ(mivo::read_setpoints(fits, "m.txt", 1), (std::vector<std::vector<std::int32_t>>{{1, 7, 7}}));
    const struct {
        const char *name;
        std::string text;
    } refused[] = {
        {"one character more", "1\n " + longest + "\n"},
        {"one character more at the end of the input", "1\n " + longest},
        {"no line end at all (a device such as /dev/zero)", "1\n" + std::string(1 << 20, '\0')},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.name);
        std::istringstream in(c.text);
        try {
            mivo::read_setpoints(in, "m.txt", 1);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument &e) {
            EXPECT_EQ(std::string(e.what()), "m.txt:2: a line longer than 4096 characters");
        }
    }
}

} // namespace
