// config on the host: configures a freshly made simulated board, whose FPGA
// starts unconfigured, and exits with the run's status.
//
// MIVO_FPGA_KNOBS, a comma-separated list, sets the board up:
//   fpga=PART (the board's FPGA, by default the sample's XC3S100E), and for
//   tests ready_never_rises, done_already_high, done_never_rises,
//   ready_falls_after=N (N from 1: the FPGA's configuration logic), devmem_fails
//   (opening /dev/mem is refused). An unknown knob or part or a bad count is
//   refused with exit status 2.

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
    sim::FpgaConfigKnobs fpga;
    std::uint32_t fpga_idcode = mivo::fpga::kSampleIdcode;
    bool devmem_fails = false;
};

// A count of bytes from 1 on: the FPGA cannot drop ready after none of them.
std::uint64_t ParseCount(const std::string &knob, const std::string &value) {
    std::size_t used = 0;
    unsigned long long count = 0;
    try {
        count = std::stoull(value, &used, 10);
    } catch (const std::exception &) {
        used = 0;
    }
    if (used == 0 || used != value.size() || value[0] == '-' || count == 0)
        throw std::invalid_argument(std::string(kKnobsVariable) + ": " + knob +
                                    " wants a byte count from 1, not \"" + value + "\"");
    return count;
}

std::uint32_t ParsePart(const std::string &name) {
    try {
        return mivo::fpga::DeviceNamed(name).idcode;
    } catch (const std::invalid_argument &e) {
        throw std::invalid_argument(std::string(kKnobsVariable) + ": fpga: " + e.what());
    }
}

Knobs ParseKnobs(const char *text) {
    Knobs knobs;
    if (text == nullptr)
        return knobs;
    std::istringstream list(text);
    std::string knob;
    while (std::getline(list, knob, ',')) {
        if (knob.empty())
            continue;
        std::string::size_type equals = knob.find('=');
        std::string name = knob.substr(0, equals);
        if (name == "ready_falls_after" && equals != std::string::npos)
            knobs.fpga.ready_falls_after_byte = ParseCount(name, knob.substr(equals + 1));
        else if (name == "fpga" && equals != std::string::npos)
            knobs.fpga_idcode = ParsePart(knob.substr(equals + 1));
        else if (knob == "ready_never_rises")
            knobs.fpga.ready_never_rises = true;
        else if (knob == "done_already_high")
            knobs.fpga.done_already_high = true;
        else if (knob == "done_never_rises")
            knobs.fpga.done_never_rises = true;
        else if (knob == "devmem_fails")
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
    options.fpga_idcode = knobs.fpga_idcode;
    sim::Board board(options);
    board.fpga().set_knobs(knobs.fpga);
    regaccess::host::Session session(board.bus());
    if (knobs.devmem_fails)
        regaccess::host::FailOpen(EACCES);
    return ConfigMain(argc, argv);
}
