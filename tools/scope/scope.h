// mivo-scope's command line and its two ways to run: against the device files
// of the board (the C library's calls, the engine in a thread of its own) and,
// in the host build, against the simulated board (--sim: the engine in a
// simulated process, the simulation paced to the wall clock).
#pragma once

#include "engine.h"
#include "server.h"

#include <atomic>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace mivo::scope {

struct SimOptions {
    bool enabled = false;
    std::string bit_file, module_dir;
    std::vector<std::string> motors; // --motor AXIS:NAME=VALUE,...
    std::uint64_t seed = 1;
    double noise_lsb = 1.0;
    double speed = 1.0;    // virtual seconds per second of the wall clock; 0: as fast as the host goes
    double duration_s = 0; // of virtual time; 0: until stopped
};

struct Options {
    ServerOptions server;
    EngineOptions engine;
    bool gains_dir_given = false; // --gains-dir; else the board's, or with --sim one of its own
    SimOptions sim;
};

// 0: run; 1: help printed (exit 0); 2: a bad option, told on err.
int parse_options(int argc, char **argv, Options &options, std::ostream &out, std::ostream &err);

// Set by SIGINT and SIGTERM.
extern std::atomic<bool> g_stop;

// Serves the engine while control(engine) runs the axes; prints the address
// (and the token) to out once the server listens.
int serve(Options &options, std::ostream &out, std::ostream &err,
          const std::function<int(Engine &)> &control);

// The simulated board (the host build, MIVO_SCOPE_SIM).
int run_sim(Options &options, std::ostream &out, std::ostream &err);

} // namespace mivo::scope
