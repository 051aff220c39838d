// The kernel as a whole: its making and unmaking over the board's clock, bus
// and interrupt lines, the time of day, and the injection of failures into
// the calls that can fail. Each concern's entry points and state are in a
// file of its own: interrupts.cpp, iomem.cpp, files.cpp, sched.cpp,
// process.cpp, memory.cpp, log.cpp, module_loader.cpp, accesses.cpp.
#include "kernel/runtime/kernel_state.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace sim {

namespace {
Kernel *the_kernel = nullptr;
constexpr int kSigKill = 9;
} // namespace

void fatal(const char *format, ...) {
    std::va_list args;
    va_start(args, format);
    std::fputs("sim: fatal: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
    // abort() runs no destructors and unwinds no stack, so this works from a handler or a
    // coroutine alike, and nothing in the kernel state is tidied up afterwards.
    std::abort();
}

KernelState *live_state = nullptr;

void no_kernel_state() {
    fatal("kernel call without a kernel");
}

Kernel::Kernel(Clock &clock, Bus &bus, IrqLines &lines, KernelCosts costs)
    : s_(std::make_unique<KernelState>(*this, clock, bus, lines, costs)) {
    if (the_kernel)
        fatal("a second kernel was created while one exists");
    the_kernel = this;
    live_state = s_.get();
    k::__sim_io = {};
    k::__sim_io.clock = reinterpret_cast<k::__sim_io_clock *>(&clock.words()); // the same layout (iomem.cpp)
    s_->irq.set_enabled(true);
    KernelState *state = s_.get();
    bus.set_plain_listener([state] { state->resolve_plain_windows(); });
    lines.set_listener([](void *data) { static_cast<KernelState *>(data)->follow_irq_state(); }, state);
    s_->sched.idle_task.pid = 0;
    std::snprintf(s_->sched.idle_task.comm, sizeof s_->sched.idle_task.comm, "swapper");
}

Kernel::~Kernel() {
    // Kill what still runs, so that its files are closed through their drivers.
    for (int round = 0; round < 8 && live_processes() > 0; ++round) {
        for (auto &[pid, process] : s_->sched.processes) {
            if (!process->exited())
                send_signal(pid, kSigKill);
        }
        run(s_->clock.now() + kSecond);
    }
    if (live_processes() > 0)
        std::fprintf(stderr, "sim: %zu process(es) could not be stopped at shutdown\n", live_processes());
    else
        unload_all_modules();
    s_->bus.set_plain_listener(nullptr);
    s_->lines.set_listener(nullptr, nullptr);
    k::__sim_io = {};
    the_kernel = nullptr;
    live_state = nullptr;
}

Kernel &Kernel::instance() {
    if (!the_kernel)
        fatal("no kernel exists");
    return *the_kernel;
}

bool Kernel::exists() {
    return the_kernel != nullptr;
}
Clock &Kernel::clock() {
    return s_->clock;
}
Bus &Kernel::bus() {
    return s_->bus;
}
IrqLines &Kernel::lines() {
    return s_->lines;
}

// --- time of day -----------------------------------------------------------------------------

void Kernel::time_of_day(long &seconds, long &microseconds) const {
    Nanoseconds now = s_->clock.now();
    // The clock counts from power-on and the epoch is added in whole seconds: with an epoch of 100
    // and the clock at 1.5 s this gives 101 s and 500,000 us. Fractions of a microsecond are cut
    // off.
    seconds = long(s_->epoch_seconds + now / kSecond);
    microseconds = long((now % kSecond) / kMicrosecond);
}

void Kernel::set_epoch(std::uint64_t seconds_at_power_on) {
    s_->epoch_seconds = seconds_at_power_on;
}

// --- fault injection -------------------------------------------------------------------------

void Kernel::fail_at(KernelFault call, std::uint64_t n) {
    Faults::CallCount &c = s_->faults.of(call);
    c.fail_at = n ? c.calls + n : 0;
}

} // namespace sim

namespace k {
extern "C" {

void do_gettimeofday(struct timeval *tv) {
    long seconds, microseconds;
    sim::kstate().kernel.time_of_day(seconds, microseconds);
    tv->tv_sec = seconds;
    tv->tv_usec = microseconds;
}

} // extern "C"
} // namespace k
