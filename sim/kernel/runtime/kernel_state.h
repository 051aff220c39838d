// Inner state of the kernel stand-in, shared by its translation units only: a
// record per concern, each in the header named after the file that keeps it,
// and the operations that the files call of each other.
#pragma once

#include "kernel/runtime/accesses.h"
#include "kernel/runtime/files.h"
#include "kernel/runtime/interrupts.h"
#include "kernel/runtime/iomem.h"
#include "kernel/runtime/kapi_types.h"
#include "kernel/runtime/kernel.h"
#include "kernel/runtime/log.h"
#include "kernel/runtime/memory.h"
#include "kernel/runtime/module_loader.h"
#include "kernel/runtime/sched.h"

#include <array>
#include <cerrno>
#include <list>

namespace sim {

// Fault injection (kernel.cpp).

// Per injectable call: how often it was made, and the call that fails (0: none).
struct Faults {
    struct CallCount {
        std::uint64_t calls = 0, fail_at = 0;
    };
    std::array<CallCount, kKernelFaults> counts{};
    CallCount &of(KernelFault call) { return counts[static_cast<std::size_t>(call)]; }
    // Counts a call of that kind; true where it is the one to fail.
    bool fail_now(KernelFault call) {
        CallCount &c = of(call);
        ++c.calls;
        if (c.fail_at == 0 || c.calls != c.fail_at)
            return false;
        c.fail_at = 0;
        return true;
    }
};

struct KernelState {
    explicit KernelState(Kernel &k, Clock &c, Bus &b, IrqLines &l, KernelCosts costs)
        : kernel(k), clock(c), bus(b), lines(l), costs(costs) {}

    Kernel &kernel;
    Clock &clock;
    Bus &bus;
    IrqLines &lines;
    KernelCosts costs;
    std::uint64_t epoch_seconds = 1767225600; // 2026-01-01 00:00:00 UTC

    Interrupts irq;
    IoMemory io;
    Devices devices;
    Scheduler sched;
    Log log;
    Memory memory;
    Faults faults;
    std::list<ModuleRecord> modules; // in load order
    AccessRecorder recorder;

    // --- interrupts.cpp
    // Requested lines that are high and not switched off.
    std::uint64_t irqs_pending() const {
        return lines.levels() & irq.state().requested & ~irq.state().disabled;
    }
    // Kernel::interrupt_point, inline for the I/O accessors.
    void interrupt_point() {
        ++irq.points;
        point_work();
    }
    // What a point does beyond its count (the inlined ones call it while the
    // windows are closed).
    void point_work() {
        if (!irq.injections.empty() && irq.injections.begin()->first <= irq.points)
            run_injections();
        if (irq.depth() == 0 && irq.enabled() && irqs_pending())
            take_interrupts();
    }
    // A line still high when its handler returns is taken again at once, as
    // the board's CPU does, before the interrupted code goes on.
    void take_interrupts() {
        while (irq.enabled() && irqs_pending())
            take_interrupt();
        irq.streak = false;
    }
    void take_interrupt();
    void run_injections();
    // The modules' inlined accesses and points take the full way while the CPU
    // would take an interrupt at an interrupt point and while an injection
    // waits: the windows follow the interrupt state, after every change of it
    // that can move them (Interrupts::set), of the lines' levels, of the
    // injections and of the windows' words. Inline: the lines call it at
    // every change of a level.
    void follow_irq_state() {
        bool waiting = irqs_pending() != 0;
        bool open = !(waiting && irq.depth() == 0 && irq.enabled()) && irq.injections.empty();
        k::__sim_io.line_waiting = waiting;
        if (open != k::__sim_io.open)
            io.open_windows(open);
    }

    // --- iomem.cpp
    // After every change of the mappings, the bus's plain words or the
    // injections: the windows the inlined accesses take their words from.
    void resolve_plain_windows();

    // --- sched.cpp
    ProcessState *process_of(const k::task_struct *task) const;
    void wake(ProcessState *p);
    void enqueue(ProcessState *p);
    void schedule();
    // What may sleep on the board: stops the run in interrupt context and with
    // the CPU's interrupts off; in the sleeping mode another ready process runs.
    void might_sleep(const char *what);
    // The calling process, where what needs one.
    ProcessState &process_context(const char *what);

    // --- process.cpp
    // The end of a process, in its own context: the last user of the file
    // table closes its files, through the drivers' release.
    void exit_process(ProcessState &p);

    // --- files.cpp
    void close_file(ProcessState &p, int fd);
    void fput(std::shared_ptr<OpenFile> file);

    // --- log.cpp
    void log_text(const char *text);

    // --- module_loader.cpp
    ModuleRecord *module_of(const k::module *m);

    // --- accesses.cpp
    void note_access(const void *address, std::size_t size, bool write, const void *code) {
        if (recorder.recording)
            record_access(address, size, write, code);
    }
    void record_access(const void *address, std::size_t size, bool write, const void *code);
};

// The state of the one kernel, null while none exists. Inline: every register
// access of a module looks it up.
extern KernelState *live_state __attribute__((visibility("hidden")));
[[noreturn]] void no_kernel_state();
inline KernelState &kstate() {
    if (!live_state) [[unlikely]]
        no_kernel_state();
    return *live_state;
}
// Notes where a module just loaded from path lies, for code_location().
void remember_module_object(const std::string &path);

// A system call of process: entry (its cost, an interrupt point), the call,
// and the return to user space, which handles signals and restarts.
template <typename Call> long Process::syscall(Call call) {
    KernelState &k = s_->kernel.state();
    if (k.sched.current != s_.get())
        fatal("process %d made a system call outside its own context", s_->pid);
    for (;;) {
        k.clock.advance(k.costs.syscall);
        k.interrupt_point();
        long result = call();
        if (result == -kERESTARTSYS) {
            int signal = s_->pending_signals ? __builtin_ctzll(s_->pending_signals) : 0;
            auto it = s_->actions.find(signal);
            bool restart =
                signal == 0 || (it != s_->actions.end() && it->second.kind == SignalAction::Kind::Handler &&
                                it->second.restart);
            if (restart) {
                return_to_user(); // runs the handler, then the call starts again
                continue;
            }
            result = -EINTR;
        }
        return_to_user();
        return result;
    }
}

} // namespace sim
