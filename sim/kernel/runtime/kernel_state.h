// Inner state of the kernel stand-in, shared by its translation units only: a
// record per concern, each kept by the file of that concern (named at the
// record), and the operations that the files call of each other.
#pragma once

#include "kernel/runtime/coroutine.h"
#include "kernel/runtime/kapi_types.h"
#include "kernel/runtime/kernel.h"

#include <array>
#include <cerrno>
#include <deque>
#include <exception>
#include <list>
#include <map>
#include <set>
#include <unordered_map>

namespace sim {

// --- interrupts.cpp: interrupt lines, the CPU's flag, interrupt points ----------------

struct IrqAction {
    k::irqreturn_t (*handler)(int, void *, k::pt_regs *) = nullptr;
    unsigned long flags = 0;
    std::string name;
    void *dev_id = nullptr;
};

// The interrupt state itself (the CPU's flag and depth, the requested and
// switched-off lines) is kept in k::__sim_io.irq, where the modules' inlined
// masking reads it, and changes only through set(), the one setter that the
// inlined masking calls too (kernel/inline/io.h).
struct Interrupts {
    std::array<IrqAction, IrqLines::kCount> actions{};
    // 2.6's accounting per line: interrupts in the present window of
    // kIrqWindow, and how many of them no handler claimed.
    std::array<unsigned, IrqLines::kCount> count{}, unhandled{};
    // Since when the CPU has done nothing but interrupt handling (a handler
    // entered again and again with no process and no idle time between).
    bool streak = false;
    Nanoseconds streak_start = 0;
    // Where the stack stood when the handler was entered: below it lie the
    // handler's own frames (for the race report).
    std::uintptr_t frame = 0;
    std::uint64_t taken = 0;
    // Kept where the modules' inlined accesses count them.
    std::uint64_t &points = k::__sim_io.points;
    std::multimap<std::uint64_t, std::function<void()>> injections; // by interrupt point

    static const k::__sim_irq_state &state() { return k::__sim_io.irq; }
    static void set(k::__sim_irq_state next) { k::__sim_set_irq_state(&k::__sim_io, next); }

    static bool enabled() { return state().enabled; }
    static int depth() { return state().depth; }
    static bool requested(unsigned irq) { return state().requested >> irq & 1; }
    static void set_enabled(bool on) {
        k::__sim_irq_state next = state();
        next.enabled = on;
        set(next);
    }
    // No nesting: handlers run with the CPU's interrupts off.
    static void enter_handler() {
        k::__sim_irq_state next = state();
        ++next.depth;
        next.enabled = false;
        set(next);
    }
    static void leave_handler() {
        k::__sim_irq_state next = state();
        --next.depth;
        next.enabled = true;
        set(next);
    }
    static void set_requested(unsigned irq, bool on) {
        k::__sim_irq_state next = state();
        next.requested = with_bit(next.requested, irq, on);
        set(next);
    }
    // A line switched off for a storm, or on again by its next request.
    static void set_disabled(unsigned irq, bool on) {
        k::__sim_irq_state next = state();
        next.disabled = with_bit(next.disabled, irq, on);
        set(next);
    }

  private:
    static std::uint64_t with_bit(std::uint64_t bits, unsigned bit, bool on) {
        return on ? bits | std::uint64_t(1) << bit : bits & ~(std::uint64_t(1) << bit);
    }
};

// --- iomem.cpp: physical ranges, mappings and the accessors' windows ----------------

struct Claim {
    k::resource resource{};
    std::string name;
};

// One ioremap: a free slot of the cookie range has size 0.
struct Mapping {
    unsigned long phys = 0;
    std::size_t size = 0;
    std::uintptr_t cookie = 0;
    std::uint64_t serial = 0; // ioremap calls before it and it
};

struct IoMemory {
    std::list<Claim> claims;
    // By slot of the cookie range: every I/O access looks its slot up directly.
    static constexpr std::size_t kSlots = 64;
    std::array<Mapping, kSlots> mappings{};
    std::size_t live_mappings = 0;
    // The words of the inlined accesses' windows, while they are open.
    std::array<unsigned long, 2> plain_words{}, plain_stores{};
    void open_windows(bool open) {
        k::__sim_io.open = open;
        for (std::size_t i = 0; i < plain_words.size(); ++i) {
            k::__sim_io.window[i].words = open ? plain_words[i] : 0;
            k::__sim_io.stores[i].words = open ? plain_stores[i] : 0;
        }
    }
};

// --- files.cpp: character devices, device nodes, open files ---------------------------

struct DeviceNode {
    std::string path;
    unsigned major, minor;
    k::inode inode{};
};

// One open file: the kernel's struct file and what it hangs on.
struct OpenFile {
    k::file file{};
    k::dentry dentry{};
    std::shared_ptr<DeviceNode> node;
};

// The descriptors of a process, shared by its threads. A file lives while the
// table or a system call in progress holds it; the last one lets go through
// the driver's release, as 2.6's fput does.
struct FileTable {
    std::map<int, std::shared_ptr<OpenFile>> fds;
};

struct ChrdevRegion {
    std::uint32_t first;
    unsigned count;
    std::string name;
};

struct Devices {
    std::map<std::string, std::shared_ptr<DeviceNode>> nodes;
    std::vector<ChrdevRegion> regions;
    std::vector<k::cdev *> cdevs;
    std::map<k::fasync_struct *, std::unique_ptr<k::fasync_struct>> fasync_entries;
    std::size_t open_files = 0;
};

// --- sched.cpp and process.cpp: processes, the scheduler, signals ---------------------

struct ProcessState {
    Kernel &kernel;
    Pid pid;
    std::string name;
    std::shared_ptr<UserMemory> memory = std::make_shared<UserMemory>();
    std::shared_ptr<FileTable> files = std::make_shared<FileTable>();
    k::task_struct task{};
    std::map<int, SignalAction> actions;
    std::uint64_t pending_signals = 0;
    std::array<int, 64> signal_codes{}; // si_code of each pending signal (the last sender's)
    int delivering_code = 0;            // of the signal whose handler runs
    ProcessBody body;
    std::unique_ptr<Coroutine> coroutine;
    bool queued = false;
    bool exited = false;
    int exit_status = 0;
    Nanoseconds slice_start = 0;
    std::exception_ptr failure; // an exception that left the body

    ProcessState(Kernel &k, Pid p, std::string n) : kernel(k), pid(p), name(std::move(n)) {}
};

// Thrown inside a process's coroutine to leave its body (exit, fatal signal).
struct ProcessExit {
    int status;
};

struct Scheduler {
    std::map<Pid, std::unique_ptr<Process>> processes;
    std::unordered_map<const k::task_struct *, ProcessState *> tasks;
    std::deque<ProcessState *> runqueue;
    ProcessState *current = nullptr;
    k::task_struct idle_task{};
    Pid next_pid = 1;
    bool scheduling = false; // run_until is on the stack
    bool need_resched = false;
    bool sleeping_calls = false; // user copies and GFP_KERNEL allocations are scheduling points
};

// --- log.cpp: the kernel log ------------------------------------------------------------

// The log's ring: whole lines, oldest first, at most kBytes of text with their
// newlines; the lines that made room for newer ones are counted.
struct Log {
    static constexpr std::size_t kBytes = 16 * 1024;
    std::deque<std::string> lines;
    std::size_t bytes = 0;
    std::uint64_t lines_lost = 0;
    std::string open_line;
    bool at_line_start = true;
    std::function<void(const std::string &)> listener;
};

// --- memory.cpp: kmalloc's blocks ---------------------------------------------------------

struct Memory {
    std::unordered_map<const void *, std::size_t> blocks;
    std::size_t bytes = 0;
};

// --- kernel.cpp: fault injection ----------------------------------------------------------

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

// --- module_loader.cpp: loaded modules ------------------------------------------------------

struct ModuleRecord {
    std::string name;
    std::string path;
    void *handle = nullptr;
    k::module *self = nullptr;
    int (*init)() = nullptr;
    void (*exit)() = nullptr;
    const void *base = nullptr; // load address, to tell which code is the module's
    std::set<std::string> exports;
    std::set<std::string> uses; // names of modules whose symbols it binds to
    int references = 0;         // open files (try_module_get)
};

// --- accesses.cpp: the memory accesses of module code, while a recorder asks for them -------

struct AccessRecorder {
    bool recording = false;
    bool at_access = false; // inside a memory access's interrupt point
    std::vector<MemoryAccess> accesses;
    std::function<bool()> held_off;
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
    // injections and of the windows' words.
    void follow_irq_state();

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
