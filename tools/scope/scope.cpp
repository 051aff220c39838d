/*
 * Turns the command line into one Options value, then runs an engine with an HTTP server around it
 * until the caller's control function returns. The parsed options feed both: the history length
 * sizes the engine's ring, and a listen address beyond loopback gives the server a token.
 * parse_options has to come first, since serve takes the address, port and token as it finds them.
 * The signal handler does no more at first than set g_stop, which the control function has to
 * poll.
 */
#include "scope.h"

#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <unistd.h>

namespace mivo::scope {

std::atomic<bool> g_stop{false};

// CLI11 writes straight into the fields of options through the references bound below, so a field
// whose option is absent keeps the default it had on entry.
int parse_options(int argc, char **argv, Options &options, std::ostream &out, std::ostream &err) {
    CLI::App app{"A browser scope and control panel for the four axes: serves one page that shows every "
                 "axis live (set-point, position, following error, drive, current), triggers captures, "
                 "and jogs, steps, moves, holds, tunes and stops the axes.",
                 "mivo-scope"};
    ServerOptions &s = options.server;
    std::string listen;
    app.add_option("--listen", listen,
                   "listen on this address instead of 127.0.0.1; then every request needs the token "
                   "printed at start");
    app.add_option("--port", s.port, "TCP port, 0 for any free one")
        ->check(CLI::Range(0, 65535))
        ->capture_default_str();
    // Held in seconds and turned into frames after the parse: the default 20 gives 20 * 1000 =
    // 20000 frames, for the ring and the capture limit alike.
    double history_s = 20;
    app.add_option("--history", history_s, "seconds of frames kept for the pages, and the longest capture")
        ->check(CLI::Range(1.0, 600.0))
        ->capture_default_str();
    app.add_option("--gains-dir", options.engine.gains_dir,
                   "the directory of the gains file (default: /var/lib/mivo; with --sim one of its own, "
                   "removed at the end)");
    app.add_flag("--finish-moves", options.engine.finish_moves,
                 "a move in progress when the controlling page goes runs to its end (then the axes stop)");
    app.add_option("--current-scale", options.engine.current_lsb_per_amp,
                   "the current converter's LSB per ampere, for the capture's current_a")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
#ifdef MIVO_SCOPE_SIM
    SimOptions &sim = options.sim;
    app.add_flag("--sim", sim.enabled, "run against the simulated board, paced to the wall clock");
    app.add_option("--bit", sim.bit_file, "--sim: the FPGA bit file for config (default: the sample)")
        ->check(CLI::ExistingFile);
    app.add_option("--module-dir", sim.module_dir, "--sim: the directory of the modules")
        ->check(CLI::ExistingDirectory);
    app.add_option("--motor", sim.motors,
                   "--sim: AXIS:NAME=VALUE,... the DC motor of an axis, as mivo-run takes it (repeatable)");
    app.add_option("--seed", sim.seed, "--sim: seed of the converters' noise")->capture_default_str();
    app.add_option("--noise", sim.noise_lsb, "--sim: rms noise per converter sample, LSB")
        ->check(CLI::Range(0.0, 1000.0))
        ->capture_default_str();
    app.add_option("--speed", sim.speed,
                   "--sim: simulated seconds per second of the wall clock (0: as fast as the host goes)")
        ->check(CLI::Range(0.0, 1000.0))
        ->capture_default_str();
    app.add_option("--duration", sim.duration_s, "--sim: stop after this many simulated seconds (0: never)")
        ->check(CLI::Range(0.0, 1e7));
#endif
    // CallForHelp derives from ParseError, so its handler stands first; the other way round --help
    // would be reported as an error with status 2.
    try {
        app.parse(argc, argv);
        options.gains_dir_given = app.count("--gains-dir") > 0;
    } catch (const CLI::CallForHelp &) {
        out << app.help();
        return 1;
    } catch (const CLI::ParseError &e) {
        err << "mivo-scope: " << e.what() << '\n';
        return 2;
    }
    // At the servo's 1 kHz; a faster servo keeps a shorter time.
    options.engine.ring_frames = options.engine.max_capture = std::size_t(history_s * 1000);
    if (!listen.empty()) {
        s.address = listen;
        if (!is_loopback(listen))
            s.token = make_token();
    }
    return 0;
}

namespace {

// The first SIGINT or SIGTERM stops the axes and ends the program after the
// batch in progress; a second one ends it at once (where no servo period
// comes to end the batch's read): the kernel then closes the device files,
// and the module's release stops the axes.
void on_signal(int) {
    // exchange sets the flag and tells in the same step whether it was already set. _exit runs no
    // destructors or exit handlers, which have no place in a signal handler.
    if (g_stop.exchange(true))
        _exit(130);
}

// The program's peak resident memory (VmHWM), in KiB; 0 where unknown.
long peak_memory_kib() {
    std::ifstream status("/proc/self/status");
    std::string word;
    while (status >> word)
        if (word == "VmHWM:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
    return 0;
}

} // namespace

int serve(Options &options, std::ostream &out, std::ostream &err,
          const std::function<int(Engine &)> &control) {
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    // Without this, writing to a page that has closed its connection would kill the process; now
    // the write fails with an error instead.
    std::signal(SIGPIPE, SIG_IGN);
    // The engine is built before the server that refers to it, and so is destroyed after it.
    Engine engine(options.engine);
    Server server(engine, options.server);
    // A failed bind returns before control is called, so the axes are not run without a server.
    if (!server.start()) {
        err << "mivo-scope: cannot listen on " << options.server.address << " port " << options.server.port
            << '\n';
        return 1;
    }
    std::string host = options.server.address.find(':') != std::string::npos
                           ? "[" + options.server.address + "]"
                           : options.server.address;
    // The server is asked for the port, because with --port 0 the system picks it during the bind.
    out << "mivo-scope: http://" << host << ":" << server.port() << "/";
    if (!options.server.token.empty())
        out << "?token=" << options.server.token << "\nmivo-scope: token " << options.server.token
            << " (every request needs it)";
    out << std::endl;
    // Blocks for the whole run; the server stops only afterwards, so pages can still follow the
    // axes while they wind down.
    int status = control(engine);
    server.stop();
    out << "mivo-scope: stopped; peak memory " << peak_memory_kib() << " KiB" << std::endl;
    return status;
}

} // namespace mivo::scope
