// A DC motor other than the default, as people give it on a command line:
// "inertia=2,friction=0.5,load=0.03,supply=10" -- the inertia (rotor and load)
// and the friction (viscous and Coulomb) as factors of the default motor's,
// the load torque on the output shaft in N m, the supply in V.
#pragma once

#include "board/dc_motor.h"

#include <cstdint>
#include <string>

namespace mivo::bringup {

struct MotorSettings {
    double inertia = 1.0;  // factor of the default rotor and load inertia
    double friction = 1.0; // factor of the default viscous and Coulomb friction
    double load_nm = 0.0;  // N m on the output shaft, positive in the positive direction
    double supply_v = sim::DcMotorParams{}.supply_voltage;
    bool operator==(const MotorSettings &) const = default;
};

// The default parameters with the settings applied (noise, seed and the rest kept
// from base).
sim::DcMotorParams apply(const MotorSettings &settings, const sim::DcMotorParams &base = {});

// What each setting may be: a motor that one could build and drive from the
// board (beyond these the model's arithmetic leaves the numbers, e.g. a supply
// of 1e308 V with an inertia of 1e-308).
struct MotorSettingRange {
    const char *name;
    double MotorSettings::*field;
    double least, most;
    const char *what; // "the inertia factor"
    const char *unit; // " V", or "" for a factor
};
inline constexpr MotorSettingRange kMotorSettingRanges[] = {
    {"inertia", &MotorSettings::inertia, 0.01, 100, "the inertia factor", ""},
    {"friction", &MotorSettings::friction, 0, 100, "the friction factor", ""},
    {"load", &MotorSettings::load_nm, -10, 10, "the load", " N m"},
    {"supply", &MotorSettings::supply_v, 1, 48, "the supply", " V"},
};

// "NAME=VALUE[,NAME=VALUE]..." with the names inertia, friction, load and
// supply, each at most once, onto settings. Throws std::invalid_argument naming the
// word at fault: an unknown name, a value that is not a number or is outside
// its range ("supply=100: the supply must be within 1 to 48 V").
void parse_motor_settings(const std::string &text, MotorSettings &settings);

// "AXIS:NAME=VALUE[,NAME=VALUE]..." (axis 0 to 3), as --motor takes it: the
// axis, and settings filled from the default motor. Throws std::invalid_argument.
unsigned parse_axis_motor_settings(const std::string &text, MotorSettings &settings);

// A motor of the range that a user's axes span, drawn from the seed alone, so
// that the seed names it: inertia 0.2x to 5x and friction 0.3x to 3x, both
// evenly on a log scale, a load of up to 0.08 N m either way, a supply of 6 V
// to 24 V. The same on every host (the generator and its scaling are fixed).
MotorSettings draw_motor_settings(std::uint64_t seed);

// "inertia=1 friction=1 load=0 supply=12", for reports.
std::string describe(const MotorSettings &settings);

} // namespace mivo::bringup
