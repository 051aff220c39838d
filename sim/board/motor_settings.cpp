/*
 * Turns motor options given as text into settings, and settings into DC motor parameters. The axis
 * parser splits off the axis digit and passes the rest to the list parser, which checks and stores
 * one word at a time; apply then scales the default motor by the result. No state is kept between
 * calls.
 */
#include "motor_settings.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace sim {

namespace {

constexpr double kMaxLoad_nm = 10.0;

// strtod leaves end at the first character it could not use, so trailing text such as "2x" is
// refused. Empty text needs its own test because end then already points at the terminator.
// isfinite refuses "inf", "nan" and overflows such as 1e999.
double number(const std::string &name, const std::string &value) {
    char *end = nullptr;
    double v = std::strtod(value.c_str(), &end);
    if (value.empty() || *end != '\0' || !std::isfinite(v))
        throw std::invalid_argument(name + "=" + value + ": not a number");
    return v;
}

} // namespace

DcMotorParams apply(const MotorSettings &settings, const DcMotorParams &base) {
    DcMotorParams p = base;
    const DcMotorParams defaults;
    // The factors scale the default motor, not base, so applying settings to an already scaled
    // base does not compound: inertia=2 gives twice the default each time.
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
    // Bit i is set once names[i] has been given: "load=1,inertia=2" takes it from 0 to 4 to 5.
    unsigned seen = 0;
    const char *const names[] = {"inertia", "friction", "load", "supply"};
    // A trailing comma yields no further word, but an empty word between two commas does, and it
    // fails for want of '='. Words are stored as they are read, so a throw leaves the earlier ones
    // in settings.
    while (std::getline(in, word, ',')) {
        std::size_t eq = word.find('=');
        if (eq == std::string::npos)
            throw std::invalid_argument("'" + word + "' is not NAME=VALUE (inertia, friction, load, supply)");
        std::string name = word.substr(0, eq), value = word.substr(eq + 1);
        unsigned index = 0;
        while (index < 4 && name != names[index])
            ++index;
        if (index == 4)
            throw std::invalid_argument("'" + name +
                                        "' is no motor parameter (inertia, friction, load, supply)");
        if (seen & (1u << index))
            throw std::invalid_argument(name + " is given twice");
        seen |= 1u << index;
        double v = number(name, value);
        switch (index) {
        case 0:
            if (!(v > 0))
                throw std::invalid_argument(word + ": the inertia factor must be above 0");
            settings.inertia = v;
            break;
        case 1:
            if (v < 0)
                throw std::invalid_argument(word + ": the friction factor must not be below 0");
            settings.friction = v;
            break;
        case 2:
            if (std::fabs(v) > kMaxLoad_nm)
                throw std::invalid_argument(word + ": the load must be within -10 to 10 N m");
            settings.load_nm = v;
            break;
        default:
            if (!(v > 0))
                throw std::invalid_argument(word + ": the supply must be above 0 V");
            settings.supply_v = v;
            break;
        }
    }
    // Every word either throws or sets a bit, so only empty text gets here with none set.
    if (seen == 0)
        throw std::invalid_argument("no motor parameter in '" + text + "'");
}

unsigned parse_axis_motor_settings(const std::string &text, MotorSettings &settings) {
    std::size_t colon = text.find(':');
    const std::string axis = text.substr(0, colon);
    // The size test must come before axis[0] is judged, and the colon test guards the colon + 1
    // below.
    if (colon == std::string::npos || axis.size() != 1 || axis[0] < '0' || axis[0] >= char('0' + kMotorAxes))
        throw std::invalid_argument("'" + text + "' is not AXIS:NAME=VALUE,... with AXIS 0 to 3");
    // Starting from the defaults keeps the caller's old values out: "2:load=0.03" returns 2 with
    // both factors at 1.
    settings = MotorSettings{};
    parse_motor_settings(text.substr(colon + 1), settings);
    return unsigned(axis[0] - '0');
}

std::string describe(const MotorSettings &settings) {
    // %g writes at most 13 characters here, so four values and 32 fixed characters fit.
    char text[128];
    std::snprintf(text, sizeof text, "inertia=%g friction=%g load=%g supply=%g", settings.inertia,
                  settings.friction, settings.load_nm, settings.supply_v);
    return text;
}

} // namespace sim
