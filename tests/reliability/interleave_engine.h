// The engine of the interleaving sweeps; the cases (the calls and what each
// may return) are in interleave_sweep_test.cpp. Each case runs once per
// interrupt point of its call, with an interrupt injected at that point: the
// servo interrupt (the motor block's next timer edge, which latches the
// period's samples and raises source 0), a second source (3, whose device
// file the caller holds with SIGIO on, so a blocked call meets a signal),
// both at once, source 3 becoming stuck, a storm of sources 3 and 7 raising
// each other in turn (the caller holds 7 as it holds 3), or a signal alone.
// User copies and GFP_KERNEL allocations are scheduling points (the kernel's
// sleeping mode). Every run starts from a fresh board in the same state, and
// after the call the invariants are checked:
//   - the probe's view: position equals the accumulator >> 11, an open axis
//     has its two FIFOs holding whole records within 0 and 256 bytes, the read
//     queue within its threshold after a servo period, the thresholds within
//     4 and 256;
//   - the enable register: source 0 and the caller's SIGIO sources enabled
//     (unless in quarantine), no source that nobody holds; the interrupt
//     module's copy of it equal to it;
//   - after a stuck source or a storm that met its sources enabled: the
//     stuck source, or one or both of the pair (the busiest), in quarantine
//     (the module's word), one notice each and none for any other source,
//     and still disabled after their holder unmasks them again;
//   - through the commands: the servo interrupt still runs, and one period
//     moves each axis by exactly that period's step (commands 5 and 9's pair);
//   - the samples of axis 1 are successive periods, none lost, repeated or
//     swapped;
//   - every set-point written to axis 2 is taken in order, or dropped by a
//     flush, a stop or a signal, never taken twice or out of order;
//   - nothing is left behind once files are closed and modules unloaded.
// A use of a freed queue is caught by AddressSanitizer in the sanitize build.
// With the modules built with an interrupt point at every memory access, each
// run also records the call's accesses for the race report: a race that no
// suppression explains fails the sweep. The figures of each call and of the
// whole sweep are printed as "[figures] interleaving sweep, ..." lines.
#pragma once

#include "harness.h"
#include "mivo/motor_ioctl.h"

#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mivo::rel {

constexpr unsigned kSubjectAxis = 1;  // the axis the calls and commands act on
constexpr unsigned kLedgerAxis = 2;   // the axis whose set-points are accounted for
constexpr unsigned kSignalSource = 3; // held by the caller with SIGIO on
constexpr unsigned kFileSource = 5;   // the interrupt device file the calls act on
constexpr unsigned kStormSource = 7;  // held by the caller with SIGIO on; storms with source 3
constexpr std::int32_t kGainP = 256;  // pwm = set-point - position
constexpr unsigned kClientSource = 9; // taken and freed by the test client's calls
constexpr const char *kClientModule = "irqclient";

// The state of one run, shared by the set-up, the call and the checks; all of
// it lives in the caller process.
struct Caller {
    Caller(sim::System &system, StepSource &steps, sim::Process &process)
        : sys(system), source(steps), p(process) {}
    sim::System &sys;
    StepSource &source;
    sim::Process &p;
    std::uint32_t block = 0, result = 0, buffer = 0;
    int axis1 = -1, axis2 = -1, irq_signal = -1, irq_storm = -1, irq_file = -1;
    std::vector<std::int32_t> offered; // set-points written to the ledger axis, in order
    std::int32_t next_setpoint = 1;
    bool ledger_may_drop = false; // a flush, stop or release may have dropped some
    bool samples_break = false;   // the call changes axis 1's position or step
    std::int16_t offset1 = 0;
    std::uint16_t calibrate1 = 2048;
    unsigned sigio = 0, sigusr1 = 0;
    // A stuck bit or a storm met enabled: which sources it may put in
    // quarantine (at least one of them), and those that it did.
    std::uint16_t quarantine_may = 0, quarantined = 0;
    std::array<unsigned, 16> stuck_notices{}; // "source N stuck" lines, per source
    unsigned helpers = 0;                     // threads of the caller still in a call
    std::uint16_t client_held = 0;            // sources that the test client (irqclient) holds
    std::vector<std::string> broken;

    sim::Kernel &kernel() { return sys.kernel; }
    void fail(const std::string &what) { broken.push_back(what); }

    long command(int fd, unsigned cmd, std::array<std::uint32_t, 5> words = {}) {
        mivo_motor_args args{};
        std::memcpy(args.word, words.data(), sizeof args.word);
        p.memory().store(block, args);
        return p.ioctl(fd, cmd, block);
    }
    // Set-points for the ledger axis: distinct from their neighbours and at
    // most 250, so the PWM word shows each one whole.
    std::vector<std::int32_t> ledger_setpoints(unsigned count) {
        std::vector<std::int32_t> out;
        for (unsigned i = 0; i < count; ++i) {
            out.push_back(next_setpoint);
            next_setpoint = next_setpoint % 250 + 1;
        }
        return out;
    }
    long write_values(int fd, const std::vector<std::int32_t> &values) {
        for (std::size_t i = 0; i < values.size(); ++i)
            p.memory().store<std::int32_t>(buffer + std::uint32_t(4 * i), values[i]);
        return p.write(fd, buffer, std::uint32_t(4 * values.size()));
    }
    // Only what the write reports was queued: a signal may end it early.
    long write_ledger(unsigned count) {
        std::vector<std::int32_t> values = ledger_setpoints(count);
        long result = write_values(axis2, values);
        if (result > 0)
            offered.insert(offered.end(), values.begin(), values.begin() + result / 4);
        return result;
    }
    std::vector<std::int32_t> read_samples(int fd, unsigned count, long &r) {
        r = p.read(fd, buffer, 4 * count);
        return load_words(p.memory(), buffer, count);
    }
    int open_axis(unsigned axis) {
        long fd = p.open(sim::motor_node(axis), sim::kO_RDWR);
        if (fd < 0) {
            fail("open of axis " + std::to_string(axis) + " gave " + std::to_string(fd));
            return -1;
        }
        if (command(int(fd), MIVO_MOTOR_SET_PIDV_GAINS, {std::uint32_t(kGainP), 0, 0, 0}) != 0)
            fail("gains of axis " + std::to_string(axis));
        return int(fd);
    }
    // The caller's SIGIO source: its interrupt file open, owned and async.
    int open_signal_source(unsigned source) {
        long fd = p.open(sim::interrupt_node(source), sim::kO_RDONLY);
        if (fd < 0 || p.fcntl(int(fd), sim::kF_SETOWN, p.pid()) != 0 ||
            p.fcntl(int(fd), sim::kF_SETFL, sim::kO_ASYNC) != 0) {
            fail("SIGIO set-up of source " + std::to_string(source));
            return -1;
        }
        return int(fd);
    }
    // Sleeps until the servo handler has run again; false when it does not
    // within 10 periods.
    bool wait_period() {
        sim::FpgaInterruptController &fpga = sys.board.fpga_irq();
        std::uint64_t acks = fpga.acknowledgements(0);
        for (int i = 0; i < 100; ++i) {
            p.sleep_for(100 * sim::kMicrosecond);
            if (fpga.acknowledgements(0) != acks)
                return true;
        }
        return false;
    }
    std::optional<motprobe_state> probe() { return snapshot(sys.kernel); }
    void check_probe(const char *when, std::optional<std::uint32_t> read_bound = std::nullopt) {
        std::optional<motprobe_state> s = probe();
        if (!s)
            return;
        for (const std::string &b : motor_invariants(*s, read_bound))
            fail(std::string(when) + ": " + b);
    }
};

// One system call or module operation, with the set-up before it and what it
// may return.
struct Case {
    std::string name;
    std::function<void(Caller &)> prepare; // not swept
    std::function<long(Caller &)> call;    // swept
    std::vector<long> allowed;             // results it may give; kFd for a descriptor
    bool blocks = false;                   // may sleep, so a signal may end it with -EINTR
    unsigned second_source = kSignalSource;
    std::string known_fault = {}; // runs only with the servo interrupt until this is fixed
    bool in_handler = false;      // swept at the points of the servo handler, with the second source
};
constexpr long kFd = LONG_MIN; // a marker no call returns, on 32- and 64-bit longs alike

// A race shown harmless, by the function of the handler's access and that of
// the interrupted code's, with why (the comment beside the code says the same).
struct RaceSuppression {
    const char *handler_function, *process_function, *why;
};

enum class Inject { None, Servo, Second, Both, Stuck, Storm, Signal };

// Sweeps cases and sums up their figures; the failures are the test's.
class InterleaveSweeper {
  public:
    explicit InterleaveSweeper(std::vector<RaceSuppression> suppressions)
        : suppressions_(std::move(suppressions)) {}
    // A run without an interrupt gives the number of points, then each point
    // in turn with each injection; prints the call's figures.
    void sweep(const Case &c);
    // The figures of the cases swept so far.
    void print(const std::string &what);

  private:
    void note_race(const std::string &call, Inject inject, std::uint64_t n, const sim::Race &race);
    const char *suppressed(const sim::Race &race);

    std::vector<RaceSuppression> suppressions_;
    unsigned calls_ = 0;
    std::uint64_t points_ = 0, access_points_ = 0, runs_ = 0, leaks_ = 0, skipped_ = 0, suppressed_ = 0;
    std::map<std::string, unsigned> races_;
    std::map<Inject, std::uint64_t> injections_; // runs per kind of injection
};

} // namespace mivo::rel
