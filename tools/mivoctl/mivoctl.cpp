#include "mivoctl.h"

#include "commands.h"
#include "options.h"
#include "tool_error.h"

namespace mivo::ctl {

namespace {

int Execute(const Options &options, SystemCalls &calls, Environment &env, std::ostream &out,
            std::ostream &err) {
    switch (options.command) {
    case Command::Status:
        return Status(options, calls, out, err);
    case Command::Set:
        return Set(options, calls, out);
    case Command::PositionGet:
        return PositionGet(options, calls, out);
    case Command::PositionSet:
        return PositionSet(options, calls, out);
    case Command::Stop:
        return Stop(options, calls, out);
    case Command::Flush:
        return Flush(options, calls, out);
    case Command::Hold:
        return Hold(options, calls, env, out);
    case Command::Pwm:
        return Pwm(options, calls, env, out);
    case Command::Watch:
        return Watch(options, calls, env, out);
    case Command::Move:
        return Move(options, calls, env, out);
    case Command::Tune:
        return Tune(options, calls, env, out);
    case Command::Step:
        return Step(options, calls, env, out);
    }
    throw ToolError("no such subcommand");
}

} // namespace

int Run(const std::vector<std::string> &args, SystemCalls &calls, Environment &env, std::ostream &out,
        std::ostream &err) {
    Options options;
    switch (ParseOptions(args, options, out, err)) {
    case Parsed::Done:
        return 0;
    case Parsed::Error:
        return 1;
    case Parsed::Continue:
        break;
    }
    const std::string who = "mivoctl " + options.name + ": ";
    int status = 1;
    try {
        status = Execute(options, calls, env, out, err);
    } catch (const AxisError &e) {
        // The call names the device file and the command; the errno's text follows.
        err << who << e.call() << ": " << e.code().message() << '\n';
    } catch (const ToolError &e) {
        err << who << e.what() << '\n';
    } catch (const std::exception &e) {
        err << who << e.what() << '\n';
    }
    out.flush();
    return status;
}

} // namespace mivo::ctl
