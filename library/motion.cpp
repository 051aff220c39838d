/*
 * Works out the set-points that axes are to follow, one per servo period, and the sums about how
 * well they were followed. A trapezoid move is sampled from a continuous profile, or set-points
 * come from a text table with a column per axis. The shaping functions then look ahead in such a
 * trajectory through a callback, by a lead and by a share of the acceleration, with leads that can
 * be computed from the loop's gains. Positions are 32-bit counts that wrap, so differences between
 * them are taken modulo 2^32. The alignment functions read the axes in order before a stream
 * starts.
 */
#include "mivo/motion.hpp"

#include "text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace mivo {

TrapezoidProfile::TrapezoidProfile(double distance, double velocity, double acceleration)
    : sign_(distance < 0 ? -1.0 : 1.0), distance_(std::abs(distance)), acceleration_(acceleration),
      velocity_(velocity) {
    // Written as negations so that NaN is refused too.
    if (!(velocity > 0) || !(acceleration > 0))
        throw std::invalid_argument("speed, acceleration and servo frequency must be above 0");
    ramp_ = velocity_ / acceleration_;
    // The two ramps together cover acceleration * ramp^2. With speed 100, acceleration 100 and
    // distance 25, full ramps would need 100, so the ramp shrinks from 1 s to 0.5 s and the peak
    // speed to 50.
    if (acceleration_ * ramp_ * ramp_ > distance_) { // no cruise: a triangle
        ramp_ = std::sqrt(distance_ / acceleration_);
        velocity_ = acceleration_ * ramp_;
    }
    // A distance of 0 leaves the triangle with speed 0, and the division would be 0 / 0.
    cruise_ = distance_ == 0 ? 0.0 : (distance_ - acceleration_ * ramp_ * ramp_) / velocity_;
    total_ = 2 * ramp_ + cruise_;
}

double TrapezoidProfile::position(double t) const {
    if (t <= 0.0)
        return 0.0;
    double x;
    if (t >= total_) {
        x = distance_;
    } else if (t < ramp_) {
        x = 0.5 * acceleration_ * t * t;
    } else if (t < ramp_ + cruise_) {
        x = 0.5 * acceleration_ * ramp_ * ramp_ + velocity_ * (t - ramp_);
    } else {
        // The braking ramp is computed back from the end, so it meets distance_ without a jump at
        // total_.
        double left = total_ - t;
        x = distance_ - 0.5 * acceleration_ * left * left;
    }
    return sign_ * x;
}

std::vector<std::int32_t> trapezoid_setpoints(const TrapezoidMove &move) {
    if (!(move.rate_hz > 0))
        throw std::invalid_argument("speed, acceleration and servo frequency must be above 0");
    // Subtracted as doubles, because the difference of two 32-bit positions may not fit in 32
    // bits. The profile is built before the check for an empty move, so bad speeds are refused
    // there as well.
    const TrapezoidProfile profile(double(move.to) - double(move.from), move.speed, move.accel);
    if (move.to == move.from)
        return {move.to};
    // The small allowance keeps a rounding error from adding a period: 10.0000000001 gives 10, not
    // 11.
    const double periods = std::ceil(profile.duration() * move.rate_hz - 1e-9);
    // Compared as a double, before the conversion to an integer and the allocation, which a huge
    // value would break.
    if (periods > double(kMaxSetpoints))
        throw std::length_error("the move takes " + std::to_string(std::llround(periods)) +
                                " servo periods, more than " + std::to_string(kMaxSetpoints));
    const std::size_t n = std::max<std::size_t>(1, std::size_t(periods));
    std::vector<std::int32_t> setpoints(n);
    // Element k is the position at the end of period k + 1; the starting position itself is not in
    // the list.
    for (std::size_t k = 0; k + 1 < n; ++k)
        setpoints[k] =
            std::int32_t(std::llround(double(move.from) + profile.position(double(k + 1) / move.rate_hz)));
    // Set directly, so that the move ends exactly on its target whatever the rounding of the
    // periods.
    setpoints[n - 1] = move.to;
    return setpoints;
}

// The set-point lead_periods after k, interpolated between whole periods. With k = 10 and a lead
// of 2.25 it lies a quarter of the way from 12 to 13: 100 and 108 there give 102. The callback is
// asked for indices beyond k, so it must answer past the end of the trajectory too.
std::int32_t led_setpoint(const std::function<std::int32_t(std::size_t)> &setpoint_at, std::size_t k,
                          double lead_periods) {
    if (!(lead_periods > 0))
        return setpoint_at(k);
    const double whole = std::floor(lead_periods);
    const double fraction = lead_periods - whole;
    const std::size_t at = k + std::size_t(whole);
    const std::int32_t here = setpoint_at(at);
    if (fraction == 0)
        return here;
    // Unsigned subtraction wraps without overflow, and read as signed it is the short way round:
    // from 2147483647 to -2147483648 the step is 1.
    const std::int32_t step = std::int32_t(std::uint32_t(setpoint_at(at + 1)) - std::uint32_t(here));
    return std::int32_t(std::uint32_t(here) + std::uint32_t(std::int32_t(std::lround(fraction * step))));
}

namespace {

// The trajectory at t periods (before its first period: there), as counts from
// ref, linear between periods. Positions wrap at 32 bits: differences.
double counts_from(const std::function<std::int32_t(std::size_t)> &setpoint_at, std::int32_t ref, double t) {
    const double whole = std::floor(std::max(0.0, t));
    const double fraction = std::max(0.0, t) - whole;
    const std::size_t j = std::size_t(whole);
    const std::int32_t here = setpoint_at(j);
    double counts = std::int32_t(std::uint32_t(here) - std::uint32_t(ref));
    if (fraction > 0)
        counts += fraction * std::int32_t(std::uint32_t(setpoint_at(j + 1)) - std::uint32_t(here));
    return counts;
}

} // namespace

// Adds an acceleration term to the led set-point; an accel_lead_periods of 0 or less, or NaN,
// leaves the plain lead.
std::int32_t shaped_setpoint(const std::function<std::int32_t(std::size_t)> &setpoint_at, std::size_t k,
                             const StreamShaping &shaping) {
    const std::int32_t led = led_setpoint(setpoint_at, k, shaping.lead_periods);
    const double a = shaping.accel_lead_periods;
    if (!(a > 0))
        return led;
    // The second difference over a either side: a^2 times the acceleration
    // where it is steady, without the rounding of the set-points to whole
    // counts amplified (a second difference of neighbouring periods, times a^2,
    // would be).
    const double t = double(k) + (shaping.lead_periods > 0 ? shaping.lead_periods : 0.0);
    // Counting from led keeps the numbers small across a wrap. For positions k^2 (acceleration 2)
    // and a = 2, the sum is (t+2)^2 + (t-2)^2 - 2t^2 = 8, which is a^2 times 2. Near the start, t
    // - a is held at the first period.
    const double counts = counts_from(setpoint_at, led, t + a) + counts_from(setpoint_at, led, t - a) -
                          2 * counts_from(setpoint_at, led, t);
    return std::int32_t(std::uint32_t(led) + std::uint32_t(std::int32_t(std::lround(counts))));
}

// The drive is P times the error over 256, so moving at a steady speed takes an error of speed *
// 256 / (gain * P), which is that many seconds of travel; the dead time adds to it. Gain 100, P 64
// and a delay of 0.002 s give 0.04 + 0.002 = 0.042 s.
double recommended_lead_s(double gain, std::int32_t p, double delay_s) {
    if (!(gain > 0) || p <= 0)
        return 0;
    return 256.0 / (gain * double(p)) + delay_s;
}

// How far to either side shaped_setpoint should take its second difference, in seconds. A lead of
// 0.042 s, delay 0.002 s, tau 0.05 s and D = 0 give 0.04 * 0.052 - 0.000882 = 0.001198, whose root
// is about 0.035 s.
double recommended_accel_lead_s(double lead_s, double delay_s, double tau_s, const Gains &gains,
                                double period_s) {
    if (!(lead_s > delay_s) || gains.p <= 0)
        return 0;
    // D acts on the change of the error per period, so D * period / P is its weight as a time,
    // comparable with tau_s.
    const double derivative_share = double(gains.d) * period_s / double(gains.p);
    // The error that drives the acceleration is needed a dead time before it.
    const double squared = (lead_s - delay_s) * (tau_s - derivative_share + delay_s) - 0.5 * lead_s * lead_s;
    // At zero or below there is no real root, and no acceleration lead is advised.
    return squared > 0 ? std::sqrt(squared) : 0;
}

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF"; // U+FEFF in UTF-8

std::string trimmed(const std::string &text) {
    std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Whether text has the form of an integer (an optional sign, then decimal
// digits or 0x and hexadecimal ones), whatever its size.
bool written_as_integer(const std::string &text) {
    std::size_t at = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
    // Needs at least one character after the prefix; a bare "0x" is tried as decimal and fails on
    // the 'x'.
    bool hex = text.size() > at + 2 && text[at] == '0' && (text[at + 1] == 'x' || text[at + 1] == 'X');
    std::string digits = text.substr(hex ? at + 2 : at);
    return !digits.empty() &&
           digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") == std::string::npos;
}

// The row's set-points, or the first cell that is none and why.
struct Row {
    std::vector<std::int32_t> values;
    std::optional<std::string> bad_cell;
    std::string why; // "column 2: 'abc' is not a whole number of counts"
};

Row parse_row(const std::string &line) {
    Row row;
    std::size_t start = 0;
    for (;;) {
        // Every comma starts another cell, so "1,2," has a third, empty one.
        std::size_t comma = line.find(',', start);
        std::string cell = trimmed(line.substr(start, comma == std::string::npos ? comma : comma - start));
        std::optional<std::int64_t> value = parse_integer(cell, std::numeric_limits<std::int32_t>::min(),
                                                          std::numeric_limits<std::int32_t>::max());
        if (!value) {
            row.bad_cell = cell;
            row.why =
                "column " + std::to_string(row.values.size() + 1) + ": '" + cell + "' " +
                (written_as_integer(cell) ? "is outside the set-points' range, -2147483648 to 2147483647"
                                          : "is not a whole number of counts");
            return row;
        }
        row.values.push_back(std::int32_t(*value));
        if (comma == std::string::npos)
            return row;
        start = comma + 1;
    }
}

// One line, without its line end ('\n' or CR LF), into line: false at the end
// of the input. A line longer than kLongestSetpointLine (a file without line
// ends, /dev/zero) is refused before more of it is held.
bool read_line(std::istream &in, std::string &line, const std::string &where) {
    char text[kLongestSetpointLine + 2]; // the longest line, a CR and the zero
    in.getline(text, sizeof text);
    // An empty line still counts its '\n', so a count of 0 at the end of the input means that
    // nothing was left.
    if (in.gcount() == 0 && in.eof())
        return false;
    // getline fails without reaching the end when the buffer fills before a line end.
    bool filled = in.fail() && !in.eof();
    if (!filled) {
        // gcount counts the '\n' taken, unless the input ended first.
        line.assign(text, std::size_t(in.gcount()) - (in.eof() ? 0 : 1));
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
    }
    // The buffer has room for one character more than the limit, meant for a CR; a line that used
    // it for text is caught by its size.
    if (filled || line.size() > kLongestSetpointLine)
        throw std::invalid_argument(where + "a line longer than " + std::to_string(kLongestSetpointLine) +
                                    " characters");
    return true;
}

} // namespace

// Returns one vector per column, each with a value per row; input without rows gives an empty
// result.
std::vector<std::vector<std::int32_t>> read_setpoints(std::istream &in, const std::string &name,
                                                      std::size_t max_columns, std::size_t max_rows) {
    std::vector<std::vector<std::int32_t>> columns;
    std::string line;
    bool first = true;
    std::size_t rows = 0;
    for (unsigned number = 1; read_line(in, line, name + ":" + std::to_string(number) + ": "); ++number) {
        // A byte-order mark that an editor put first is no part of the first row.
        if (number == 1 && line.starts_with(kByteOrderMark))
            line.erase(0, kByteOrderMark.size());
        std::string text = trimmed(line);
        if (text.empty() || text[0] == '#')
            continue;
        const std::string where = name + ":" + std::to_string(number) + ": ";
        Row row = parse_row(text);
        // Just the first row that is not blank or a comment may be a header. If its cells all
        // parse it is data, and a bad cell in a later row is an error.
        if (row.bad_cell && first) { // a header
            first = false;
            continue;
        }
        first = false;
        if (row.bad_cell)
            throw std::invalid_argument(where + row.why);
        if (row.values.size() > max_columns)
            throw std::invalid_argument(where + std::to_string(row.values.size()) +
                                        " set-points in a row, at most " + std::to_string(max_columns) +
                                        " (one per axis)");
        // The first data row fixes the number of columns for the rest.
        if (columns.empty())
            columns.resize(row.values.size());
        if (row.values.size() != columns.size())
            throw std::invalid_argument(where + std::to_string(row.values.size()) +
                                        " columns where the file began with " +
                                        std::to_string(columns.size()));
        if (rows == max_rows)
            throw std::invalid_argument(name + ": more than " + std::to_string(max_rows) + " set-points");
        for (std::size_t c = 0; c < columns.size(); ++c)
            columns[c].push_back(row.values[c]);
        ++rows;
    }
    return columns;
}

// Repeats the read on the first axis while it is stale, at most kAlignReads times, then reads the
// others once each. A stop from a read skips the rest and gives false; running out of attempts
// does not.
bool align_with_period(std::span<Axis> axes, const std::function<AlignRead(Axis &)> &read_one) {
    if (axes.empty())
        return true;
    AlignRead read = AlignRead::stale;
    for (unsigned attempt = 0; attempt < kAlignReads && read == AlignRead::stale; ++attempt)
        read = read_one(axes.front());
    for (std::size_t i = 1; i < axes.size() && read != AlignRead::stop; ++i)
        read = read_one(axes[i]);
    return read != AlignRead::stop;
}

// Reads queued_most samples from the first axis beforehand and drops them. The callback does not
// answer stale, so one further read per axis follows.
void align_with_period(std::span<Axis> axes, std::size_t queued_most) {
    if (!axes.empty() && queued_most > 0)
        axes.front().read_samples(queued_most);
    align_with_period(axes, [](Axis &axis) {
        axis.read_samples(1);
        return AlignRead::waited;
    });
}

// Keeps running sums, so the errors themselves need not be stored.
void FollowingError::add(std::int64_t error) {
    // The first error is taken even when it is 0. The strict comparison keeps the earliest of
    // equal peaks, and max keeps its sign.
    if (count == 0 || std::llabs(error) > largest()) {
        max = error;
        max_at = count;
    }
    // Squared as doubles, since the square of a large 64-bit error would overflow.
    sum_squares += double(error) * double(error);
    last = error;
    ++count;
}

double FollowingError::rms() const {
    return count ? std::sqrt(sum_squares / double(count)) : 0.0;
}

} // namespace mivo
