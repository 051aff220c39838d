// The subcommands of mivoctl. Each returns the exit status and throws
// mivo::AxisError for a failed device call and ToolError for a bad word.
#pragma once

#include "mivoctl.h"
#include "options.h"

#include <ostream>

namespace mivo::ctl {

// Queries and setters: open, act, close.
int Status(const Options &options, SystemCalls &calls, std::ostream &out, std::ostream &err);
int Set(const Options &options, SystemCalls &calls, std::ostream &out);
int PositionGet(const Options &options, SystemCalls &calls, std::ostream &out);
int PositionSet(const Options &options, SystemCalls &calls, std::ostream &out);
int Stop(const Options &options, SystemCalls &calls, std::ostream &out);
int Flush(const Options &options, SystemCalls &calls, std::ostream &out);

// Sessions: the device files stay open until --for has passed or Ctrl-C.
int Hold(const Options &options, SystemCalls &calls, Environment &env, std::ostream &out);
int Pwm(const Options &options, SystemCalls &calls, Environment &env, std::ostream &out);
int Watch(const Options &options, SystemCalls &calls, Environment &env, std::ostream &out);
int Move(const Options &options, SystemCalls &calls, Environment &env, std::ostream &out);

// The control library's tuner and step response, within --max-pwm and
// --max-travel; a bound crossed, Ctrl-C or a failure stops the axis.
int Tune(const Options &options, SystemCalls &calls, Environment &env, std::ostream &out);
int Step(const Options &options, SystemCalls &calls, Environment &env, std::ostream &out);

} // namespace mivo::ctl
