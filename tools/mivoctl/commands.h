// The subcommands of mivoctl. Each returns the exit status and throws
// mivo::AxisError for a failed device call and ToolError for a bad word.
#pragma once

#include "mivoctl.h"
#include "options.h"

#include <ostream>

namespace mivo::ctl {

// Queries and setters: open, act, close.
int status(const Options &options, SystemCalls &calls, std::ostream &out, std::ostream &err);
int set(const Options &options, SystemCalls &calls, std::ostream &out);
int position_get(const Options &options, SystemCalls &calls, std::ostream &out);
int position_set(const Options &options, SystemCalls &calls, std::ostream &out);
int stop(const Options &options, SystemCalls &calls, std::ostream &out);
int flush(const Options &options, SystemCalls &calls, std::ostream &out);

// Sessions: the device files stay open until --for has passed or Ctrl-C.
int hold(const Options &options, SystemCalls &calls, Environment &env, std::ostream &out);
int pwm(const Options &options, SystemCalls &calls, Environment &env, std::ostream &out);
int watch(const Options &options, SystemCalls &calls, Environment &env, std::ostream &out);
int move(const Options &options, SystemCalls &calls, Environment &env, std::ostream &out);

// The control library's tuner and step response, within --max-pwm and
// --max-travel; a bound crossed, Ctrl-C or a failure stops the axis.
int tune(const Options &options, SystemCalls &calls, Environment &env, std::ostream &out);
int step(const Options &options, SystemCalls &calls, Environment &env, std::ostream &out);

// The gains file (options.gains_dir): what it records, a record of gains in
// force, the recorded gains set again.
int gains_show(const Options &options, std::ostream &out);
int gains_save(const Options &options, std::ostream &out);
int gains_load(const Options &options, SystemCalls &calls, std::ostream &out);

} // namespace mivo::ctl
