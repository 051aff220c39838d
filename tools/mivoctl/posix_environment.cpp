/*
 * Reads the monotonic clock and turns SIGINT into a process-wide flag, which sessions poll once
 * catch_interrupt has installed the handler.
 */
#include "posix_environment.h"

#include "mivo/gains_file.hpp"

#include <csignal>
#include <ctime>

namespace mivo::ctl {

namespace {

// Nothing here clears it, so one Ctrl-C ends every later wait too.
volatile std::sig_atomic_t g_interrupted = 0;

void on_interrupt(int) {
    g_interrupted = 1;
}

} // namespace

Nanoseconds PosixEnvironment::now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    // Seconds are converted before multiplying: 2 s and 5 ns give 2000000005.
    return Nanoseconds(t.tv_sec) * kSecond + t.tv_nsec;
}

void PosixEnvironment::catch_interrupt() {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
}

bool PosixEnvironment::interrupted() {
    return g_interrupted != 0;
}

std::string PosixEnvironment::gains_directory() {
    return kGainsDirectory;
}

} // namespace mivo::ctl
