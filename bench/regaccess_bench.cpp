// The host cost of one register access as a module makes it: a 16-bit read of
// a motor block sample word through an ioremap mapping, past the stand-in's
// accessor and interrupt point, the bus, the clock and the device model. The
// servo timer is stopped, so that no event or interrupt falls into the loop.
//
// Usage: regaccess_bench COUNT
// Prints the accesses made and the host time per access. Under callgrind the
// difference of two runs' totals over the difference of their counts gives the
// host instructions per access (scripts/bench.sh does so).
#include "board/motor_block.h"
#include "kernel/runtime/kapi_types.h"
#include "system/system.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv) {
    const long long count = argc > 1 ? std::atoll(argv[1]) : 0;
    if (count <= 0) {
        std::fprintf(stderr, "usage: regaccess_bench COUNT\n");
        return 2;
    }
    constexpr unsigned long kMotorBlock = 0x20000000;
    sim::System system;
    // A timing word without the run key stops the servo timer.
    system.board.bus().write(kMotorBlock + sim::MotorBlock::kTiming, sim::Width::Half, 0x0063);
    void *window = k::__ioremap(kMotorBlock, sim::MotorBlock::kWindowBytes, 0);
    if (!window) {
        std::fprintf(stderr, "regaccess_bench: ioremap failed\n");
        return 1;
    }
    auto *samples = static_cast<volatile char *>(window) + sim::MotorBlock::kBemfSamples;
    unsigned sum = 0;
    auto start = std::chrono::steady_clock::now();
    for (long long i = 0; i < count; ++i)
        sum += k::__raw_readw(samples + 2 * (i & 63));
    double host = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    k::__iounmap(window);
    std::printf("accesses %lld\nns_per_access %.2f\nsum %u\n", count, host * 1e9 / double(count), sum);
    return 0;
}
