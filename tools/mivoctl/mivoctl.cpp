/*
 * Runs one mivoctl command from arguments to exit status. run() parses the arguments, fills in the
 * gains directory and hands the options to execute(), which calls the handler for the command.
 * Handlers report failure by throwing, and run() turns the exceptions into a line on err that
 * starts with the command's name.
 */
#include "mivoctl.h"

#include "commands.h"
#include "options.h"
#include "tool_error.h"

namespace mivo::ctl {

namespace {

int execute(const Options &options, SystemCalls &calls, Environment &env, std::ostream &out,
            std::ostream &err) {
    switch (options.command) {
    case Command::Status:
        return status(options, calls, out, err);
    case Command::Set:
        return set(options, calls, out);
    case Command::PositionGet:
        return position_get(options, calls, out);
    case Command::PositionSet:
        return position_set(options, calls, out);
    case Command::Stop:
        return stop(options, calls, out);
    case Command::Flush:
        return flush(options, calls, out);
    case Command::Hold:
        return hold(options, calls, env, out);
    case Command::Pwm:
        return pwm(options, calls, env, out);
    case Command::Watch:
        return watch(options, calls, env, out);
    case Command::Move:
        return move(options, calls, env, out);
    case Command::Tune:
        return tune(options, calls, env, out);
    case Command::Step:
        return step(options, calls, env, out);
    case Command::GainsShow:
        return gains_show(options, out);
    case Command::GainsSave:
        return gains_save(options, out);
    case Command::GainsLoad:
        return gains_load(options, calls, out);
    }
    // Reached only by a value that has no case above. With no default label, a compiler can warn
    // about a Command that was added but not handled.
    throw ToolError("no such subcommand");
}

} // namespace

int run(const std::vector<std::string> &args, SystemCalls &calls, Environment &env, std::ostream &out,
        std::ostream &err) {
    Options options;
    switch (parse_options(args, options, out, err)) {
    case Parsed::Done:
        return 0;
    case Parsed::Error:
        return 1;
    case Parsed::Continue:
        break;
    }
    // A directory from the command line wins; the environment is asked only when there is none.
    if (options.gains_dir.empty())
        options.gains_dir = env.gains_directory();
    const std::string who = "mivoctl " + options.name + ": ";
    // Stays 1 when execute() throws, since the assignment below then never takes place.
    int status = 1;
    try {
        status = execute(options, calls, env, out, err);
    } catch (const AxisError &e) {
        // The call names the device file and the command; the errno's text follows.
        err << who << e.call() << ": " << e.code().message() << '\n';
    } catch (const ToolError &e) {
        err << who << e.what() << '\n';
    } catch (const std::exception &e) {
        err << who << e.what() << '\n';
    }
    // Flushed after a failure too, so rows printed before the exception are not held back.
    out.flush();
    return status;
}

} // namespace mivo::ctl
