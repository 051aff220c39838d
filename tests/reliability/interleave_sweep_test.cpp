// Interleaving sweeps: every system call on the motor and interrupt device
// files, every one of the 26 axis commands, module start and exit, each run
// once per interrupt point of the call with an interrupt injected at that
// point: the servo interrupt (the motor block's next timer edge, which latches
// the period's samples and raises source 0), a second source (3, whose device
// file the caller holds with SIGIO on, so a blocked call meets a signal), or
// both at once. User copies and GFP_KERNEL allocations are scheduling points
// (the kernel's sleeping mode). Every run starts from a fresh board in the same state, and
// after the call the invariants are checked:
//   - the probe's view: position equals the accumulator >> 11, an open axis
//     has its two FIFOs holding whole records within 0 and 256 bytes, the read
//     queue within its threshold after a servo period, the thresholds within
//     4 and 256;
//   - the enable register: source 0 and the caller's SIGIO source enabled,
//     no source that nobody holds;
//   - through the commands: the servo interrupt still runs, and one period
//     moves each axis by exactly that period's step (commands 5 and 9's pair);
//   - the samples of axis 1 are successive periods, none lost, repeated or
//     swapped;
//   - every set-point written to axis 2 is taken in order, or dropped by a
//     flush, a stop or a signal, never taken twice or out of order;
//   - nothing is left behind once files are closed and modules unloaded.
// A use of a freed queue is caught by AddressSanitizer in the sanitize build.
#include "harness.h"

#include "mivo/axis.hpp"

#include <gtest/gtest.h>

#include <climits>

#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>

namespace mivo::rel {
namespace {

constexpr unsigned kSubjectAxis = 1;  // the axis the calls and commands act on
constexpr unsigned kLedgerAxis = 2;   // the axis whose set-points are accounted for
constexpr unsigned kSignalSource = 3; // held by the caller with SIGIO on
constexpr unsigned kFileSource = 5;   // the interrupt device file the calls act on
constexpr std::int32_t kGainP = 256;  // pwm = set-point - position

enum class Inject { None, Servo, Second, Both };
const char *inject_name(Inject i) {
    switch (i) {
    case Inject::None:
        return "no interrupt";
    case Inject::Servo:
        return "servo interrupt";
    case Inject::Second:
        return "second source";
    case Inject::Both:
        return "servo and second source";
    }
    return "?";
}

// The state of one run, shared by the set-up, the call and the checks; all of
// it lives in the caller process.
struct Caller {
    Caller(sim::System &system, StepSource &steps, sim::Process &process)
        : sys(system), source(steps), p(process) {}
    sim::System &sys;
    StepSource &source;
    sim::Process &p;
    std::uint32_t block = 0, result = 0, buffer = 0;
    int axis1 = -1, axis2 = -1, irq_signal = -1, irq_file = -1;
    std::vector<std::int32_t> offered; // set-points written to the ledger axis, in order
    std::int32_t next_setpoint = 1;
    bool ledger_may_drop = false; // a flush, stop or release may have dropped some
    bool samples_break = false;   // the call changes axis 1's position or step
    std::int16_t offset1 = 0;
    std::uint16_t calibrate1 = 2048;
    unsigned sigio = 0;
    unsigned helpers = 0; // threads of the caller still in a call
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

// A blocking call that a signal ends gives -EINTR, or the whole records it
// had moved by then (short of its full count).
bool allowed(const Case &c, long r, Inject inject) {
    for (long a : c.allowed) {
        if (a == r || (a == kFd && r >= 0))
            return true;
    }
    bool signalled = inject == Inject::Second || inject == Inject::Both;
    bool short_count = r > 0 && r % 4 == 0 && r < c.allowed.front();
    return c.blocks && signalled && (r == kEINTR || short_count);
}

std::vector<Case> motor_file_cases() {
    std::vector<Case> cases;
    auto add = [&](std::string name, std::function<void(Caller &)> prepare,
                   std::function<long(Caller &)> call, std::vector<long> ok, bool blocks = false) {
        cases.push_back({std::move(name), std::move(prepare), std::move(call), std::move(ok), blocks});
    };
    auto none = [](Caller &) {};
    add(
        "open of axis 1", [](Caller &r) { r.p.close(r.axis1), r.axis1 = -1; },
        [](Caller &r) {
            long fd = r.p.open(sim::motor_node(kSubjectAxis), sim::kO_RDWR);
            r.axis1 = int(fd);
            return fd;
        },
        {kFd});
    add("second open of axis 1", none,
        [](Caller &r) { return r.p.open(sim::motor_node(kSubjectAxis), sim::kO_RDWR); }, {kEBUSY});
    add(
        "release of axis 1 with set-points queued and samples waiting",
        [](Caller &r) {
            r.write_values(r.axis1, {40, 41, 42});
        },
        [](Caller &r) {
            long result = r.p.close(r.axis1);
            r.axis1 = -1;
            return result;
        },
        {0});
    add(
        "read of 2 samples", none,
        [](Caller &r) {
            long result = 0;
            std::vector<std::int32_t> samples = r.read_samples(r.axis1, 2, result);
            samples.resize(result > 0 ? std::size_t(result) / 4 : 0);
            if (!check_step_samples(samples, kSubjectAxis).empty())
                r.fail("the read's samples: " + check_step_samples(samples, kSubjectAxis));
            return result;
        },
        {8}, true);
    add(
        "read of 10 samples in pieces, waiting", none,
        [](Caller &r) {
            long result = 0;
            std::vector<std::int32_t> samples = r.read_samples(r.axis1, 10, result);
            // Each piece is successive periods; between pieces the queue may
            // have dropped its oldest, so check the pieces of 5 (those that a
            // signal let through whole, when it came in the second).
            if (result >= 20) {
                for (std::size_t at = 0; at + 5 <= std::size_t(result) / 4; at += 5) {
                    std::vector<std::int32_t> piece(samples.begin() + long(at),
                                                    samples.begin() + long(at) + 5);
                    std::string bad = check_step_samples(piece, kSubjectAxis);
                    if (!bad.empty())
                        r.fail("the read's samples: " + bad);
                }
            }
            return result;
        },
        {40}, true);
    add(
        "write of 2 set-points with room", none, [](Caller &r) { return r.write_ledger(2); }, {8}, true);
    add(
        "write of 8 set-points in pieces, waiting for room", none,
        [](Caller &r) { return r.write_ledger(8); }, {32}, true);
    add(
        "flush of axis 2 while a thread of the caller waits to write",
        [](Caller &r) {
            r.ledger_may_drop = true;
            std::vector<std::int32_t> values = r.ledger_setpoints(12);
            r.offered.insert(r.offered.end(), values.begin(), values.end());
            std::uint32_t at = r.p.memory().allocate(64);
            for (std::size_t i = 0; i < values.size(); ++i)
                r.p.memory().store<std::int32_t>(at + std::uint32_t(4 * i), values[i]);
            int fd = r.axis2;
            ++r.helpers;
            r.kernel().spawn_thread(r.p.pid(), "writer", [fd, at, &r](sim::Process &t) {
                t.write(fd, at, 48);
                --r.helpers;
            });
            r.p.sleep_for(20 * sim::kMicrosecond); // the thread is asleep in its write now
        },
        [](Caller &r) { return r.command(r.axis2, MIVO_MOTOR_FLUSH_WRITE_QUEUE); }, {0});
    add(
        "close of axis 1 while a thread of the caller waits to read from it",
        [](Caller &r) {
            std::uint32_t at = r.p.memory().allocate(256);
            int fd = r.axis1;
            ++r.helpers;
            r.kernel().spawn_thread(r.p.pid(), "reader", [fd, at, &r](sim::Process &t) {
                // The file stays open for this read, which goes on to its end.
                if (t.read(fd, at, 200) != 200)
                    r.fail("the thread's read of a file closed meanwhile");
                --r.helpers;
            });
            r.p.sleep_for(20 * sim::kMicrosecond); // the thread is asleep in its read now
        },
        [](Caller &r) {
            long result = r.p.close(r.axis1);
            r.axis1 = -1;
            return result;
        },
        {0});
    return cases;
}

// Commands 0 to 25 on axis 1, with values that keep the checks exact, and the
// command numbers that do not exist.
std::vector<Case> command_cases() {
    struct Command {
        unsigned number;
        std::array<std::uint32_t, 5> words;
        bool getter;
        std::function<void(Caller &)> effect; // what the checks must know of it
    };
    auto keep = [](Caller &) {};
    const Command commands[] = {
        {MIVO_MOTOR_SET_PERIOD, {99}, false, keep},
        {MIVO_MOTOR_GET_FREQUENCY, {}, true, keep},
        {MIVO_MOTOR_GET_STATUS, {}, true, keep},
        {MIVO_MOTOR_SET_MODE, {7}, false, keep},
        {MIVO_MOTOR_GET_POSITION, {}, true, keep},
        {MIVO_MOTOR_GET_POSITION_VECTOR, {}, true, keep},
        {MIVO_MOTOR_SET_PWM, {std::uint32_t(-3)}, false, keep},
        {MIVO_MOTOR_GET_PWM, {}, true, keep},
        {MIVO_MOTOR_SET_BEMF_OFFSET,
         {2048},
         false,
         [](Caller &r) { r.offset1 = 2048, r.samples_break = true; }},
        {MIVO_MOTOR_SET_POSITION, {1000}, false, [](Caller &r) { r.samples_break = true; }},
        {MIVO_MOTOR_GET_MCURRENT, {}, true, keep},
        {MIVO_MOTOR_GET_MCURRENT_VECTOR, {}, true, keep},
        {MIVO_MOTOR_GET_VELOCITY, {}, true, keep},
        {MIVO_MOTOR_GET_VELOCITY_VECTOR, {}, true, keep},
        {MIVO_MOTOR_SET_BEMF_CALIBRATE,
         {4096},
         false,
         [](Caller &r) { r.calibrate1 = 4096, r.samples_break = true; }},
        {MIVO_MOTOR_SET_BEMF_TIMING, {5}, false, keep},
        {MIVO_MOTOR_SET_PIDV_GAINS, {std::uint32_t(kGainP), 3, 2, 1}, false, keep},
        {MIVO_MOTOR_SET_MAX_ERROR, {9}, false, keep},
        {MIVO_MOTOR_SET_MAX_INTEGRAL, {100}, false, keep},
        {MIVO_MOTOR_GET_DONE, {}, true, keep},
        {MIVO_MOTOR_SET_HOLD, {1}, false, keep},
        {MIVO_MOTOR_GET_BEMF, {}, true, keep},
        {MIVO_MOTOR_FLUSH_WRITE_QUEUE, {}, false, keep},
        {MIVO_MOTOR_SET_WRITE_QUEUE_SIZE, {40}, false, keep},
        {MIVO_MOTOR_STOP, {}, false, keep},
        {MIVO_MOTOR_SET_READ_QUEUE_SIZE, {40}, false, keep},
    };
    std::vector<Case> cases;
    for (const Command &c : commands) {
        Case k;
        k.name = "command " + std::to_string(c.number) + " (" + command_name(c.number) + ")";
        k.prepare = [](Caller &) {};
        k.call = [c](Caller &r) {
            std::array<std::uint32_t, 5> words = c.words;
            if (c.getter)
                words[0] = r.result;
            long result = r.command(r.axis1, c.number, words);
            c.effect(r);
            return result;
        };
        k.allowed = {0};
        cases.push_back(std::move(k));
    }
    for (unsigned number : {26u, 0xFFFFFFFFu}) {
        Case k;
        k.name = "command " + std::to_string(number) + " (none)";
        k.prepare = [](Caller &) {};
        k.call = [number](Caller &r) { return r.command(r.axis1, number, {r.result}); };
        k.allowed = {kEINVAL};
        cases.push_back(std::move(k));
    }
    return cases;
}

// Module start and exit with interrupts pending or arriving: exit of the motor
// module (source 0 unregistered while its edges keep coming), its start
// (edges pending before source 0 is enabled), and the same for the interrupt
// module with the second source raised.
std::vector<Case> module_cases() {
    std::vector<Case> cases;
    auto close_motor_files = [](Caller &r) {
        r.ledger_may_drop = true;
        r.p.close(r.axis1), r.p.close(r.axis2);
        r.axis1 = r.axis2 = -1;
    };
    auto unload_motor = [close_motor_files](Caller &r) {
        close_motor_files(r);
        if (r.kernel().rmmod(kProbeModule) != 0)
            r.fail("rmmod of the motor module in the set-up");
    };
    auto unload_both = [unload_motor](Caller &r) {
        unload_motor(r);
        r.p.close(r.irq_signal);
        r.irq_signal = -1;
        if (r.kernel().rmmod("mivointerrupt") != 0)
            r.fail("rmmod of the interrupt module in the set-up");
    };
    cases.push_back({"exit of the motor module",
                     close_motor_files,
                     [](Caller &r) { return long(r.kernel().rmmod(kProbeModule)); },
                     {0}});
    cases.push_back({"start of the motor module",
                     unload_motor,
                     [](Caller &r) { return long(r.kernel().insmod(probe_module_path())); },
                     {0}});
    cases.push_back({"exit of the interrupt module",
                     [unload_motor](Caller &r) {
                         unload_motor(r);
                         r.p.close(r.irq_signal);
                         r.irq_signal = -1;
                     },
                     [](Caller &r) { return long(r.kernel().rmmod("mivointerrupt")); },
                     {0}});
    cases.push_back(
        {"start of the interrupt module",
         unload_both,
         [](Caller &r) { return long(r.kernel().insmod(sim::System::module_path("mivointerrupt"))); },
         {0}});
    return cases;
}

// The interrupt device file of source 5, with source 5 as the second source,
// so that its own interrupt meets each step of open, fasync and release.
std::vector<Case> interrupt_file_cases() {
    auto open_file = [](Caller &r) {
        r.irq_file = int(r.p.open(sim::interrupt_node(kFileSource), sim::kO_RDWR));
        if (r.irq_file < 0 || r.p.fcntl(r.irq_file, sim::kF_SETOWN, r.p.pid()) != 0)
            r.fail("open of source 5's file in the set-up");
    };
    auto open_async = [open_file](Caller &r) {
        open_file(r);
        if (r.p.fcntl(r.irq_file, sim::kF_SETFL, sim::kO_ASYNC) != 0)
            r.fail("SIGIO on source 5's file in the set-up");
    };
    auto none = [](Caller &) {};
    std::vector<Case> cases = {
        {"open of an interrupt file",
         none,
         [](Caller &r) {
             long fd = r.p.open(sim::interrupt_node(kFileSource), sim::kO_RDONLY);
             r.irq_file = int(fd);
             return fd;
         },
         {kFd}},
        {"open of source 0's file, which the motor module holds",
         none,
         [](Caller &r) { return r.p.open(sim::interrupt_node(0), sim::kO_RDONLY); },
         {kEBUSY}},
        {"asynchronous notification on",
         open_file,
         [](Caller &r) { return r.p.fcntl(r.irq_file, sim::kF_SETFL, sim::kO_ASYNC); },
         {0}},
        {"asynchronous notification off",
         open_async,
         [](Caller &r) { return r.p.fcntl(r.irq_file, sim::kF_SETFL, 0); },
         {0}},
        {"release of an interrupt file with notification on",
         open_async,
         [](Caller &r) {
             long result = r.p.close(r.irq_file);
             r.irq_file = -1;
             return result;
         },
         {0}},
        {"read of an interrupt file",
         open_async,
         [](Caller &r) { return r.p.read(r.irq_file, r.buffer, 16); },
         {0}},
        {"write of an interrupt file",
         open_async,
         [](Caller &r) { return r.p.write(r.irq_file, r.buffer, 16); },
         {0}},
        {"ioctl of an interrupt file",
         open_async,
         [](Caller &r) { return r.p.ioctl(r.irq_file, 7, r.buffer); },
         {0}},
    };
    for (Case &c : cases)
        c.second_source = kFileSource;
    return cases;
}

// Races that are harmless, each with why, by the function of the handler's
// access and that of the interrupted code's (the comment beside the code says
// the same).
struct RaceSuppression {
    const char *handler_function, *process_function, *why;
};
const RaceSuppression kRaceSuppressions[] = {
    {"", "", ""}, // placeholder, matches nothing
};

const char *race_suppression(const sim::Race &race) {
    sim::CodeLocation handler = sim::code_location(race.handler.code);
    sim::CodeLocation process = sim::code_location(race.process.code);
    for (const RaceSuppression &e : kRaceSuppressions) {
        if (handler.function == e.handler_function && process.function == e.process_function)
            return e.why;
    }
    return nullptr;
}

// What one run did, for the sweep.
struct Outcome {
    std::uint64_t points = 0;               // interrupt points of the call
    std::vector<std::uint64_t> call_points; // those in the caller's own context, numbered from 1
    std::uint64_t access_points = 0;        // of those, the memory accesses' own (instrumented flavour)
    std::vector<sim::Race> races;           // of the caller against the injected interrupt
    bool leaked = false;                    // something was left behind at the end
    std::vector<std::string> broken;
};

class InterleaveSweep : public ::testing::Test {
  protected:
    // Runs the case once on a fresh board, with the injection at point n of
    // the call (none when n is 0).
    Outcome run_case(const Case &c, Inject inject, std::uint64_t n) {
        sim::SystemOptions options;
        auto sys = std::make_unique<sim::System>(options);
        // Copies and allocations may sleep, as on the board: the caller's
        // threads run in the middle of its calls there.
        sys->kernel.set_sleeping_calls(true);
        auto owned = std::make_unique<StepSource>(std::array<bool, 4>{false, false, true, false});
        StepSource &source = *owned;
        sys->board.motor_block().set_sample_source(std::move(owned));
        sys->board.motor_block().set_pwm_recording(true);
        Outcome out;
        if (sys->load_interrupt_module() != 0 || sys->kernel.insmod(probe_module_path()) != 0) {
            out.broken.push_back("the modules did not load");
            return out;
        }
        sim::System &s = *sys;
        s.kernel.run_process("caller", [&](sim::Process &p) {
            Caller r(s, source, p);
            r.block = p.memory().allocate(sizeof(mivo_motor_args));
            r.result = p.memory().allocate(16);
            r.buffer = p.memory().allocate(1024);
            p.sigaction(kSIGIO, {sim::SignalAction::Kind::Handler, [&r](int) { ++r.sigio; }, false});
            set_up(r);
            c.prepare(r);
            if (!r.broken.empty()) {
                out.broken = r.broken;
                return;
            }
            std::uint64_t before = s.kernel.interrupt_points();
            bool counting = n == 0;
            if (n > 0)
                s.kernel.inject_at_point(n, [&s, inject, &c] { interrupt(s, inject, c.second_source); });
            else
                count_points(s.kernel, before, counting, c.in_handler, out.call_points, out.access_points);
            // The race report: the accesses of the call, with the injected
            // source's own mask, for one source at a time.
            bool recording = sim::Kernel::instrumented_modules() && n > 0 && inject != Inject::Both;
            unsigned source = inject == Inject::Servo ? 0 : c.second_source;
            if (recording)
                s.kernel.record_accesses(
                    [&s, source] { return !(s.board.fpga_irq().enable() >> source & 1); });
            long result = c.call(r);
            if (recording)
                out.races = sim::find_races(s.kernel.stop_recording(), p.pid());
            counting = false;
            out.points = s.kernel.interrupt_points() - before;
            if (!allowed(c, result, inject))
                r.fail("the call gave " + std::to_string(result));
            check(r);
            out.broken = std::move(r.broken);
        });
        s.kernel.run(s.board.clock().now() + sim::kSecond); // threads the caller left
        // Everything goes: files with the caller, then both modules.
        if (s.kernel.module_loaded(kProbeModule) && s.kernel.rmmod(kProbeModule) != 0)
            out.broken.push_back("the motor module did not unload");
        if (s.kernel.module_loaded("mivointerrupt") && s.kernel.rmmod("mivointerrupt") != 0)
            out.broken.push_back("the interrupt module did not unload");
        Footprint left = footprint(s.kernel);
        if (!(left == Footprint{})) {
            std::ostringstream text;
            text << "left behind: " << left;
            out.broken.push_back(text.str());
            out.leaked = true;
        }
        return out;
    }

    // Notes every interrupt point that the caller itself reaches (not those of
    // handlers that run meanwhile: an edge forced inside the servo handler
    // would only tear the FPGA's samples, as a period overrun on the board does).
    static void count_points(sim::Kernel &k, std::uint64_t before, const bool &counting, bool in_handler,
                             std::vector<std::uint64_t> &points, std::uint64_t &access_points) {
        k.inject_at_point(1, [&k, before, &counting, in_handler, &points, &access_points] {
            if (!counting)
                return;
            if (k.in_irq() == in_handler) {
                points.push_back(k.interrupt_points() - before);
                access_points += k.at_memory_access();
            }
            count_points(k, before, counting, in_handler, points, access_points);
        });
    }

    static void interrupt(sim::System &s, Inject inject, unsigned second) {
        if (inject == Inject::Second || inject == Inject::Both)
            s.board.fpga_irq().raise(second);
        // The next edge, brought forward to this point; unless an edge is
        // already pending here, which a second one would overrun.
        bool pending = s.board.fpga_irq().status() & 1;
        if ((inject == Inject::Servo || inject == Inject::Both) && !pending) {
            if (std::optional<sim::Nanoseconds> edge = s.board.motor_block().next_edge())
                s.board.clock().advance_to(*edge);
        }
    }

    // The state every call starts from: both axes open and streaming, the
    // caller's SIGIO source armed, axis 1's read queue full.
    static void set_up(Caller &r) {
        r.irq_signal = r.open_signal_source(kSignalSource);
        r.axis1 = r.open_axis(kSubjectAxis);
        r.axis2 = r.open_axis(kLedgerAxis);
        if (r.axis1 < 0 || r.axis2 < 0)
            return;
        if (r.write_values(r.axis1, {30, 31, 32}) != 12 || r.write_ledger(4) != 16)
            r.fail("the set-up's writes");
        // Long enough for the read queue to fill to its threshold.
        for (int i = 0; i < 7; ++i) {
            if (!r.wait_period())
                r.fail("no servo period in the set-up");
        }
    }

    // The invariants after the call (see the file's head).
    static void check(Caller &r) {
        r.check_probe("right after the call");
        sim::Kernel &k = r.kernel();
        // The caller's threads end their calls (a closed file goes only then).
        for (int i = 0; i < 1000 && r.helpers; ++i)
            r.p.sleep_for(100 * sim::kMicrosecond);
        if (r.helpers)
            return r.fail("a thread of the caller is still in its call");
        // Back to the usual state: both modules, the axes and the SIGIO source.
        if (!k.module_loaded("mivointerrupt") && k.insmod(sim::System::module_path("mivointerrupt")) != 0)
            return r.fail("the interrupt module does not load again");
        if (r.irq_signal < 0)
            r.irq_signal = r.open_signal_source(kSignalSource);
        if (!k.module_loaded(kProbeModule) && k.insmod(probe_module_path()) != 0)
            return r.fail("the motor module does not load again");
        if (r.axis1 < 0)
            r.axis1 = r.open_axis(kSubjectAxis);
        if (r.axis2 < 0)
            r.axis2 = r.open_axis(kLedgerAxis);
        if (r.axis1 < 0 || r.axis2 < 0)
            return;
        if (r.kernel().module_loaded(kProbeModule) && !(r.sys.board.fpga_irq().enable() & 1))
            r.fail("source 0 is left masked");
        // The enable register as the holders left it: the caller's SIGIO
        // source on, and no source that nobody holds.
        std::uint16_t enabled = r.sys.board.fpga_irq().enable();
        unsigned held = 1u | 1u << kSignalSource | (r.irq_file >= 0 ? 1u << kFileSource : 0u);
        if (enabled & ~held)
            r.fail("a source that nobody holds is enabled: " + std::to_string(enabled & ~held));
        if (!(enabled & 1u << kSignalSource))
            r.fail("the caller's SIGIO source is left disabled");
        if (!r.wait_period())
            return r.fail("the servo interrupt has stopped");
        std::optional<motprobe_state> s = r.probe();
        r.check_probe("after a servo period", s ? std::optional(s->read_queue_size) : std::nullopt);

        // One period moves every axis by that period's step.
        r.command(r.axis1, MIVO_MOTOR_GET_POSITION_VECTOR, {r.result});
        std::vector<std::int32_t> p1 = load_words(r.p.memory(), r.result, 4);
        if (!r.wait_period())
            return r.fail("the servo interrupt has stopped");
        r.command(r.axis1, MIVO_MOTOR_GET_POSITION_VECTOR, {r.result});
        std::vector<std::int32_t> p2 = load_words(r.p.memory(), r.result, 4);
        for (unsigned k = 0; k < 4; ++k) {
            std::int32_t sum = r.source.last_step(k) * 2048;
            std::int32_t expect = k == kSubjectAxis ? position_delta(sum, r.offset1, r.calibrate1) / 2048
                                                    : position_delta(sum, 0, 2048) / 2048;
            if (std::int32_t(std::uint32_t(p2[k]) - std::uint32_t(p1[k])) != expect)
                r.fail("axis " + std::to_string(k) + " moved from " + std::to_string(p1[k]) + " to " +
                       std::to_string(p2[k]) + " in one period, not by " + std::to_string(expect));
        }

        // The samples of axis 1: what was queued, then only new ones.
        std::uint32_t threshold = s ? s->read_queue_size / 4 : 5;
        for (int round = 0; round < 2; ++round) {
            long got = 0;
            std::vector<std::int32_t> samples = r.read_samples(r.axis1, threshold, got);
            if (got != long(4 * threshold)) {
                r.fail("read of the samples gave " + std::to_string(got));
                break;
            }
            std::string bad = check_step_samples(samples, kSubjectAxis, r.offset1, r.calibrate1);
            if (!bad.empty() && !(round == 0 && r.samples_break))
                r.fail(std::string(round ? "new" : "queued") + " samples: " + bad);
        }

        // Every set-point of axis 2 taken in order once its queue is empty.
        for (int i = 0; i < 200; ++i) {
            std::optional<motprobe_state> now = r.probe();
            if (now && now->axis[kLedgerAxis].open && queue_length(now->axis[kLedgerAxis].write_queue) == 0)
                break;
            r.wait_period();
        }
        r.wait_period();
        std::vector<std::int32_t> taken =
            taken_setpoints(r.sys.board.motor_block().pwm_writes(), kLedgerAxis);
        std::string bad = check_setpoints(r.offered, taken, !r.ledger_may_drop);
        if (!bad.empty())
            r.fail("set-points of axis 2: " + bad);
        r.check_probe("at the end");
    }

    // Sweeps the case: a run without an interrupt gives the number of points,
    // then each point in turn with each injection.
    void sweep(const Case &c) {
        SCOPED_TRACE(c.name);
        std::uint64_t call_runs = 0;
        Outcome dry = run_case(c, Inject::None, 0);
        ASSERT_TRUE(dry.broken.empty()) << "without an injected interrupt: " << join(dry.broken);
        ASSERT_GT(dry.call_points.size(), 0u);
        for (Inject inject : {Inject::Servo, Inject::Second, Inject::Both}) {
            if (c.in_handler && inject != Inject::Second)
                continue; // the servo interrupt is the one running
            if (inject != Inject::Servo && !c.known_fault.empty()) {
                skipped_ += dry.call_points.size();
                std::cout << "skipped: " << c.name << ", " << inject_name(inject) << ": " << c.known_fault
                          << "\n";
                continue;
            }
            unsigned failures = 0;
            for (std::uint64_t n : dry.call_points) {
                Outcome o = run_case(c, inject, n);
                ++runs_;
                ++call_runs;
                leaks_ += o.leaked;
                for (const sim::Race &race : o.races)
                    note_race(c.name, inject, n, race);
                if (!o.broken.empty() && ++failures <= 3)
                    ADD_FAILURE() << c.name << ", " << inject_name(inject) << " at point " << n << " of "
                                  << dry.points << ": " << join(o.broken);
            }
            EXPECT_EQ(failures, 0u) << c.name << ", " << inject_name(inject)
                                    << ": runs that broke an invariant";
        }
        points_ += dry.call_points.size();
        access_points_ += dry.access_points;
        ++calls_;
        std::cout << "[figures] interleaving sweep, " << c.name << ": " << dry.call_points.size()
                  << " interrupt points (" << dry.call_points.size() - dry.access_points
                  << " without the memory accesses), " << call_runs << " interleavings" << std::endl;
    }

    // A race found at some interleaving: known ones (the suppressions, each
    // with why it is harmless) are counted; any other fails the sweep.
    void note_race(const std::string &call, Inject inject, std::uint64_t n, const sim::Race &race) {
        std::string text = race.text();
        text = text.substr(text.find(" (")); // one entry per pair of source lines, wherever the data lay
        const char *why = suppressed(race);
        auto [it, fresh] = races_.try_emplace(text, 0);
        ++it->second;
        if (!fresh)
            return;
        if (why)
            std::cout << "race (suppressed: " << why << "): " << text << "\n";
        else
            ADD_FAILURE() << call << ", " << inject_name(inject) << " at point " << n << ": " << text;
    }

    void print(const std::string &what) {
        std::size_t known = races_.size();
        print_figures("interleaving sweep, " + what,
                      std::to_string(calls_) + " calls, " + std::to_string(points_) + " interrupt points (" +
                          std::to_string(points_ - access_points_) + " without the memory accesses), " +
                          std::to_string(runs_) + " interleavings explored" +
                          (skipped_ ? " (" + std::to_string(skipped_) + " skipped for a known fault)" : "") +
                          ", leaks " + std::to_string(leaks_) +
                          (sim::Kernel::instrumented_modules()
                               ? ", races " + std::to_string(known) + " (" + std::to_string(suppressed_) +
                                     " shown harmless)"
                               : ""));
    }

    const char *suppressed(const sim::Race &race) {
        const char *why = race_suppression(race);
        std::string text = race.text();
        suppressed_ += why != nullptr && races_.count(text.substr(text.find(" ("))) == 0;
        return why;
    }

    unsigned calls_ = 0;
    std::uint64_t points_ = 0, access_points_ = 0, runs_ = 0, leaks_ = 0, skipped_ = 0, suppressed_ = 0;
    std::map<std::string, unsigned> races_;
};

// The servo handler itself, with the second source raised at each of its
// interrupt points (at each memory access in the instrumented flavour): the
// handler's loop must take it on its next pass without losing the period.
TEST_F(InterleaveSweep, ServoHandlerWithTheSecondSource) {
    Case c;
    c.name = "servo period";
    c.prepare = [](Caller &) {};
    c.call = [](Caller &r) { return r.wait_period() ? 0L : -1L; };
    c.allowed = {0};
    c.in_handler = true;
    sweep(c);
    print("the servo handler, second source");
}

TEST_F(InterleaveSweep, MotorDeviceFileCalls) {
    for (const Case &c : motor_file_cases())
        sweep(c);
    print("motor device file calls");
}

TEST_F(InterleaveSweep, EveryAxisCommand) {
    for (const Case &c : command_cases())
        sweep(c);
    print("commands 0 to 25 and two that do not exist");
}

TEST_F(InterleaveSweep, ModuleStartAndExit) {
    for (const Case &c : module_cases())
        sweep(c);
    print("module start and exit");
}

TEST_F(InterleaveSweep, InterruptDeviceFileCalls) {
    for (const Case &c : interrupt_file_cases())
        sweep(c);
    print("interrupt device file calls");
}

} // namespace
} // namespace mivo::rel
