// The engine of the system-call fuzzer: it decodes an input into operations
// (syscall_ops.h has the language), sets up the board, the modules and the
// three control processes, hands each operation to the process that makes it
// or runs it itself, checks every result against the operation's prediction,
// and checks the modules' invariants after every operation and at every servo
// timer edge. What each operation decodes, calls and predicts is its entry in
// the table of syscall_cases.cpp; nothing here knows one operation from
// another.
#pragma once

#include "harness.h"
#include "syscall_ops.h"

#include <array>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mivo::fuzz {

// Feedback for libFuzzer beside code coverage (the modules' own code is built
// without it): a hash of what happened, counted.
void feature(std::uint32_t a, std::uint32_t b);
[[noreturn]] void breach(const std::string &what);
bool tracing();

class Input {
  public:
    Input(const std::uint8_t *data, std::size_t n) : data_(data), n_(n) {}
    bool byte(std::uint8_t &b) {
        if (at_ >= n_)
            return false;
        b = data_[at_++];
        return true;
    }
    bool word(std::uint32_t &w, unsigned bytes = 4) {
        w = 0;
        for (unsigned i = 0; i < bytes; ++i) {
            std::uint8_t b;
            if (!byte(b))
                return false;
            w |= std::uint32_t(b) << (8 * i);
        }
        return true;
    }

  private:
    const std::uint8_t *data_;
    std::size_t n_, at_ = 0;
};

struct Slot {
    long fd = -1;
    bool motor = false;
    unsigned minor = 0;
    std::uint64_t serial = 0; // tells one open from the next under the same number
    // Interrupt files: asynchronous notification on, and the owner F_SETOWN named.
    bool async = false;
    sim::Pid owner = 0;
    // Motor files: the first entry of the axis's sample history that its
    // samples may be, and past the last sample read.
    std::size_t samples_from = 0;
    // An fcntl or FIOASYNC of the file still in its call: its arming or owner
    // changes at a moment the engine does not see.
    bool changing = false;
    sim::Pid new_owner = 0;
};

using Slots = std::array<Slot, kSlots>;

// One control process or thread: it runs the operations the engine hands it.
// The third is a thread of the first and shares its descriptors, so that one
// can flush or close what the other waits on.
struct Proc {
    sim::Pid pid = 0;
    Slots own;
    Slots *slots = &own;
    std::function<void(sim::Process &)> pending;
    bool ready = false, busy = false, quit = false;
    bool wake_pending = false; // the engine's wake-up signal is sent, not yet handled
    // The files a call that may still sleep may hold: the one it began on,
    // and, when signals restart calls, each file opened under its descriptor
    // number since (a restart looks the number up afresh).
    std::vector<Slot> in_flight;
    std::uint32_t valid = 0, read_only = 0, page_end = 0;
    unsigned signals = 0; // SIGUSR1 and SIGIO handled, for what a blocking call may give
    // Sources whose armed file names it as owner were raised: each with its
    // acknowledgements then, so that a SIGIO settles only those handled before it.
    std::vector<std::pair<unsigned, std::uint64_t>> sigio_owed;
    // The same for raises that may or may not bring one: the file changed its
    // owner or arming meanwhile.
    std::vector<std::pair<unsigned, std::uint64_t>> sigio_maybe;
    bool sigio_merged = false;   // one owed may have merged with one the harness sent
    bool memory_changed = false; // its buffer page was unmapped while its call ran
};

// What the modules and the board showed at one moment: the values the getters
// may answer, read through the probe and from the board's registers.
struct Observation {
    std::uint64_t seq = 0;
    std::uint64_t periods = 0; // servo periods handled by then (source 0's acknowledgements)
    bool records = false;      // the motor module's axis records exist
    std::array<std::int32_t, 4> position{}, velocity{}, bemf{}, mcurrent{}, pwm{};
    std::array<std::int64_t, 4> accum{};
    std::array<std::int32_t, 4> drive{}; // the PWM word's signed drive, from the board
    std::array<std::uint16_t, 4> done{};
    std::uint16_t status = 0;
    std::int32_t frequency = -1;
};

// Files in the kernel: those in the descriptor tables, and those that a call
// still sleeping holds after another thread closed them. The latter are only
// maybe still there: a call restarted after a signal looks its descriptor up
// afresh, as the kernel's restart does, and lets the closed file go.
enum class Held { No, Maybe, Yes };

// The results allowed when a refusal depends on whether something is held.
std::vector<long> refused_if(Held held, long refusal, std::vector<long> otherwise);

constexpr long kAnyFd = LONG_MIN; // a marker no call returns, on 32- and 64-bit longs alike

// What a call may give, worked out just before it is made.
struct Prediction {
    std::string what;          // the call, for the trace and a breach
    std::vector<long> results; // kAnyFd: any descriptor
    // A call that sleeps: a signal handled during it may end it with -EINTR
    // (when signals do not restart calls) or with the whole records moved
    // before `whole` bytes.
    bool interruptible = false;
    std::uint32_t whole = 0;
    // A call that a signal restarts may find another file under its
    // descriptor: what it may give then (evaluated after the call).
    std::function<std::vector<long>()> restarted;
};

// How a call went, for the checks of what it left behind.
struct Outcome {
    long result = 0;
    bool signalled = false; // a signal was handled during it
    bool memory_changed = false;
    std::uint64_t first = 0, last = 0; // observations just before and just after it
};

// The decoded argument fields of one operation, in the order of its entry.
using Fields = std::array<std::uint32_t, 9>;

class Engine;

// What one operation of an input is working on: its fields, and for a call
// made by a process, that process and the descriptor slot it uses.
struct Context {
    explicit Context(Engine &e) : engine(e) {}
    Engine &engine;
    Fields fields{};
    Proc *proc = nullptr;
    Slot *slot = nullptr;
    sim::Process *process = nullptr; // while its call runs
    // Worked out when the operation is handed over, for its call.
    std::uint32_t address = 0, count = 0, command = 0;
    std::uint32_t result_at = 0;  // a getter's word 0
    std::size_t mark = 0;         // where a read's samples may begin in the axis's history
    Slot file;                    // the file as it was when handed over
    const Slots *table = nullptr; // the caller's descriptor table
};

// Who makes an operation.
enum class Target {
    Harness,  // the engine itself, from the scheduler
    FreeSlot, // a process with a free descriptor slot (fields 0 and 1: process, then what to open)
    OpenSlot, // a process on one of its open descriptors (fields 0 and 1: process, slot)
};

// One operation: its argument fields (decode), who makes it, what it may give
// (predict, just before the call), the call itself, and what the engine
// learns from its result. A harness operation has only act.
struct Operation {
    Operation() = default;
    Operation(const char *n, std::vector<unsigned> f, Target t = Target::Harness)
        : name(n), fields(std::move(f)), target(t) {}
    const char *name = "";
    std::vector<unsigned> fields; // byte widths of its arguments, in order
    Target target = Target::Harness;
    std::function<void(Context &)> prepare;       // on the scheduler, before it is handed over
    std::function<Prediction(Context &)> predict; // in the process, just before the call
    std::function<long(Context &)> call;
    std::function<void(Context &, const Outcome &)> effect; // after the result was checked
    std::function<void(Context &)> act;                     // a harness operation
};

const std::vector<Operation> &operations(); // indexed by Op

class Engine {
  public:
    explicit Engine(std::uint8_t setup);
    ~Engine();
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    void run(Input &in);

    // --- for the operations ---------------------------------------------------------
    sim::Kernel &kernel() { return sys_.kernel; }
    sim::System &system() { return sys_; }
    Proc &proc(std::uint32_t field) { return procs_[field % kProcesses]; }
    std::array<Proc, kProcesses> &procs() { return procs_; }
    bool restart() const { return restart_; }
    bool motor_loaded() const;
    bool interrupt_loaded() const;

    std::uint32_t address(const Proc &p, std::uint8_t where) const;
    // The kernel's access_ok: the range lies below the top of user space.
    static bool access_ok(std::uint32_t at, std::uint64_t n);
    // access_ok, and every byte mapped with the permission.
    static bool reachable(sim::Process &p, std::uint32_t at, std::uint64_t n, unsigned need);

    Held motor_minor_open(unsigned minor) const;
    Held interrupt_minor_open(unsigned minor) const;
    Held files_open(bool motor) const;

    bool kmalloc_may_fail() const;
    void fail_kmalloc_at(std::uint32_t n);

    // Checks a result against what is allowed; a breach aborts.
    static void expect(long got, const std::vector<long> &allowed, const std::string &call);

    // A file just opened into slot: a call restarted after a signal may find it.
    void opened(Slot &slot);

    // --- the model ---------------------------------------------------------------------
    // Takes an observation now; returns its number.
    std::uint64_t observe();
    // The observations from first to last (those still kept).
    std::vector<const Observation *> observations(std::uint64_t first, std::uint64_t last) const;
    // The positions that axis k took, one per servo period (the motor module's
    // state as observed, each step checked against the period's arithmetic);
    // kAnyPosition where a period went unobserved.
    static constexpr std::int64_t kAnyPosition = INT64_MIN;
    const std::vector<std::int64_t> &positions(unsigned axis) const { return positions_[axis]; }
    // The back-EMF offset and calibration that commands 8 and 14 set.
    void set_bemf_offset(unsigned axis, std::int16_t v) { offset_[axis] = v; }
    void set_bemf_calibrate(unsigned axis, std::uint16_t v) { calibrate_[axis] = v; }
    // A command changes axis k's position or arithmetic: the period check
    // skips it until the edge after the change.
    void unsettle(unsigned axis);
    // A call that may change axis k's position or arithmetic begins and ends:
    // its masked write may land at any edge in between (many, with a short
    // servo period), so the period check skips the axis from the call's
    // start to the edge after its end.
    void begin_change(unsigned axis) { ++changing_[axis]; }
    void end_change(unsigned axis) {
        --changing_[axis];
        unsettle(axis);
    }
    // A period went unobserved on axis k (a command changed its position
    // inside the call that the period interrupted).
    void unobserved_period(unsigned axis) { positions_[axis].push_back(kAnyPosition); }
    std::uint64_t periods();
    void motor_module_loaded();
    std::uint64_t next_serial() { return ++serials_; }

    // The interrupt module as the engine expects it.
    std::optional<unsigned> &missing_minor(bool motor) { return missing_[motor]; }
    void set_stuck(unsigned source, bool stuck);
    void raise(unsigned source);
    // The SIGIO that a raise of source brings to its armed file's owner.
    void raise_owed(unsigned source);
    // The SIGIO that the armed file's pending source brings to its owner.
    void signal_owed(const Slot &armed);
    void signal_at_wakeup(sim::Pid pid, int signal, unsigned point);
    void memory_changed(Proc &p);
    // Closes through their processes the files that keep a module loaded;
    // false when one of them is busy in a call.
    bool close_files(bool motor);
    void file_closed(const Slot &s);
    void interrupt_module_unloaded() { quarantined_.fill(false); }

  private:
    bool operation(const Operation &op, Input &in);
    void hand_over(const Operation &op, Context &ctx);
    void dispatch(Proc &p, std::function<void(sim::Process &)> op);
    void start(Proc &proc);
    template <typename Pred> Held any_file(Pred pred) const;
    void check_blocks();
    void check_probe(std::optional<std::uint32_t> read_bound);
    void after_operation();
    void on_edge();
    void check_periods(std::uint64_t edge);
    void check_owed(Proc &p);
    void owe(sim::Pid pid, unsigned source);
    void check_interrupts();
    const Slot *holder(unsigned source) const;
    Proc *owner_proc(sim::Pid pid);
    void finish();

    bool restart_;
    std::uint8_t period_;
    sim::System sys_;
    std::array<Proc, kProcesses> procs_;
    std::unique_ptr<rel::EdgeWatch> watch_;
    std::uint64_t kmalloc_target_ = 0;
    std::uint32_t last_read_threshold_ = 256; // at the last edge; the FIFO's size before the first

    std::uint64_t seq_ = 0, serials_ = 0;
    std::vector<Observation> log_; // the last observations
    std::array<std::vector<std::int64_t>, 4> positions_;
    std::array<std::int16_t, 4> offset_{};
    std::array<std::uint16_t, 4> calibrate_{2048, 2048, 2048, 2048};
    std::array<std::uint64_t, 4> settled_after_{}; // edges
    std::array<unsigned, 4> changing_{};           // calls in progress that may change the axis
    std::optional<Observation> last_edge_;         // at the last edge outside the handler
    std::uint64_t last_edge_number_ = 0;
    std::array<std::int32_t, 4> last_sums_{}; // back-EMF sums latched at that edge
    std::array<std::uint64_t, 4> history_periods_{};

    std::array<std::optional<unsigned>, 2> missing_; // a device that cdev_add did not add
    std::array<bool, 16> stuck_{}, quarantined_{};
    std::array<unsigned, 16> stuck_notices_{}, quarantines_{};
    std::vector<std::pair<sim::Pid, int>> wakeup_signals_; // sent at a point after the next edge
    std::vector<unsigned> wakeup_points_;
};

} // namespace mivo::fuzz
