// The command line of mivoctl: one record with its defaults, filled by
// parse_options, which prints help and parse errors itself.
#pragma once

#include "units.h"

#include "mivo/tuning.hpp"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace mivo::ctl {

enum class Command {
    Status,
    Set,
    PositionGet,
    PositionSet,
    Stop,
    Flush,
    Hold,
    Pwm,
    Watch,
    Move,
    Tune,
    Step,
    GainsShow,
    GainsSave,
    GainsLoad
};

struct Options {
    Command command = Command::Status;
    std::string name;               // the subcommand as typed, for messages: "position set"
    std::vector<unsigned> axes;     // the axis or axes the command acts on
    unsigned axis = 0;              // commands of one axis, copied into axes
    std::vector<std::string> words; // set: [AXIS] NAME VALUE...
    std::int32_t counts = 0;        // position set
    std::int32_t drive = 0;         // pwm
    // --gains-dir: where the gains file is (the environment's directory when
    // not given); gains save: the values recorded.
    std::string gains_dir;
    std::vector<std::int32_t> gains_values; // P I D V [MAX-INTEGRAL]

    // Sessions.
    std::optional<Nanoseconds> duration; // --for; none: until interrupted
    unsigned every = 0;                  // a row every N servo periods; 0: no rows
    bool csv = false;

    // move
    std::optional<std::int32_t> to;
    std::string file;
    double speed = 1000;  // counts per second
    double accel = 10000; // counts per second squared
    Nanoseconds lead = 0; // --lead: set-points streamed this far ahead of the trajectory
    // --accel-lead: and pre-shaped by its square times the trajectory's acceleration
    Nanoseconds accel_lead = 0;

    // tune and step
    std::int32_t max_pwm = 255;
    std::int32_t max_travel = 1000;
    std::int32_t check_step = 500;    // tune: the checking step, at most half the travel
    std::optional<LoopGains> restore; // tune --gains: the gains in force, put back
    bool apply = false;
    double band = 10; // step: counts, for the settling time
};

// Rows that watch prints when --every is not given (others print none).
constexpr unsigned kWatchEvery = 100;

enum class Parsed { Continue, Done, Error };

// Done: help was printed (exit 0). Error: the message was printed to err (exit 1).
Parsed parse_options(const std::vector<std::string> &args, Options &options, std::ostream &out,
                     std::ostream &err);

} // namespace mivo::ctl
