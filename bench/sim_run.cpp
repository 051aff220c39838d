// The main job once, for profiles: boot, four DC motors, both modules and the
// built-in program streaming on all four axes for the given seconds of
// set-points. Prints the servo periods, the interrupt handler's runs since the
// kernel started, and the host time of the streaming part, or of the part from
// the set-point at from seconds on (the default moves run from 0.2 s to 2.2 s,
// then every axis holds).
//
// Usage: sim_run [seconds [from]]   (default 2 0)
// Under callgrind, --toggle-collect=mivo_interrupt_callback collects only the
// servo path; scripts/bench.sh divides by the handler runs printed here.
#include "host_board.h"
#include "program.h"
#include "trajectory.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>

int main(int argc, char **argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    const double from = argc > 2 ? std::atof(argv[2]) : 0.0;
    if (!(seconds > 0) || !(from >= 0 && from < seconds)) {
        std::fprintf(stderr, "usage: sim_run [seconds [from]]\n");
        return 2;
    }
    mivo::bringup::HostBoardOptions options;
    options.record_motors = true; // as the main job's board
    for (auto &m : options.motors)
        m.bemf_noise_lsb = m.current_noise_lsb = 1.0;
    mivo::bringup::HostBoard board(options);
    if (board.configure(MIVO_SAMPLE_BIT) != 0 || board.load_modules() != 0) {
        std::fprintf(stderr, "sim_run: bring-up failed\n");
        return 1;
    }
    mivo::runner::Trajectory trajectory = mivo::runner::default_trajectory(1000.0, seconds);
    std::uint64_t before = board.edges();
    std::ostringstream err;
    auto start = std::chrono::steady_clock::now();
    mivo::runner::ProgramOptions program;
    const auto first = std::size_t(from * 1000.0);
    bool started = first == 0;
    program.progress = [&](std::size_t done, std::size_t) {
        if (!started && done >= first) {
            started = true;
            before = board.edges();
            start = std::chrono::steady_clock::now();
        }
    };
    int status = board.run(
        [&](mivo::SystemCalls &calls) {
            mivo::runner::run_trajectory(calls, trajectory, program);
            return 0;
        },
        err);
    double host = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::uint64_t periods = board.edges() - before;
    std::printf("periods %llu\nhandler_runs %llu\nhost_seconds %.6f\nperiods_per_second %.0f\n",
                (unsigned long long)periods, (unsigned long long)board.system().kernel.interrupts_taken(),
                host, double(periods) / host);
    if (status != 0)
        std::fprintf(stderr, "%s", err.str().c_str());
    return status;
}
