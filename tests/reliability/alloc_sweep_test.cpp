// Allocation-failure sweeps: module start of both modules, the open of every
// axis and a whole bring-up, each run again with the 1st, 2nd, ... call of a
// kernel allocation failing (kmalloc, and the kernel's other fallible grants:
// ioremap, cdev_add, request_irq) until a run makes no such call any more.
// Every run must end in success or a clean error: nothing allocated, claimed,
// mapped, requested, reserved or added may be left behind, and the same
// system must work fully afterwards.
#include "faults.h"
#include "harness.h"
#include "host_board.h"
#include "program.h"
#include "trajectory.h"

#include "libc/process_calls.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>

namespace mivo::rel {
namespace {

constexpr std::uint64_t kMaxPoints = 500; // a sweep that runs longer has lost its way

// What one sweep of one fault kind met.
struct Tally {
    unsigned points = 0;    // calls failed in turn
    unsigned errors = 0;    // runs that ended in a clean error
    unsigned tolerated = 0; // runs that went on without what failed, as designed
    unsigned leaks = 0;     // runs that left something behind
    unsigned unusable = 0;  // runs after which the system did not work again
};

std::string describe(const std::map<Fault, Tally> &tallies) {
    std::ostringstream out;
    unsigned points = 0, leaks = 0, unusable = 0;
    for (const auto &[fault, t] : tallies) {
        out << fault_name(fault) << " " << t.points << " (clean errors " << t.errors
            << ", went on without it " << t.tolerated << "), ";
        points += t.points;
        leaks += t.leaks;
        unusable += t.unusable;
    }
    out << "allocation points failed " << points << ", leaks " << leaks << ", unusable afterwards "
        << unusable;
    return out.str();
}

// The minor that start logged as not added ("... error adding device N"), if any.
std::optional<unsigned> minor_not_added(const sim::Kernel &kernel, const std::string &tag) {
    const std::string prefix = "<1>" + tag + ": error adding device ";
    for (const std::string &line : kernel.dmesg()) {
        if (line.rfind(prefix, 0) == 0)
            return unsigned(std::stoul(line.substr(prefix.size())));
    }
    return std::nullopt;
}

class AllocSweep : public ::testing::Test {
  protected:
    sim::Kernel &kernel() { return sys_.kernel; }
    Footprint footprint() { return rel::footprint(sys_.kernel); }

    // Every device file in use from one process: each axis opened, set-points
    // written and samples read, the interrupt device files of sources 1 to 15
    // opened. A minor that start could not add must answer -ENXIO, all others
    // must work. Counts a failure in unusable.
    void exercise(std::optional<unsigned> absent_axis, std::optional<unsigned> absent_source,
                  unsigned &unusable) {
        unsigned failures = 0;
        kernel().run_process("user", [&](sim::Process &p) {
            std::uint32_t buffer = p.memory().allocate(64);
            for (unsigned axis = 0; axis < 4; ++axis) {
                long fd = p.open(sim::motor_node(axis), sim::kO_RDWR);
                if (absent_axis == axis) {
                    EXPECT_EQ(fd, kENXIO) << "axis " << axis << " was not added";
                    failures += fd != kENXIO;
                    continue;
                }
                EXPECT_GE(fd, 0) << "axis " << axis;
                if (fd < 0) {
                    ++failures;
                    continue;
                }
                p.memory().store<std::int32_t>(buffer, 7);
                p.memory().store<std::int32_t>(buffer + 4, 8);
                EXPECT_EQ(p.write(int(fd), buffer, 8), 8);
                EXPECT_EQ(p.read(int(fd), buffer, 8), 8) << "samples arrive on axis " << axis;
                EXPECT_EQ(p.close(int(fd)), 0);
            }
            for (unsigned source = 1; source < 16; ++source) {
                long fd = p.open(sim::interrupt_node(source), sim::kO_RDONLY);
                if (absent_source == source) {
                    EXPECT_EQ(fd, kENXIO) << "source " << source << " was not added";
                    failures += fd != kENXIO;
                    continue;
                }
                EXPECT_GE(fd, 0) << "source " << source;
                failures += fd < 0;
                if (fd >= 0) {
                    EXPECT_EQ(p.close(int(fd)), 0);
                }
            }
        });
        unusable += failures != 0;
    }

    // Loads whatever is missing of the two modules (without faults), uses every
    // device, and unloads again down to `keep_interrupt`.
    void expect_usable(bool keep_interrupt, Tally &t) {
        if (!kernel().module_loaded("mivointerrupt")) {
            ASSERT_EQ(sys_.load_interrupt_module(), 0);
        }
        if (!kernel().module_loaded("mivomotor")) {
            ASSERT_EQ(sys_.load_motor_module(), 0);
        }
        exercise(std::nullopt, std::nullopt, t.unusable);
        ASSERT_EQ(kernel().rmmod("mivomotor"), 0);
        if (!keep_interrupt) {
            ASSERT_EQ(kernel().rmmod("mivointerrupt"), 0);
        }
    }

    void expect_same(const Footprint &before, Tally &t, const std::string &when) {
        Footprint now = footprint();
        EXPECT_EQ(now, before) << when;
        t.leaks += !(now == before);
    }

    // One sweep of a module's start: for each fault kind, the 1st, 2nd, ...
    // call fails in turn until a start makes no such call any more. A failed
    // start must end in -ENOMEM, checked by failed; a start that went on without
    // what failed is used and unloaded by went_on; after runs each time.
    struct StartSweep {
        std::function<int()> load;
        std::string module; // what rmmod takes
        std::function<void(Tally &)> failed;
        std::function<void(Fault, Tally &)> went_on;
        std::function<void(Tally &)> after;
    };
    void sweep_start(const StartSweep &sweep, std::map<Fault, Tally> &tallies) {
        for (Fault fault : kFaults) {
            Tally &t = tallies[fault];
            for (std::uint64_t n = 1; n <= kMaxPoints && !HasFatalFailure(); ++n) {
                SCOPED_TRACE(testing::Message() << fault_name(fault) << " call " << n << " fails");
                kernel().clear_log();
                ArmedFault armed(kernel(), fault, n);
                int result = sweep.load();
                if (!armed.fired()) {
                    EXPECT_EQ(result, 0);
                    ASSERT_EQ(kernel().rmmod(sweep.module), 0);
                    break;
                }
                ++t.points;
                if (result != 0) {
                    ++t.errors;
                    EXPECT_EQ(result, fault_result(fault));
                    sweep.failed(t);
                } else {
                    ++t.tolerated;
                    sweep.went_on(fault, t);
                }
                if (!HasFatalFailure())
                    sweep.after(t);
            }
        }
    }

    sim::System sys_;
};

TEST_F(AllocSweep, InterruptModuleStart) {
    std::map<Fault, Tally> tallies;
    const Footprint empty = footprint();
    sweep_start(
        {[this] { return sys_.load_interrupt_module(); }, "mivointerrupt",
         [&](Tally &t) {
             expect_same(empty, t, "after the failed start");
             EXPECT_EQ(sys_.board.fpga_irq().enable(), 0);
         },
         [&](Fault fault, Tally &t) {
             // A device that could not be added (logged), or the bus set-up
             // range that could not be mapped (skipped like a taken range).
             std::optional<unsigned> absent = minor_not_added(kernel(), "mivo_interrupt");
             EXPECT_TRUE(absent.has_value() || fault == Fault::Ioremap || fault == Fault::RequestRegion)
                 << "start went on past a failed " << fault_name(fault) << " without saying so";
             ASSERT_EQ(sys_.load_motor_module(), 0);
             exercise(std::nullopt, absent, t.unusable);
             ASSERT_EQ(kernel().rmmod("mivomotor"), 0);
             ASSERT_EQ(kernel().rmmod("mivointerrupt"), 0);
             expect_same(empty, t, "after the start that went on");
         },
         [&](Tally &t) {
             expect_usable(false, t);
             expect_same(empty, t, "after using the system again");
         }},
        tallies);
    for (const auto &[fault, t] : tallies)
        EXPECT_GT(t.points, 0u) << "module start makes " << fault_name(fault) << " calls";
    print_figures("allocation sweep, mivointerrupt start", describe(tallies));
}

TEST_F(AllocSweep, MotorModuleStart) {
    ASSERT_EQ(sys_.load_interrupt_module(), 0);
    std::map<Fault, Tally> tallies;
    const Footprint loaded = footprint();
    sweep_start({[this] { return sys_.load_motor_module(); }, "mivomotor",
                 [&](Tally &t) {
                     expect_same(loaded, t, "after the failed start");
                     EXPECT_EQ(sys_.board.fpga_irq().enable() & 1, 0) << "source 0 must not be enabled";
                 },
                 [&](Fault, Tally &t) {
                     // A device that could not be added, or a board set-up range
                     // that could not be mapped (skipped like a taken range).
                     exercise(minor_not_added(kernel(), "mivo_motor"), std::nullopt, t.unusable);
                     ASSERT_EQ(kernel().rmmod("mivomotor"), 0);
                     expect_same(loaded, t, "after the start that went on");
                 },
                 [&](Tally &t) {
                     // Source 0 is free again: its device file opens.
                     kernel().run_process("user", [&](sim::Process &p) {
                         long fd = p.open(sim::interrupt_node(0), sim::kO_RDONLY);
                         EXPECT_GE(fd, 0) << "source 0 is still held";
                         if (fd >= 0)
                             p.close(int(fd));
                     });
                     expect_usable(true, t);
                     expect_same(loaded, t, "after using the system again");
                 }},
                tallies);
    for (const auto &[fault, t] : tallies) {
        if (fault != Fault::RequestIrq) {
            EXPECT_GT(t.points, 0u) << "module start makes " << fault_name(fault) << " calls";
        }
    }
    print_figures("allocation sweep, mivomotor start", describe(tallies));
}

TEST_F(AllocSweep, OpenOfEveryAxis) {
    ASSERT_EQ(sys_.load_interrupt_module(), 0);
    ASSERT_EQ(sys_.load_motor_module(), 0);
    std::map<Fault, Tally> tallies;
    for (Fault fault : kFaults) {
        Tally &t = tallies[fault];
        for (unsigned axis = 0; axis < 4; ++axis) {
            for (std::uint64_t n = 1; n <= kMaxPoints; ++n) {
                SCOPED_TRACE(testing::Message() << "open of axis " << axis << ", " << fault_name(fault)
                                                << " call " << n << " fails");
                bool done = false;
                kernel().run_process("user", [&](sim::Process &p) {
                    std::uint32_t buffer = p.memory().allocate(64);
                    // The other three axes are open and streaming meanwhile.
                    std::map<unsigned, int> others;
                    for (unsigned k = 0; k < 4; ++k) {
                        if (k != axis)
                            others[k] = int(p.open(sim::motor_node(k), sim::kO_RDWR));
                    }
                    const Footprint before = footprint();
                    ArmedFault armed(kernel(), fault, n);
                    long fd = p.open(sim::motor_node(axis), sim::kO_RDWR);
                    if (!armed.fired()) {
                        EXPECT_GE(fd, 0);
                        done = true;
                    } else {
                        ++t.points;
                        EXPECT_EQ(fd, kENOMEM) << "an open without its queues must fail";
                        if (fd < 0)
                            ++t.errors;
                        expect_same(before, t, "after the failed open");
                        fd = p.open(sim::motor_node(axis), sim::kO_RDWR);
                        EXPECT_GE(fd, 0) << "the axis opens once memory is there";
                    }
                    for (auto &[k, other] : others) {
                        EXPECT_GE(other, 0);
                        EXPECT_EQ(p.read(other, buffer, 8), 8) << "axis " << k << " still delivers samples";
                    }
                    if (fd >= 0) {
                        EXPECT_EQ(p.write(int(fd), buffer, 8), 8);
                        EXPECT_EQ(p.read(int(fd), buffer, 8), 8) << "the reopened axis delivers samples";
                    }
                });
                EXPECT_EQ(footprint().open_files, 0u);
                if (done)
                    break;
            }
        }
    }
    ASSERT_EQ(kernel().rmmod("mivomotor"), 0);
    ASSERT_EQ(kernel().rmmod("mivointerrupt"), 0);
    EXPECT_EQ(footprint(), Footprint{});
    EXPECT_GT(tallies[Fault::Kmalloc].points, 0u);
    print_figures("allocation sweep, open of every axis", describe(tallies));
}

// The main job's bring-up on a board booted as on the bench: config, both
// modules, the four-axis trajectory program, unloading. A failed step ends the
// bring-up there, and what it had done is undone.
TEST(AllocSweepBringUp, WholeBringUp) {
    bringup::HostBoard board;
    ASSERT_EQ(board.configure(MIVO_SAMPLE_BIT), 0);
    sim::Kernel &kernel = board.kernel();
    const runner::Trajectory trajectory = runner::default_trajectory(1000, 0.05);
    auto program = [&](SystemCalls &calls) {
        runner::run_trajectory(calls, trajectory, runner::ProgramOptions{});
        return 0;
    };
    // One bring-up: the modules' load result and the program's exit status,
    // with what the program reported.
    struct Outcome {
        long load = 0;
        int status = 0;
        std::string report;
        bool ok() const { return load == 0 && status == 0; }
    };
    auto bring_up = [&]() {
        Outcome o;
        std::ostringstream err;
        o.load = board.load_modules();
        if (o.load == 0)
            o.status = board.run(program, err);
        if (kernel.module_loaded("mivomotor")) {
            EXPECT_EQ(kernel.rmmod("mivomotor"), 0);
        }
        if (kernel.module_loaded("mivointerrupt")) {
            EXPECT_EQ(kernel.rmmod("mivointerrupt"), 0);
        }
        o.report = err.str();
        return o;
    };
    const Footprint empty = footprint(kernel);
    std::map<Fault, Tally> tallies;
    for (Fault fault : kFaults) {
        Tally &t = tallies[fault];
        for (std::uint64_t n = 1; n <= kMaxPoints; ++n) {
            SCOPED_TRACE(testing::Message() << fault_name(fault) << " call " << n << " fails");
            kernel.clear_log();
            ArmedFault armed(kernel, fault, n);
            Outcome o = bring_up();
            if (!armed.fired()) {
                EXPECT_TRUE(o.ok()) << o.report;
                break;
            }
            ++t.points;
            if (o.ok()) {
                ++t.tolerated;
            } else {
                ++t.errors;
                if (o.load != 0) {
                    EXPECT_EQ(o.load, fault_result(fault));
                } else {
                    // The program stopped at the call that failed for it: an
                    // axis without memory for its queues, or one that start
                    // could not add.
                    EXPECT_EQ(o.status, 1);
                    // (The C library's texts of the errors: they differ between C libraries.)
                    bool explained = o.report.find(std::strerror(ENOMEM)) != std::string::npos ||
                                     (fault == Fault::CdevAdd &&
                                      o.report.find(std::strerror(ENODEV)) != std::string::npos);
                    EXPECT_TRUE(explained) << o.report;
                }
            }
            Footprint now = footprint(kernel);
            EXPECT_EQ(now, empty);
            t.leaks += !(now == empty);
            Outcome again = bring_up();
            EXPECT_TRUE(again.ok()) << "the board works again: " << again.report;
            t.unusable += !again.ok();
            EXPECT_EQ(footprint(kernel), empty);
        }
    }
    EXPECT_GT(tallies[Fault::Kmalloc].points, 0u);
    print_figures("allocation sweep, whole bring-up", describe(tallies));
}

} // namespace
} // namespace mivo::rel
