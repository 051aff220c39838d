// Interleaving sweeps: every system call on the motor and interrupt device
// files, every one of the 26 axis commands, module start and exit, and the
// servo handler itself, each swept by the engine (interleave_engine.h) at
// every interrupt point of its call. Here are the cases: the set-up before
// each call, the call, and the results it may give.
#include "interleave_engine.h"

#include "mivo/axis.hpp"

#include <gtest/gtest.h>

namespace mivo::rel {
namespace {

// The motor device files of axis 1 (and the ledger axis 2): open, release,
// reads and writes that find what they need or wait for it, and a flush and a
// close that meet a thread of the caller inside its own call.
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
    auto close_signal_sources = [](Caller &r) {
        r.p.close(r.irq_signal), r.p.close(r.irq_storm);
        r.irq_signal = r.irq_storm = -1;
    };
    auto unload_both = [unload_motor, close_signal_sources](Caller &r) {
        unload_motor(r);
        close_signal_sources(r);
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
                     [unload_motor, close_signal_sources](Caller &r) {
                         unload_motor(r);
                         close_signal_sources(r);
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

// The interrupt module's functions as a kernel client calls them (the test
// client irqclient, in the caller's context), on source 9, which the second
// source is: register, unregister, enable, disable and time of a held source
// (the refusals pass no interrupt point; the unit tests have them).
std::vector<Case> client_cases() {
    struct Client {
        int (*register_source)(unsigned char, unsigned char, int);
        int (*unregister_source)(int);
        int (*enable)(unsigned char);
        int (*disable)(unsigned char);
        int (*time)(int, long *, long *);
    };
    auto client = [](Caller &r) {
        sim::Kernel &k = r.kernel();
        if (!k.module_loaded(kClientModule) && k.insmod(sim::System::module_path(kClientModule)) != 0)
            r.fail("the test client does not load");
        auto fn = [&k](const char *name) { return k.module_symbol(kClientModule, name); };
        return Client{reinterpret_cast<int (*)(unsigned char, unsigned char, int)>(fn("irqclient_register")),
                      reinterpret_cast<int (*)(int)>(fn("irqclient_unregister")),
                      reinterpret_cast<int (*)(unsigned char)>(fn("irqclient_enable")),
                      reinterpret_cast<int (*)(unsigned char)>(fn("irqclient_disable")),
                      reinterpret_cast<int (*)(int, long *, long *)>(fn("irqclient_time"))};
    };
    auto load = [client](Caller &r) { client(r); };
    auto hold = [client](Caller &r) {
        if (client(r).register_source(kClientSource, 1, 1) != 0 || client(r).enable(kClientSource) != 0)
            r.fail("the client's hold of source 9 in the set-up");
        r.client_held = 1u << kClientSource;
    };
    std::vector<Case> cases = {
        {"register of source 9 by a kernel client",
         load,
         [client](Caller &r) {
             int result = client(r).register_source(kClientSource, 1, 1);
             r.client_held = result == 0 ? 1u << kClientSource : 0;
             return long(result);
         },
         {0}},
        {"unregister of source 9",
         hold,
         [client](Caller &r) {
             int result = client(r).unregister_source(kClientSource);
             r.client_held = 0;
             return long(result);
         },
         {0}},
        {"enable of source 9",
         hold,
         [client](Caller &r) { return long(client(r).enable(kClientSource)); },
         {0}},
        {"disable of source 9",
         hold,
         [client](Caller &r) {
             int result = client(r).disable(kClientSource);
             client(r).enable(kClientSource); // as the holder found it, for the checks
             return long(result);
         },
         {0}},
        {"time of source 9",
         hold,
         [client](Caller &r) {
             long sec = 0, usec = 0;
             return long(client(r).time(kClientSource, &sec, &usec));
         },
         {0}},
    };
    for (Case &c : cases)
        c.second_source = kClientSource;
    return cases;
}

// Races shown harmless, each with why. None today: every race the report
// found was a fault, and mended.
const std::vector<RaceSuppression> kRaceSuppressions = {};

class InterleaveSweep : public ::testing::Test {
  protected:
    InterleaveSweeper sweeper_{kRaceSuppressions};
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
    sweeper_.sweep(c);
    sweeper_.print("the servo handler, second source");
}

TEST_F(InterleaveSweep, MotorDeviceFileCalls) {
    for (const Case &c : motor_file_cases())
        sweeper_.sweep(c);
    sweeper_.print("motor device file calls");
}

TEST_F(InterleaveSweep, EveryAxisCommand) {
    for (const Case &c : command_cases())
        sweeper_.sweep(c);
    sweeper_.print("commands 0 to 25 and two that do not exist");
}

TEST_F(InterleaveSweep, ModuleStartAndExit) {
    for (const Case &c : module_cases())
        sweeper_.sweep(c);
    sweeper_.print("module start and exit");
}

TEST_F(InterleaveSweep, KernelClientCalls) {
    for (const Case &c : client_cases())
        sweeper_.sweep(c);
    sweeper_.print("the interrupt module's functions, called by a kernel client");
}

TEST_F(InterleaveSweep, InterruptDeviceFileCalls) {
    for (const Case &c : interrupt_file_cases())
        sweeper_.sweep(c);
    sweeper_.print("interrupt device file calls");
}

} // namespace
} // namespace mivo::rel
