/*
 * Turns motor settings given as text into a MotorSettings, and such settings into the simulated
 * motor's parameters. Parsing is driven by kMotorSettingRanges, where one row supplies the
 * accepted name, the field to write and the limits, so a new row is parsed without further code
 * here. The per-axis form takes off its prefix and leaves the rest to the plain parser. Limits are
 * checked only while parsing; settings built in another way are applied and printed as they are.
 */
#include "motor_settings.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>

namespace mivo::bringup {

namespace {

double number(const std::string &name, const std::string &value) {
    char *end = nullptr;
    double v = std::strtod(value.c_str(), &end);
    // For an empty string strtod leaves end on the terminator and gives 0, hence the test of its
    // own. *end catches trailing text such as "2x", and isfinite refuses "inf", "nan" and overflow
    // such as "1e999".
    if (value.empty() || *end != '\0' || !std::isfinite(v))
        throw std::invalid_argument(name + "=" + value + ": not a number");
    return v;
}

} // namespace

sim::DcMotorParams apply(const MotorSettings &settings, const sim::DcMotorParams &base) {
    sim::DcMotorParams p = base;
    const sim::DcMotorParams defaults;
    // The factors scale the defaults, not base, so applying settings twice does not compound them,
    // and an inertia or friction changed in base is replaced.
    p.rotor_inertia = defaults.rotor_inertia * settings.inertia;
    p.load_inertia = defaults.load_inertia * settings.inertia;
    p.viscous_friction = defaults.viscous_friction * settings.friction;
    p.coulomb_friction = defaults.coulomb_friction * settings.friction;
    p.load_torque = settings.load_nm;
    p.supply_voltage = settings.supply_v;
    return p;
}

void parse_motor_settings(const std::string &text, MotorSettings &settings) {
    std::istringstream in(text);
    std::string word;
    // One bit for each row of the table, set once its name has been given.
    unsigned seen = 0;
    while (std::getline(in, word, ',')) {
        std::size_t eq = word.find('=');
        if (eq == std::string::npos)
            throw std::invalid_argument("'" + word + "' is not NAME=VALUE (inertia, friction, load, supply)");
        std::string name = word.substr(0, eq), value = word.substr(eq + 1);
        unsigned index = 0;
        while (index < std::size(kMotorSettingRanges) && name != kMotorSettingRanges[index].name)
            ++index;
        if (index == std::size(kMotorSettingRanges))
            throw std::invalid_argument("'" + name +
                                        "' is no motor parameter (inertia, friction, load, supply)");
        if (seen & (1u << index))
            throw std::invalid_argument(name + " is given twice");
        seen |= 1u << index;
        const MotorSettingRange &range = kMotorSettingRanges[index];
        double v = number(name, value);
        if (!(v >= range.least && v <= range.most)) {
            char limits[64];
            std::snprintf(limits, sizeof limits, "%g to %g%s", range.least, range.most, range.unit);
            throw std::invalid_argument(word + ": " + range.what + " must be within " + limits);
        }
        settings.*range.field = v;
    }
    // Empty text yields no word and ends here. A lone "," yields an empty word, refused above for
    // its missing '='; a comma after the last setting yields no further word and passes.
    if (seen == 0)
        throw std::invalid_argument("no motor parameter in '" + text + "'");
}

unsigned parse_axis_motor_settings(const std::string &text, MotorSettings &settings) {
    std::size_t colon = text.find(':');
    const std::string axis = text.substr(0, colon);
    if (colon == std::string::npos || axis.size() != 1 || axis[0] < '0' ||
        axis[0] >= char('0' + sim::kMotorAxes))
        throw std::invalid_argument("'" + text + "' is not AXIS:NAME=VALUE,... with AXIS 0 to 3");
    // Settings not named in the text take their defaults, whatever the caller's object held.
    settings = MotorSettings{};
    parse_motor_settings(text.substr(colon + 1), settings);
    return unsigned(axis[0] - '0');
}

std::string describe(const MotorSettings &settings) {
    char text[128];
    std::snprintf(text, sizeof text, "inertia=%g friction=%g load=%g supply=%g", settings.inertia,
                  settings.friction, settings.load_nm, settings.supply_v);
    return text;
}

MotorSettings draw_motor_settings(std::uint64_t seed) {
    std::mt19937_64 random(seed);
    // 53 bits of the next number as a fraction in [0, 1).
    auto unit = [&random] { return double(random() >> 11) * 0x1.0p-53; };
    MotorSettings s;
    // The power makes the scale logarithmic: a draw of 0 gives 0.2, 0.5 gives 0.2 * 5 = 1, and
    // near 1 it nears 5. The order of the four draws is part of what a seed means; swapping two
    // changes every seeded motor.
    s.inertia = 0.2 * std::pow(25.0, unit());
    s.friction = 0.3 * std::pow(10.0, unit());
    s.load_nm = 0.08 * (2 * unit() - 1);
    s.supply_v = 6 + 18 * unit();
    return s;
}

} // namespace mivo::bringup
