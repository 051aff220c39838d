// The host stand-in of the board's Linux 2.6 kernel: one CPU without kernel
// preemption, modules loaded from shared objects, character devices, processes
// with their own 32-bit address spaces, signals, and interrupts taken at the
// interrupt points of kernel code.
//
// One Kernel exists at a time; the C functions that modules call reach it
// through Kernel::instance(). The host thread that creates it is the CPU's idle
// context and runs the scheduler (run(), run_until(), ...). Every simulated
// process runs on a coroutine of its own, and exactly one context runs at a time.
//
// Where it is simpler than the board's kernel, and why that cannot hide a fault
// in these modules:
//   - No nested interrupts, and handlers run with the CPU's interrupts off. On
//     the board a handler requested without SA_INTERRUPT (as IRQ 32 is) runs
//     with the CPU's interrupts on, but its own line stays masked until it
//     returns, and the only other handlers that could come in between are
//     other drivers', which share no data with these modules; what the
//     modules' code does under local_irq_save behaves the same either way.
//   - One process runs kernel code until it sleeps or returns to user space,
//     as on the board's kernel, which is built without kernel preemption.
//   - Every process leads a process group of its own (with its threads), so
//     an asynchronous-notification owner -N is process N.
//
// Contexts: the methods marked "scheduler" may only be called from the host
// thread while no process runs; Process's system calls only from that process's
// own body; the rest from anywhere.
#pragma once

#include "board/bus.h"
#include "board/clock.h"
#include "board/irq.h"
#include "kernel/runtime/memory_access.h"
#include "kernel/runtime/process.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sim {

// The kernel calls whose failure the stand-in injects (Kernel::fail_at).
enum class KernelFault { Kmalloc, Ioremap, CdevAdd, RequestIrq, ChrdevRegion, RequestRegion };
inline constexpr std::size_t kKernelFaults = 6;

struct KernelState;

// Costs of kernel work in virtual time, so that a polling program sees time pass.
struct KernelCosts {
    Nanoseconds syscall = 2 * kMicrosecond;
    Nanoseconds context_switch = 5 * kMicrosecond;
    Nanoseconds interrupt_entry = 1 * kMicrosecond;
    Nanoseconds timeslice = 10 * kMillisecond; // user-space preemption between busy processes
};

class Kernel {
  public:
    Kernel(Clock &clock, Bus &bus, IrqLines &lines, KernelCosts costs = {});
    ~Kernel();
    Kernel(const Kernel &) = delete;
    Kernel &operator=(const Kernel &) = delete;

    static Kernel &instance();
    static bool exists();

    Clock &clock();
    Bus &bus();
    IrqLines &lines();

    // --- modules ---------------------------------------------------------------
    // insmod: checks the object's undefined names against the kernel's and the
    // loaded modules' exports (logging "<4>NAME: Unknown symbol SYM" and giving
    // -ENOENT, before anything is mapped), loads it and runs its init in process
    // context: in the calling process, or from the scheduler in a process of its
    // own. Returns 0, or init's negative result (the module is then unloaded).
    int insmod(const std::string &path);
    // rmmod by module name (the file name up to its first dot). -ENOENT when not
    // loaded; -EWOULDBLOCK while another module uses its symbols or a file of
    // its devices is open; -EBUSY for a module without exit.
    int rmmod(const std::string &name);
    bool module_loaded(const std::string &name) const;
    std::vector<std::string> loaded_modules() const;
    // Address of a symbol that a loaded module exports (for tests, like kallsyms).
    void *module_symbol(const std::string &module, const std::string &symbol) const;
    // Address of a variable of a loaded module, its static ones included (for
    // tests, like a kernel's full symbol list); null when it has none of that name.
    void *module_variable(const std::string &module, const std::string &name) const;
    static const std::vector<std::string> &kernel_exports();

    // --- device nodes, made outside the modules as mknod does ---------------------
    void mknod(const std::string &path, unsigned major, unsigned minor);
    // As unlink(2): 0, or -ENOENT when no node has that path.
    int unlink(const std::string &path);

    // --- processes and the scheduler ---------------------------------------------
    Pid spawn(const std::string &name, ProcessBody body);
    // A thread of a live process: it shares the process's address space and
    // descriptors (a file stays open until the last of them closes it).
    Pid spawn_thread(Pid parent, const std::string &name, ProcessBody body);
    Process *process(Pid pid); // null once it has exited and been reaped
    Process *current_process();
    // Scheduler: runs until pred() holds or virtual time reaches deadline, or
    // until nothing can happen any more (no runnable process, no pending event).
    // Returns pred().
    bool run_until(const std::function<bool()> &pred, Nanoseconds deadline = ~Nanoseconds(0));
    // Scheduler: runs until every process has exited (true), or nothing can happen.
    bool run(Nanoseconds deadline = ~Nanoseconds(0));
    void run_for(Nanoseconds duration);
    // Scheduler: spawns a process, runs until it exits and returns its status.
    int run_process(const std::string &name, ProcessBody body);
    // code: the si_code the handler sees (Process::signal_code).
    void send_signal(Pid pid, int signal, int code = 0);
    std::size_t live_processes() const;

    // The sleeping mode: copy_to_user, copy_from_user and kmalloc(GFP_KERNEL)
    // are scheduling points, as where they may sleep on the board; another
    // ready process or thread runs there. Off by default. Whatever the mode,
    // each of them stops the run when called in interrupt context or with the
    // CPU's interrupts off.
    void set_sleeping_calls(bool on);

    // --- interrupts ------------------------------------------------------------------
    bool irqs_enabled() const;
    bool in_irq() const;
    // Kernel code calls this wherever an interrupt may be taken.
    void interrupt_point();
    // Test hook: at the nth interrupt point from now (1 = the next one), action
    // runs (a device raises its line, say) before the point looks at the lines.
    void inject_at_point(std::uint64_t n, std::function<void()> action);
    std::uint64_t interrupt_points() const;
    std::uint64_t interrupts_taken() const;
    std::vector<unsigned> requested_irqs() const;
    // Whether the modules are built with an interrupt point at every load and
    // store (the instrumented flavour), and with that the kernel's copies one
    // per word.
    static bool instrumented_modules();
    // Keeps every memory access of module code from now on, until
    // stop_recording(); held_off, when given, is asked at each access whether
    // something besides the CPU's flag holds the interrupt of interest off
    // (the source's own mask, say).
    void record_accesses(std::function<bool()> held_off = {});
    std::vector<MemoryAccess> stop_recording();
    // Whether the interrupt point being passed is a memory access's own (one
    // that only the instrumented flavour has); for the sweeps' figures.
    bool at_memory_access() const;
    // Requests a line for a dummy handler, as another driver would (tests).
    bool hold_irq(unsigned irq, const std::string &name);

    // --- memory and fault injection ----------------------------------------------------
    std::size_t kmalloc_bytes() const;
    std::size_t kmalloc_blocks() const;
    std::uint64_t kmalloc_calls() const;
    // The nth call of that kind from now fails (1 = the next one); 0 switches
    // the injection off. register_chrdev_region fails with -ENOMEM (its record
    // not allocated), __request_region with no claim.
    void fail_at(KernelFault call, std::uint64_t n);

    // --- resources, for tests and the board set-up --------------------------------------
    // Claims a physical range by name, as another driver would (true on success).
    bool claim_region(unsigned long start, unsigned long length, const std::string &name);
    void release_region(unsigned long start, unsigned long length);
    std::vector<std::string> claimed_regions() const; // "name start-end" each
    std::size_t mappings() const;
    bool chrdev_region_reserved(unsigned major, unsigned minor) const;
    bool reserve_chrdev_region(unsigned major, unsigned minor, unsigned count, const std::string &name);
    std::size_t reserved_chrdev_regions() const;
    std::size_t live_cdevs() const;
    std::size_t fasync_entries() const;
    std::size_t open_files() const;

    // --- the kernel log ---------------------------------------------------------------
    // A ring of 16 KiB, as a 2.6 kernel's usual configuration has it: the
    // newest lines whose text (with a newline each) fits, older ones lost.
    // Lines as logged, each with the "<N>" level prefix it was logged with; a
    // line that is still open (no newline yet) comes last. A test that needs
    // more reads the lines as they come (set_log_listener).
    std::vector<std::string> dmesg() const;
    void clear_log();
    // Lines that made room for newer ones since the kernel started.
    std::uint64_t log_lines_lost() const;
    // Called with each completed line, as it is completed.
    void set_log_listener(std::function<void(const std::string &)> listener);

    // Time of day of the board, from its clock.
    void time_of_day(long &seconds, long &microseconds) const;
    void set_epoch(std::uint64_t seconds_at_power_on);

    KernelState &state() { return *s_; }

  private:
    Pid start_task(const std::string &name, ProcessBody body, ProcessState *share_with);
    void unload_all_modules();
    int load_module(const std::string &path);
    int unload_module(const std::string &name);
    int in_process_context(const char *command, const std::function<int()> &call);
    std::unique_ptr<KernelState> s_;
};

// Stops the run with a message: a broken kernel rule (sleeping in an interrupt,
// a bad I/O address), not an error a program could handle.
[[noreturn]] void fatal(const char *format, ...) __attribute__((format(printf, 1, 2)));

} // namespace sim
