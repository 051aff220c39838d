// The host cost of one register access as a module makes it, through an
// ioremap mapping with readw and writew as a host module's are (the stand-in's
// inlined accesses of resolved windows, with their clock advance and interrupt
// point): a 16-bit read of a motor block sample word, summed as the servo
// period sums an axis's 16 samples, or a 16-bit store of a PWM word, the four
// axes in turn. The servo timer is stopped, so that no event or interrupt
// falls into the loop.
//
// Usage: regaccess_bench COUNT [read|write]   (default read)
// Prints the accesses made and the host time per access. Under callgrind the
// difference of two runs' totals over the difference of their counts gives the
// host instructions per access (scripts/bench.sh does so).
#include "board/motor_block.h"
#include "kernel/runtime/kapi_types.h"
#include "system/system.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char **argv) {
    // Whole axes of samples.
    const long long count =
        (argc > 1 ? std::atoll(argv[1]) : 0) / sim::kSamplesPerPeriod * sim::kSamplesPerPeriod;
    const std::string kind = argc > 2 ? argv[2] : "read";
    const bool reads = kind == "read", writes = kind == "write";
    if (count <= 0 || !(reads || writes)) {
        std::fprintf(stderr, "usage: regaccess_bench COUNT [read|write]\n");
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
    auto *samples = reinterpret_cast<volatile std::uint16_t *>(static_cast<char *>(window) +
                                                               sim::MotorBlock::kBemfSamples);
    auto *pwm = reinterpret_cast<volatile std::uint16_t *>(static_cast<char *>(window) +
                                                           sim::MotorBlock::kPwmControl);
    unsigned sum = 0;
    auto start = std::chrono::steady_clock::now();
    for (long long i = 0; writes && i < count; i += sim::MotorBlock::kAxes) {
        // A drive of duty 8 in alternating directions, as a held axis gets.
        std::uint16_t word = (i & 4 ? sim::MotorBlock::kPwmPositive : sim::MotorBlock::kPwmNegative) | 8;
        for (unsigned axis = 0; axis < sim::MotorBlock::kAxes; ++axis)
            k::__sim_fast_writew(word, pwm + axis);
        sum += word;
    }
    for (long long i = 0; reads && i < count; i += sim::kSamplesPerPeriod) {
        // The servo period's sum of one axis's samples (modules/motor/servo.c).
        volatile std::uint16_t *axis =
            samples + (i / sim::kSamplesPerPeriod % sim::MotorBlock::kAxes) * sim::kSamplesPerPeriod;
        for (unsigned j = 0; j < sim::kSamplesPerPeriod; j += 4) {
            sum += k::__sim_fast_readw(axis + j) ^ 0x8000u;
            sum += k::__sim_fast_readw(axis + j + 1) ^ 0x8000u;
            sum += k::__sim_fast_readw(axis + j + 2) ^ 0x8000u;
            sum += k::__sim_fast_readw(axis + j + 3) ^ 0x8000u;
        }
    }
    double host = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    k::__iounmap(window);
    std::printf("accesses %lld\nns_per_access %.2f\nsum %u\n", count, host * 1e9 / double(count), sum);
    return 0;
}
