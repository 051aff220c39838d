// config on the host: configures a freshly made simulated board, whose FPGA
// starts unconfigured, and exits with the run's status.
//
// MIVO_FPGA_KNOBS, a comma-separated list, sets the board up for tests:
//   ready_never_rises, done_already_high, done_never_rises, ready_falls_after=N
//   (the FPGA's configuration logic), devmem_fails (opening /dev/mem is refused).

#include "fpgac.h"
#include "regaccess_host.h"

#include "board/board.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

constexpr char kKnobsVariable[] = "MIVO_FPGA_KNOBS";

struct Knobs {
    bool devmem_fails = false;
};

Knobs ParseKnobs(const char *text) {
    Knobs knobs;
    if (text == nullptr)
        return knobs;
    std::istringstream list(text);
    std::string knob;
    while (std::getline(list, knob, ',')) {
        if (knob.empty())
            continue;
        if (knob == "devmem_fails")
            knobs.devmem_fails = true;
        else
            throw std::invalid_argument(std::string(kKnobsVariable) + ": unknown knob \"" + knob + "\"");
    }
    return knobs;
}

} // namespace

int main(int argc, char **argv) {
    Knobs knobs;
    try {
        knobs = ParseKnobs(std::getenv(kKnobsVariable));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "config: %s\n", e.what());
        return 2;
    }
    sim::BoardOptions options;
    options.fpga_configured = false;
    sim::Board board(options);
    regaccess::host::Session session(board.bus());
    if (knobs.devmem_fails)
        regaccess::host::FailOpen(EACCES);
    return ConfigMain(argc, argv);
}
