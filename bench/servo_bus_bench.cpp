// Bus accesses per servo period, counted from the bus trace, for 0 to 4 active
// axes, beside the floor that the servo path cannot go below:
//   the handler: two status reads (the pending source, then the 0 that ends its
//     loop) and one acknowledge;
//   the stamp read: the source masked and unmasked around the copy, each a
//     read-modify-write of the enable register;
//   per axis, driving or not: 16 back-EMF reads;
//   per driving axis: 16 current reads and one PWM store, masked and unmasked
//     around it (two more read-modify-writes of the enable register).
// Active axes are open and held one count away from where they stand, so that
// they drive in every period; the process that set them up sleeps while the
// trace runs, so every access counted belongs to the servo path.
//
// Prints a table; exits with 1 when a count differs from the floor, listing
// the accesses of one period beside it.
#include "bench_table.h"

#include "board/board.h"
#include "libc/process_calls.h"
#include "mivo/axis.hpp"
#include "system/system.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr unsigned kPeriods = 100;
constexpr sim::PhysAddr kIrqEnable = sim::kFpgaIrqBase + 0x0;
constexpr sim::PhysAddr kIrqStatus = sim::kFpgaIrqBase + 0x2;
constexpr sim::PhysAddr kPwmFirst = sim::kMotorBlockBase + sim::MotorBlock::kPwmControl;
constexpr sim::PhysAddr kPwmEnd = kPwmFirst + 2 * sim::MotorBlock::kAxes;
constexpr sim::PhysAddr kCurrentFirst = sim::kMotorBlockBase + sim::MotorBlock::kCurrentSamples;
constexpr sim::PhysAddr kBemfFirst = sim::kMotorBlockBase + sim::MotorBlock::kBemfSamples;
constexpr sim::PhysAddr kSamplesEnd = kBemfFirst + sim::MotorBlock::kSampleArrayBytes;

enum Kind { StatusRead, Ack, EnableRead, EnableWrite, BemfRead, CurrentRead, PwmStore, Other, kKinds };
constexpr std::array<const char *, kKinds> kKindNames = {"status rd", "ack",        "enable rd", "enable wr",
                                                         "bEMF rd",   "current rd", "PWM store", "other"};

Kind classify(const sim::BusAccess &a) {
    if (a.address == kIrqStatus)
        return a.is_write ? Ack : StatusRead;
    if (a.address == kIrqEnable)
        return a.is_write ? EnableWrite : EnableRead;
    if (!a.is_write && a.address >= kBemfFirst && a.address < kSamplesEnd)
        return BemfRead;
    if (!a.is_write && a.address >= kCurrentFirst && a.address < kBemfFirst)
        return CurrentRead;
    if (a.is_write && a.address >= kPwmFirst && a.address < kPwmEnd)
        return PwmStore;
    return Other;
}

using Counts = std::array<std::uint64_t, kKinds>;

Counts floor_for(unsigned driving) {
    Counts f{};
    f[StatusRead] = 2;
    f[Ack] = 1;
    f[EnableRead] = f[EnableWrite] = 2 + 2 * driving;
    f[BemfRead] = 16 * sim::MotorBlock::kAxes;
    f[CurrentRead] = 16 * driving;
    f[PwmStore] = driving;
    return f;
}

struct Result {
    Counts per_period{};
    std::vector<sim::BusAccess> one_period; // the accesses of the first traced period
    bool whole = true;                      // every period made the same accesses
};

std::string describe(const sim::BusAccess &a) {
    char line[96];
    std::snprintf(line, sizeof line, "%10.3f us  %s 0x%08X = 0x%04X", double(a.time) / 1000.0,
                  a.is_write ? "write" : "read ", unsigned(a.address), unsigned(a.value));
    return line;
}

Result measure(unsigned active) {
    sim::System system;
    if (system.load_interrupt_module() != 0 || system.load_motor_module() != 0)
        throw std::runtime_error("the modules did not load");
    sim::Kernel &kernel = system.kernel;
    sim::MotorBlock &block = system.board.motor_block();

    bool ready = false;
    kernel.spawn("holder", [&](sim::Process &p) {
        mivo::host::ProcessCalls calls(p);
        std::vector<std::unique_ptr<mivo::Axis>> axes;
        for (unsigned k = 0; k < active; ++k) {
            auto axis = std::make_unique<mivo::Axis>(calls, k);
            axis->set_gains({2048, 0, 16384, 0});
            axis->set_hold(true);     // set-point = position = 0
            axis->set_position(1000); // 1000 counts off: drives every period
            axes.push_back(std::move(axis));
        }
        ready = true;
        p.sleep_for(3600 * sim::kSecond);
    });
    kernel.run_until([&] { return ready; });
    // A few periods to settle, then from the middle of a period, when the last
    // handler is long done, P whole periods.
    std::uint64_t settled = block.edges() + 3;
    kernel.run_until([&] { return block.edges() >= settled; });
    kernel.run_for(block.period() / 2);
    std::uint64_t first = block.edges();
    system.board.bus().clear_trace();
    system.board.bus().set_tracing(true);
    kernel.run_for(kPeriods * block.period());
    system.board.bus().set_tracing(false);
    if (block.edges() - first != kPeriods)
        throw std::runtime_error("the traced time did not hold the periods asked for");

    // Split the trace at the edges: each period's handler runs right after its edge.
    Result r;
    const sim::Nanoseconds period = block.period();
    const sim::Nanoseconds start = *block.next_edge() - (kPeriods + 1) * period;
    std::vector<Counts> periods(kPeriods);
    for (const sim::BusAccess &a : system.board.bus().trace()) {
        std::uint64_t index = (a.time - start) / period - 1;
        if (index >= kPeriods)
            throw std::runtime_error("a traced access lies outside the traced periods");
        ++periods[index][classify(a)];
        if (index == 0)
            r.one_period.push_back(a);
    }
    for (const Counts &c : periods) {
        r.whole = r.whole && c == periods[0];
        for (unsigned i = 0; i < kKinds; ++i)
            r.per_period[i] += c[i];
    }
    for (auto &n : r.per_period)
        n /= kPeriods;
    return r;
}

std::uint64_t total(const Counts &c) {
    std::uint64_t t = 0;
    for (std::uint64_t n : c)
        t += n;
    return t;
}

} // namespace

int main() {
    std::printf("Bus accesses per servo period, from the bus trace (%u periods each, 16-bit FPGA "
                "registers)\n",
                kPeriods);
    std::printf("%-6s", "active");
    for (const char *name : kKindNames)
        std::printf(" %10s", name);
    std::printf(" %7s %7s %7s\n", "total", "floor", "above");

    bool at_floor = true;
    std::vector<std::string> evidence;
    std::uint64_t four_axes = 0, four_floor = 0;
    for (unsigned active = 0; active <= sim::MotorBlock::kAxes; ++active) {
        Result r = measure(active);
        Counts f = floor_for(active);
        std::printf("%-6u", active);
        for (unsigned i = 0; i < kKinds; ++i)
            std::printf(" %6llu/%-3llu", (unsigned long long)r.per_period[i], (unsigned long long)f[i]);
        long long above = (long long)total(r.per_period) - (long long)total(f);
        std::printf(" %7llu %7llu %7lld\n", (unsigned long long)total(r.per_period),
                    (unsigned long long)total(f), above);
        if (r.per_period != f || !r.whole) {
            at_floor = false;
            evidence.push_back("-- " + std::to_string(active) + " active axes, the accesses of one period:");
            for (const sim::BusAccess &a : r.one_period)
                evidence.push_back("   " + describe(a) + "  " + kKindNames[classify(a)]);
        }
        if (active == sim::MotorBlock::kAxes) {
            four_axes = total(r.per_period);
            four_floor = total(f);
        }
    }
    std::printf("(each cell: measured/floor)\n");
    for (const std::string &line : evidence)
        std::printf("%s\n", line.c_str());
    std::printf("%s\n", at_floor ? "Every period makes exactly the floor's accesses."
                                 : "Accesses above or below the floor: see the periods listed.");
    bench::summary("bus accesses per servo period, 4 active axes", std::to_string(four_axes),
                   "floor " + std::to_string(four_floor), at_floor ? "at the floor" : "ABOVE the floor");
    return at_floor ? 0 : 1;
}
