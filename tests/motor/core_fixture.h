// The motor module's servo core, queues and FIFO, reached through the probe
// build mivomotor_probe (tests/support/probe) loaded on the interrupt module in
// the kernel stand-in, with the FPGA motor block's servo timer raising source 0.
#pragma once

#include "board/board.h"
#include "errno_values.h"
#include "kernel/runtime/kernel.h"
#include "probe/motprobe.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace mivo::test {

std::string module_path(const std::string &name);

// The FIFO record, whose field order is part of the module's interface.
struct Fifo {
    unsigned char *buffer;
    unsigned size, in, out;
    void *lock;
};

// A time of day as the kernel keeps it (two longs on either build).
struct TimeOfDay {
    long sec = 0, usec = 0;
};

// The probe's exports.
struct Core {
    void (*snapshot)(motprobe_state *state);
    void (*set)(int axis, int field, std::int32_t value);
    void (*set_global)(int which, std::int32_t value);
    int (*take_source)();
    int (*open)(int axis);
    void (*close)(int axis);
    unsigned (*queue_put)(int axis, int which, const void *bytes, unsigned len);
    unsigned (*queue_get)(int axis, int which, void *bytes, unsigned len);
    unsigned (*queue_len)(int axis, int which);
    int (*sleep)(int axis);
    int (*write)(int axis, const void *bytes, unsigned count);
    int (*read)(int axis, void *bytes, unsigned count);
    int (*set_pwm)(int axis, std::int32_t pwm);
    int (*command)(int command, int axis, std::uint32_t a0, std::uint32_t a1, std::uint32_t a2,
                   std::uint32_t a3, std::uint32_t a4);
    unsigned (*kfifo_put)(Fifo *fifo, const void *bytes, unsigned len);
    unsigned (*kfifo_get)(Fifo *fifo, void *bytes, unsigned len);
    unsigned (*kfifo_len)(Fifo *fifo);
    void (*kfifo_reset)(Fifo *fifo);
    void (*watch)(Fifo *fifo);
    void (*watch_seen)(unsigned *calls, unsigned *in, unsigned *out);
    // The FIFO's exported functions, as other modules bind to them.
    Fifo *(*fifo_init)(unsigned char *buffer, unsigned size, unsigned gfp, void *lock);
    Fifo *(*fifo_alloc)(unsigned size, unsigned gfp, void *lock);
    void (*fifo_free)(Fifo *fifo);
    void *(*fifo_lock)(); // a lock for the FIFOs a test makes itself
    unsigned (*fifo_put_unlocked)(Fifo *fifo, const unsigned char *bytes, unsigned len);
    unsigned (*fifo_get_unlocked)(Fifo *fifo, unsigned char *bytes, unsigned len);
    // The interrupt module's stamp of source 0.
    int (*interrupt_time)(int source, TimeOfDay *tv);
};

constexpr unsigned kGfpKernel = 0xd0;

// Error pointers: the top 4095 addresses.
inline bool is_err(const void *p) {
    return std::uintptr_t(p) >= std::uintptr_t(-4095);
}
inline long ptr_err(const void *p) {
    return long(std::intptr_t(p));
}

class CoreTest : public ::testing::Test {
  protected:
    CoreTest();
    // Closes the queues of axes that a test left open, as their release would.
    ~CoreTest() override;

    // Loads the interrupt module and the probe build of the motor module and
    // resolves the exports.
    void load();
    // Source 0 for the servo period (or the probe's FIFO watch, taken in process
    // context); the servo timer then starts at 1 kHz, its first edge 1 ms later.
    void start(int client = MOTPROBE_SERVO);

    template <typename Fn> auto call(Fn fn) {
        decltype(fn()) result{};
        kernel_.run_process("test", [&](sim::Process &) { result = fn(); });
        return result;
    }
    void run(std::function<void()> fn) {
        kernel_.run_process("test", [&](sim::Process &) { fn(); });
    }

    // No more servo periods: the timer stops (a timing word without its key).
    void stop_timer_for_good() {
        board_.bus().write(sim::kMotorBlockBase + sim::MotorBlock::kTiming, sim::Width::Half, 0);
    }
    // Runs n servo periods: each timer edge, its interrupt and the servo period.
    void periods(unsigned n);
    std::uint64_t edges() { return board_.motor_block().edges(); }

    // The probe's copy of the module's state, and fields of it by name.
    motprobe_state probe() const;
    std::int32_t field(int axis, int which) const;
    std::int64_t accum(int axis) const; // position_accum
    std::int32_t global(int which) const;
    void set_field(int axis, int which, std::int32_t value) {
        run([&] { core_.set(axis, which, value); });
    }
    void set_global(int which, std::int32_t value) {
        run([&] { core_.set_global(which, value); });
    }
    void open_axis(int axis) {
        ASSERT_EQ(call([&] { return core_.open(axis); }), 0);
    }
    // Queues set-points straight into the write queue, as a finished write would.
    void queue_setpoints(int axis, const std::vector<std::int32_t> &values);
    std::vector<std::int32_t> read_queue(int axis); // drains the read queue
    // The stamp that the interrupt module took at source 0's last interrupt.
    TimeOfDay stamp();

    // One period's samples on every axis: each of the 16 back-EMF samples of axis
    // k sums to bemf[k], each axis's current samples sum to current[k].
    void push_sums(const std::array<std::int32_t, 4> &bemf, const std::array<std::int32_t, 4> &current = {});

    sim::MotorBlock &block() { return board_.motor_block(); }
    sim::FpgaInterruptController &fpga() { return board_.fpga_irq(); }

    sim::Board board_;
    sim::Kernel kernel_;
    Core core_{};
};

} // namespace mivo::test
