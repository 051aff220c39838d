// mivo-sim-shell [options] [COMMAND...]: boots the simulated board and runs the
// command lines given as arguments, or else those read from standard input.
#include "sim_shell.h"

#include "motor_settings.h"
#include "system/data_files.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <string>

// CLI11 only collects the options; the text ones are converted and checked afterwards, and nothing
// is booted until they have all passed. Any failure on the way returns 1.
int main(int argc, char **argv) {
    using namespace mivo::ctl;
    host::ShellOptions options;
    std::vector<std::string> commands;
    std::string timeout;

    CLI::App app("Boot the simulated board (FPGA configured, both modules loaded, a DC motor on every axis)\n"
                 "and run mivoctl and mivo-bitinfo command lines on it in order, each in a simulated\n"
                 "process: from the arguments (one command line each) or from standard input (one a line).\n"
                 "Shell words: sleep DURATION, rm PATH, kill [-SIG] %N, wait [%N], dmesg; '&' runs a tool\n"
                 "in the background. Each command's output is followed by \"[exit N]\".",
                 "mivo-sim-shell");
    app.add_option("commands", commands, "Command lines to run")->type_name("COMMAND");
    app.add_option("--bit", options.bit_file,
                   "Configure the FPGA with config from this bit file "
                   "(default: configure it directly)")
        ->type_name("FILE");
    // CLI11 keeps a reference to this string, as it does for the other option variables, so it has
    // to live until parse() is done.
    std::string fpga_part;
    app.add_option("--fpga", fpga_part,
                   "The board's FPGA, any part of the XC3S generation (default: the sample's, XC3S100E)")
        ->type_name("PART");
    app.add_option("--timeout", timeout,
                   "Virtual time after which a foreground command gets SIGINT (default 60s)")
        ->type_name("DURATION");
    std::string module_dir;
    app.add_option("--module-dir", module_dir,
                   "Directory of mivointerrupt.ko.so and mivomotor.ko.so (default: beside the program, "
                   "or MIVO_MODULE_DIR)")
        ->type_name("DIR");
    app.add_flag("--log", options.log, "Print the kernel log to standard error as it comes");
    app.add_option("--gains-dir", options.gains_dir,
                   "The board's directory of the gains file, kept after the run (default: one of the "
                   "shell's own, removed at its end)")
        ->type_name("DIR");
    std::vector<std::string> motors;
    app.add_option("--motor", motors,
                   "The DC motor of an axis, AXIS:NAME=VALUE,...: inertia and friction as factors of the "
                   "default motor's, load in N m on the output shaft, supply in V (repeatable)")
        ->type_name("AXIS:SETTINGS");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // A request for help also arrives as a ParseError, with exit code 0. CLI11's other codes
        // are folded to 1.
        return app.exit(e) == 0 ? 0 : 1;
    }
    if (!fpga_part.empty()) {
        try {
            options.fpga_idcode = mivo::fpga::DeviceNamed(fpga_part).idcode;
        } catch (const std::invalid_argument &e) {
            std::cerr << "mivo-sim-shell: --fpga: " << e.what() << '\n';
            return 1;
        }
    }
    for (const std::string &text : motors) {
        // Settings start afresh for each --motor, and the assignment below replaces the axis's
        // whole entry. Two --motor options for axis 1 therefore do not add up: the later one
        // counts alone.
        mivo::bringup::MotorSettings settings;
        try {
            unsigned axis = mivo::bringup::parse_axis_motor_settings(text, settings);
            options.motors[axis] = mivo::bringup::apply(settings);
        } catch (const std::invalid_argument &e) {
            std::cerr << "mivo-sim-shell: --motor: " << e.what() << '\n';
            return 1;
        }
    }
    if (!timeout.empty()) {
        // Without --timeout the default in ShellOptions stays in force.
        std::optional<Nanoseconds> t = parse_duration(timeout);
        if (!t) {
            std::cerr << "mivo-sim-shell: --timeout: bad duration '" << timeout << "'\n";
            return 1;
        }
        options.timeout = *t;
    }

    try {
        // The directory must be set before the lookup below. The lookup's result is dropped: the
        // call is there so that an exception from it ends the program with a message before the
        // shell is built.
        if (!module_dir.empty())
            sim::set_module_dir(module_dir);
        sim::module_dir();
    } catch (const std::exception &e) {
        std::cerr << "mivo-sim-shell: " << e.what() << '\n';
        return 1;
    }

    host::SimShell shell(options, std::cout, std::cerr);
    if (!shell.boot())
        return 1;
    // Command lines given as arguments win, and standard input is then not read at all.
    if (!commands.empty()) {
        for (const std::string &line : commands)
            shell.run_line(line);
    } else {
        for (std::string line; std::getline(std::cin, line);)
            shell.run_line(line);
    }
    // This has to come before last_status() is read, because reporting the jobs still open can
    // change it.
    shell.finish();
    // The shell's own status is only 0 or 1: a last line that ended with 127 gives 1.
    return shell.last_status() == 0 ? 0 : 1;
}
