// The interrupt module as loaded in the kernel stand-in on the simulated board,
// with the test client module beside it for calls into the exported functions.
#pragma once

#include "errno_values.h"
#include "system/system.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace mivo::test {

constexpr sim::PhysAddr kEnableRegister = sim::kFpgaIrqBase + sim::FpgaInterruptController::kEnable;
constexpr sim::PhysAddr kStatusRegister = sim::kFpgaIrqBase + sim::FpgaInterruptController::kStatus;
constexpr unsigned kIrq = sim::FpgaInterruptController::kIrqLine;
constexpr unsigned kMajor = sim::kInterruptMajor;
constexpr int kSIGIO = 29;

inline std::string node(unsigned minor) {
    return sim::interrupt_node(minor);
}

// A time of day as the module stores it.
struct Stamp {
    long sec = 0, usec = 0;
    bool operator==(const Stamp &) const = default;
    std::int64_t micros() const { return std::int64_t(sec) * 1000000 + usec; }
};

// The test client's exports: thin wrappers of the interrupt module's functions.
struct Client {
    int (*register_source)(unsigned char source, unsigned char mode, int with_callback) = nullptr;
    int (*unregister_source)(int source) = nullptr;
    int (*enable)(unsigned char source) = nullptr;
    int (*disable)(unsigned char source) = nullptr;
    int (*time)(int source, long *sec, long *usec) = nullptr;
    void (*observe)(void (*observer)(unsigned char source)) = nullptr;
};

// Members are public so that tables of cases can arrange the fixture.
class InterruptTest : public ::testing::Test {
  public:
    InterruptTest();
    ~InterruptTest() override;

    sim::FpgaInterruptController &fpga() { return board_.fpga_irq(); }

    // insmod of the interrupt module (from its own process); 0 or init's result.
    int load();
    // insmod of the test client; it binds to the interrupt module's exports.
    int load_client();
    void load_both(); // both must load

    // Runs fn in a process of its own: client calls happen in process context.
    template <typename Fn> auto call(Fn fn) {
        decltype(fn()) result{};
        kernel_.run_process("client", [&](sim::Process &) { result = fn(); });
        return result;
    }
    int enable(unsigned char source) {
        return call([&] { return client_.enable(source); });
    }
    int disable(unsigned char source) {
        return call([&] { return client_.disable(source); });
    }
    int register_source(unsigned char source, unsigned char mode, bool with_callback = true) {
        return call([&] { return client_.register_source(source, mode, with_callback); });
    }
    int unregister_source(int source) {
        return call([&] { return client_.unregister_source(source); });
    }
    // mivo_interrupt_time with the stamp preset to `into`, so that a missing copy shows.
    int time(int source, Stamp &into) {
        return call([&] { return client_.time(source, &into.sec, &into.usec); });
    }

    // Raises the sources and lets the CPU take what follows (the idle context
    // takes an interrupt at once).
    void raise(std::initializer_list<unsigned> sources);
    void settle();

    // The client's callback calls this with the source it was given.
    std::function<void(unsigned char)> on_callback;
    std::vector<unsigned> callbacks; // sources, in call order

    // Kernel log lines since the last clear, and the lines the module logged.
    std::vector<std::string> log() const { return kernel_.dmesg(); }
    std::vector<std::string> lines_containing(const std::string &text) const;
    void clear_log() { kernel_.clear_log(); }

    // Bus accesses to one address since tracing was switched on.
    std::vector<sim::BusAccess> accesses(sim::PhysAddr address);

    // What the module leaves in the kernel; equal before load and after unload.
    struct Footprint {
        std::vector<std::string> regions;
        std::size_t mappings, blocks, bytes, chrdev_regions, cdevs, fasync_entries, open_files;
        std::vector<unsigned> irqs;
        bool operator==(const Footprint &) const = default;
    };
    Footprint footprint() const;

    sim::System system_;
    sim::Board &board_;
    sim::Kernel &kernel_;
    Client client_;

  private:
    static void trampoline(unsigned char source);
    static InterruptTest *current_;
};

std::ostream &operator<<(std::ostream &out, const InterruptTest::Footprint &f);

} // namespace mivo::test
