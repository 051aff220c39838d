/*
 * Turns the words of a `set` command into a list of checked assignments, driven by one constant
 * table. Each row holds a name, a value count, limits and a function that hands the values to an
 * Axis. The parser, the error texts, the description and the help all read these rows, so a new
 * single-valued setting needs only a new row. Parsing only builds the request; applying it is left
 * to its holder. Assignments point into the table instead of copying its rows.
 */
#include "settings.h"

#include "tool_error.h"
#include "units.h"

#include <limits>

namespace mivo::ctl {

namespace {

// Kept in 64 bits so that a typed number is compared with the limits before it is narrowed.
constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
// The queues' thresholds: one record up to the FIFO's capacity.
constexpr std::int64_t kQueueMin = MIVO_MOTOR_RECORD_BYTES;
constexpr std::int64_t kQueueMax = MIVO_MOTOR_QUEUE_BYTES;

// In the order in which the gains are typed. describe() uses these labels for any assignment with
// more than one value, so another multi-valued setting would need labels of its own.
const char *const kGainNames[] = {"P", "I", "D", "V"};

// The value count and limits must match what each function reads and casts to: the functions index
// v and narrow its elements without checking again.
const std::vector<Setting> kSettings = {
    {"gains", false, 4, kInt32Min, kInt32Max, 1,
     "P I D V: the loop's gains (its output / 256 is the drive); V is stored only",
     [](Axis &a, const std::vector<std::int64_t> &v) {
         a.set_gains(Gains{std::int32_t(v[0]), std::int32_t(v[1]), std::int32_t(v[2]), std::int32_t(v[3])});
     }},
    {"max-integral", false, 1, kInt32Min, kInt32Max, 1, "bound of the integral sum",
     [](Axis &a, const std::vector<std::int64_t> &v) { a.set_max_integral(std::int32_t(v[0])); }},
    {"max-error", false, 1, kInt32Min, kInt32Max, 1, "stored only: the servo loop does not use it",
     [](Axis &a, const std::vector<std::int64_t> &v) { a.set_max_error(std::int32_t(v[0])); }},
    {"bemf-offset", false, 1, -32768, 32767, 1, "subtracted from each period's back-EMF sum",
     [](Axis &a, const std::vector<std::int64_t> &v) { a.set_bemf_offset(std::int16_t(v[0])); }},
    {"bemf-calibrate", false, 1, 0, 65535, 1, "back-EMF scale, 2048 is 1.0",
     [](Axis &a, const std::vector<std::int64_t> &v) { a.set_bemf_calibrate(std::uint16_t(v[0])); }},
    {"mode", false, 1, 0, 65535, 1, "stored only: the servo loop does not use it",
     [](Axis &a, const std::vector<std::int64_t> &v) { a.set_mode(std::uint16_t(v[0])); }},
    // The wait-interval command clears only the register's low byte before it
    // ORs the value in: a value above 255 would leave bits that nothing clears.
    {"bemf-timing", true, 1, 0, 255, 1,
     "back-EMF wait interval after the drive switches off (the FPGA's unit)",
     [](Axis &a, const std::vector<std::int64_t> &v) { a.set_bemf_timing(unsigned(v[0])); }},
    {"period", true, 1, 0, 255, 1, "servo period setting (the FPGA's unit)",
     [](Axis &a, const std::vector<std::int64_t> &v) { a.set_period(unsigned(v[0])); }},
    {"write-queue-size", true, 1, kQueueMin, kQueueMax, MIVO_MOTOR_RECORD_BYTES,
     "bytes of set-points queued before writers wait",
     [](Axis &a, const std::vector<std::int64_t> &v) { a.set_write_queue_size(unsigned(v[0])); }},
    {"read-queue-size", true, 1, kQueueMin, kQueueMax, MIVO_MOTOR_RECORD_BYTES,
     "bytes of samples kept for readers (the newest ones)",
     [](Axis &a, const std::vector<std::int64_t> &v) { a.set_read_queue_size(unsigned(v[0])); }},
};

std::string range(const Setting &s) {
    std::string range = std::to_string(s.min) + " to " + std::to_string(s.max);
    // A step of 1 allows every integer, so it is not mentioned.
    if (s.multiple_of > 1)
        range += ", a multiple of " + std::to_string(s.multiple_of);
    return range;
}

std::string known() {
    std::string names;
    for (const Setting &s : kSettings)
        names += (names.empty() ? "" : ", ") + std::string(s.name);
    return names;
}

} // namespace

const std::vector<Setting> &settings() {
    return kSettings;
}

// Names match exactly, case included. The pointer leads into the constant table, so it stays valid
// after the call; null means no such name.
const Setting *find_setting(const std::string &name) {
    for (const Setting &s : kSettings)
        if (name == s.name)
            return &s;
    return nullptr;
}

SetRequest parse_set_words(const std::vector<std::string> &words) {
    SetRequest request;
    std::size_t at = 0;
    // The axis is optional, so the first word is tried as a name first and as a number second. A
    // word that is neither stays unconsumed, and the loop below reports it as an unknown setting.
    if (at < words.size() && !words[at].empty() && !find_setting(words[at])) {
        // The wide upper limit lets a number such as 9 through to the check below, which can then
        // say which axes exist.
        std::optional<std::int64_t> axis = parse_integer(words[at], 0, kInt32Max);
        if (axis) {
            if (*axis >= kAxes)
                throw ToolError("axis " + words[at] + ": the axes are 0 to " + std::to_string(kAxes - 1));
            request.axis = int(*axis);
            ++at;
        }
    }
    // Reached with no words at all, or with an axis and nothing after it.
    if (at == words.size())
        throw ToolError("no setting given (known: " + known() + ")");
    while (at < words.size()) {
        const std::string &name = words[at++];
        const Setting *setting = find_setting(name);
        if (!setting)
            throw ToolError("unknown setting '" + name + "' (known: " + known() + ")");
        // request.axis is still -1 when no axis was given; only module-wide settings can do
        // without one.
        if (!setting->module_wide && request.axis < 0)
            throw ToolError(name + " is set per axis: give the axis first (mivoctl set AXIS " + name +
                            " ...)");
        Assignment assignment{setting, {}};
        for (unsigned k = 0; k < setting->values; ++k) {
            // A setting's name in place of a value ends the list early: "gains 2048 0 max-integral
            // 5" reports that gains takes 4 values, 2 given. A surplus value is instead read as
            // the next name and refused there.
            if (at == words.size() || find_setting(words[at]))
                throw ToolError(name + " takes " + std::to_string(setting->values) + " value" +
                                (setting->values > 1 ? "s" : "") + ", " + std::to_string(k) + " given");
            const std::string &word = words[at++];
            std::optional<std::int64_t> value = parse_integer(word, setting->min, setting->max);
            if (!value || *value % setting->multiple_of != 0)
                throw ToolError(name + ": bad value '" + word + "' (" + range(*setting) + ")");
            assignment.values.push_back(*value);
        }
        // Repeated settings are all kept, in the order typed.
        request.assignments.push_back(assignment);
    }
    return request;
}

std::string describe(const Assignment &assignment) {
    std::string text = assignment.setting->name;
    for (std::size_t k = 0; k < assignment.values.size(); ++k) {
        // With several values the first gets " P " before it and the later ones ", I " and so on;
        // a single value gets just a space.
        text += assignment.values.size() > 1 ? std::string(k ? ", " : " ") + kGainNames[k] + " " : " ";
        text += std::to_string(assignment.values[k]);
    }
    return text;
}

std::string settings_help() {
    std::string text = "settings (per axis unless marked all; several may follow one another):\n";
    for (const Setting &s : kSettings) {
        std::string head = "  " + std::string(s.name) + (s.module_wide ? " (all)" : "");
        // Pads the name to 26 columns so that the help texts line up, but keeps at least one space
        // after a longer name.
        head.resize(std::max<std::size_t>(head.size() + 1, 26), ' ');
        text += head + s.help + "; " + range(s) + "\n";
    }
    text += "The module keeps these values after the tool exits and has no getter for them.\n"
            "Settings marked all act on every axis and go through the axis given, or the first one free.\n"
            "Example: mivoctl set 2 gains 2048 0 16384 0 max-integral 1000\n";
    return text;
}

} // namespace mivo::ctl
