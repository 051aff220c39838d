// Inner state of the kernel stand-in, shared by its translation units only.
#pragma once

#include "kernel/runtime/coroutine.h"
#include "kernel/runtime/kapi_types.h"
#include "kernel/runtime/kernel.h"

#include <array>
#include <deque>
#include <exception>
#include <list>
#include <map>
#include <set>
#include <unordered_map>

namespace sim {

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

struct IrqAction {
    k::irqreturn_t (*handler)(int, void *, k::pt_regs *) = nullptr;
    unsigned long flags = 0;
    std::string name;
    void *dev_id = nullptr;
};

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

struct ChrdevRegion {
    std::uint32_t first;
    unsigned count;
    std::string name;
};

struct KernelState {
    explicit KernelState(Kernel &k, Clock &c, Bus &b, IrqLines &l, KernelCosts costs)
        : kernel(k), clock(c), bus(b), lines(l), costs(costs) {}

    Kernel &kernel;
    Clock &clock;
    Bus &bus;
    IrqLines &lines;
    KernelCosts costs;

    // CPU
    bool need_resched = false;
    bool sleeping_calls = false; // user copies and GFP_KERNEL allocations are scheduling points
    // Kept where the modules' inlined register reads count them (asm/io.h).
    std::uint64_t &interrupt_points = k::__sim_io.points;
    std::uint64_t interrupts_taken = 0;
    std::multimap<std::uint64_t, std::function<void()>> injections; // by interrupt point
    std::array<IrqAction, IrqLines::kCount> irqs{};
    // 2.6's accounting per line: interrupts in the present window of
    // kIrqWindow, and how many of them no handler claimed.
    std::array<unsigned, IrqLines::kCount> irq_count{}, irqs_unhandled{};
    // Since when the CPU has done nothing but interrupt handling (a handler
    // entered again and again with no process and no idle time between).
    bool irq_streak = false;
    // Where the stack stood when the handler was entered: below it lie the
    // handler's own frames (for the race report).
    std::uintptr_t irq_frame = 0;
    Nanoseconds irq_streak_start = 0;

    // the memory accesses of module code, while a recorder asks for them
    bool recording = false;
    bool at_access = false; // inside a memory access's interrupt point
    std::vector<MemoryAccess> accesses;
    std::function<bool()> held_off;

    // processes
    std::map<Pid, std::unique_ptr<Process>> processes;
    std::unordered_map<const k::task_struct *, ProcessState *> tasks;
    std::deque<ProcessState *> runqueue;
    ProcessState *current = nullptr;
    k::task_struct idle_task{};
    Pid next_pid = 1;
    bool scheduling = false;

    // modules, devices, resources
    std::list<ModuleRecord> modules; // in load order
    std::map<std::string, std::shared_ptr<DeviceNode>> nodes;
    std::vector<k::cdev *> cdevs;
    std::vector<ChrdevRegion> chrdev_regions;
    std::list<Claim> claims;
    // By slot of the cookie range: every I/O access looks its slot up directly.
    static constexpr std::size_t kIoSlots = 64;
    std::array<Mapping, kIoSlots> mappings{};
    std::size_t live_mappings = 0;
    std::map<k::fasync_struct *, std::unique_ptr<k::fasync_struct>> fasync_entries;
    std::size_t open_files = 0;

    // memory
    std::unordered_map<const void *, std::size_t> blocks;
    std::size_t kmalloc_bytes = 0;
    // per injectable call: how often it was made, and the call that fails (0: none)
    struct CallCount {
        std::uint64_t calls = 0, fail_at = 0;
    };
    std::array<CallCount, kKernelFaults> fault_counts{};
    CallCount &count_of(KernelFault call) { return fault_counts[static_cast<std::size_t>(call)]; }

    // log
    // The log's ring: whole lines, oldest first, at most kLogBytes of text
    // with their newlines; the lines that made room for newer ones are counted.
    static constexpr std::size_t kLogBytes = 16 * 1024;
    std::deque<std::string> log_lines;
    std::size_t log_bytes = 0;
    std::uint64_t log_lines_lost = 0;
    std::string log_open_line;
    bool log_at_line_start = true;
    std::function<void(const std::string &)> log_listener;
    std::uint64_t epoch_seconds = 1767225600; // 2026-01-01 00:00:00 UTC

    // --- operations shared by the translation units ---
    ProcessState *process_of(const k::task_struct *task) const;
    void wake(ProcessState *p);
    void enqueue(ProcessState *p);
    void schedule();
    void take_interrupt();
    // Kernel::interrupt_point, inline for the I/O accessors.
    void interrupt_point() {
        ++interrupt_points;
        point_work();
    }
    // What a point does beyond its count (the inlined ones call it while the
    // windows are closed).
    void point_work() {
        if (!injections.empty() && injections.begin()->first <= interrupt_points)
            run_injections();
        if (irq_depth() == 0 && irqs_enabled() && irqs_pending())
            take_interrupts();
    }
    // A line still high when its handler returns is taken again at once, as
    // the board's CPU does, before the interrupted code goes on.
    void take_interrupts() {
        while (irqs_enabled() && irqs_pending())
            take_interrupt();
        irq_streak = false;
    }
    void run_injections();

    // The CPU's interrupt flag and depth (kept where the modules' inlined
    // masking reads them, asm/system.h) and the requested and switched-off
    // lines change only through the setters here, each of which ends in
    // note_irq_state().
    bool irqs_enabled() const { return k::__sim_io.irqs_enabled; }
    int irq_depth() const { return k::__sim_io.irq_depth; }
    bool irq_requested(unsigned irq) const { return irqs_requested_ >> irq & 1; }
    // Requested lines that are high and not switched off.
    std::uint64_t irqs_pending() const { return lines.levels() & irqs_requested_ & ~irqs_disabled_; }
    void set_irqs_enabled(bool on) {
        k::__sim_io.irqs_enabled = on;
        note_irq_state();
    }
    // No nesting: handlers run with the CPU's interrupts off.
    void enter_irq_handler() {
        ++k::__sim_io.irq_depth;
        k::__sim_io.irqs_enabled = false;
        note_irq_state();
    }
    void leave_irq_handler() {
        k::__sim_io.irqs_enabled = true;
        --k::__sim_io.irq_depth;
        note_irq_state();
    }
    void set_irq_requested(unsigned irq, bool requested) {
        set_bit(irqs_requested_, irq, requested);
        note_irq_state();
    }
    // A line switched off for a storm, or on again by its next request.
    void set_irq_disabled(unsigned irq, bool disabled) {
        set_bit(irqs_disabled_, irq, disabled);
        note_irq_state();
    }
    // The modules' inlined accesses and points (asm/io.h) take the full way
    // while the CPU would take an interrupt at an interrupt point and while an
    // injection waits: this is called by the setters above, after every change
    // of the injections, by the lines after every change of theirs and by the
    // modules' inlined masking when the windows must follow its flag.
    void note_irq_state() {
        bool waiting = irqs_pending() != 0;
        bool open = !(waiting && irq_depth() == 0 && irqs_enabled()) && injections.empty();
        k::__sim_io.line_waiting = waiting;
        if (open != k::__sim_io.open)
            open_windows(open);
    }
    void open_windows(bool open) {
        k::__sim_io.open = open;
        for (std::size_t i = 0; i < plain_words.size(); ++i) {
            k::__sim_io.window[i].words = open ? plain_words[i] : 0;
            k::__sim_io.stores[i].words = open ? plain_stores[i] : 0;
        }
    }
    // After every change of the mappings, the bus's plain words or the
    // injections: the windows the inlined accesses take their words from.
    void resolve_plain_windows();
    std::array<unsigned long, 2> plain_words{}, plain_stores{}; // of those windows, while they are open
    void note_access(const void *address, std::size_t size, bool write, const void *code) {
        if (recording)
            record_access(address, size, write, code);
    }
    void record_access(const void *address, std::size_t size, bool write, const void *code);
    void log_text(const char *text);
    ModuleRecord *module_of(const k::module *m);
    void close_file(ProcessState &p, int fd);
    // The end of a process, in its own context: the last user of the file
    // table closes its files, through the drivers' release.
    void exit_process(ProcessState &p);
    void fput(std::shared_ptr<OpenFile> file);
    // Counts a call of that kind; true where it is the one to fail.
    bool fault_now(KernelFault call);

  private:
    static void set_bit(std::uint64_t &bits, unsigned bit, bool on) {
        bits = on ? bits | std::uint64_t(1) << bit : bits & ~(std::uint64_t(1) << bit);
    }
    std::uint64_t irqs_requested_ = 0;
    std::uint64_t irqs_disabled_ = 0;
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

} // namespace sim
