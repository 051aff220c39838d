// mivoctl, the axis tool: query the axes, set the loop's parameters, and run
// short sessions (hold, drive, watch, move) on the motor device files.
//
// All of it is run(): the device files are reached through the control
// library's SystemCalls and the clock and Ctrl-C through an Environment, so the
// board's build (the C library) and the host's (a simulated process on the
// simulated board) share every line of the tool.
#pragma once

#include "mivo/axis.hpp"
#include "units.h"

#include <ostream>
#include <string>
#include <vector>

namespace mivo::ctl {

class Environment {
  public:
    virtual ~Environment() = default;
    // A monotonic clock.
    virtual Nanoseconds now() = 0;
    // From here on SIGINT ends the session instead of the program:
    // interrupted() turns true, and a system call blocked at that moment
    // returns EINTR.
    virtual void catch_interrupt() = 0;
    virtual bool interrupted() = 0;
    // Where the gains file lives unless --gains-dir says otherwise: the
    // board's kGainsDirectory, a board's own directory on the host.
    virtual std::string gains_directory() = 0;
};

// args[0] is the program's name. Output goes to out, errors to err; the result
// is the exit status, 0 or 1.
int run(const std::vector<std::string> &args, SystemCalls &calls, Environment &env, std::ostream &out,
        std::ostream &err);

} // namespace mivo::ctl
