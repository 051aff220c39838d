// The setters that `mivoctl set` reaches by name. The motor module has no
// getter for any of them and keeps their values after the device file closes,
// so a value set here stays until it is set again or the module is reloaded.
#pragma once

#include "mivo/axis.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace mivo::ctl {

struct Setting {
    const char *name;
    bool module_wide; // one value for all four axes, set through any axis's file
    unsigned values;  // how many numbers follow the name
    std::int64_t min, max;
    unsigned multiple_of; // 1, or the step the value must be a multiple of
    const char *help;
    void (*apply)(Axis &axis, const std::vector<std::int64_t> &values);
};

const std::vector<Setting> &settings();
const Setting *find_setting(const std::string &name);

// One setting with its checked values.
struct Assignment {
    const Setting *setting;
    std::vector<std::int64_t> values;
};

struct SetRequest {
    int axis = -1; // -1: none given
    std::vector<Assignment> assignments;
};

// Parses "[AXIS] NAME VALUE... [NAME VALUE...]..." and checks every value, so
// that a bad word changes nothing. Throws ToolError.
SetRequest parse_set_words(const std::vector<std::string> &words);

// "gains P 2048, I 0, D 16384, V 0" or "max-error 100".
std::string describe(const Assignment &assignment);

// The help text listing every name with its range.
std::string settings_help();

} // namespace mivo::ctl
