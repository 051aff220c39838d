// Masking: a servo interrupt forced at every interrupt point of each masked
// command, alone or with a second enabled source (an interrupt device file
// with SIGIO on) raised at the same point. No servo period may run inside the
// command's masked section, an edge that fell inside must run its period once
// right after the unmask, and what the command reads or writes must come from,
// or reach, whole periods. The same for the queue steps of reads and writes,
// which mask the processor's interrupts instead. Each sweep prints its figures
// per call ("[figures] masking sweep, ...").
#include "device_fixture.h"
#include "mivo/axis.hpp"
#include "point_count.h"

#include <algorithm>
#include <iostream>
#include <map>
#include <memory>

namespace mivo::test {
namespace {

constexpr sim::PhysAddr kEnable = sim::kFpgaIrqBase + sim::FpgaInterruptController::kEnable;
constexpr sim::PhysAddr kStatus = sim::kFpgaIrqBase + sim::FpgaInterruptController::kStatus;

// Period i moves axis k by (k + 1) x (1 + i % 3) counts and gives it a current
// sum of 16 times that, so that the four axes' values are in proportion within
// one period and neighbouring periods differ.
class PatternSource : public sim::SampleSource {
  public:
    static std::int32_t step(unsigned axis, std::uint64_t index) {
        return std::int32_t((axis + 1) * (1 + index % 3));
    }
    sim::PeriodSamples next_period(const sim::PeriodInputs &inputs) override {
        last_index = inputs.index;
        sim::PeriodSamples period{};
        for (unsigned k = 0; k < 4; ++k) {
            period[k].bemf.fill(std::int16_t(step(k, inputs.index) * 2048 / 16));
            period[k].current.fill(std::int16_t(step(k, inputs.index)));
        }
        return period;
    }
    std::uint64_t last_index = 0;
};

struct Sweep {
    unsigned command;
    std::array<std::uint32_t, 5> words; // word 0 of a getter is filled in
    bool getter;
};

class MaskingTest : public DeviceTest {
  protected:
    void SetUp() override {
        auto source = std::make_unique<PatternSource>();
        pattern_ = source.get();
        block().set_sample_source(std::move(source));
        load_both();
        start_timer();
    }

    // Where the servo periods ran, in the trace of one call. A handler run
    // spans from a status read that finds an enabled source pending to the
    // read that finds none (enabled as the trace's last enable write left it);
    // a servo period is the acknowledgment of source 0. The section is the
    // command's own masking, in process context.
    struct Section {
        bool masked = false, unmasked = false;
        bool period_inside = false;
        bool deferred = false;      // source 0 was seen pending inside the section
        bool run_at_unmask = false; // a handler run with source 0 came right after the unmask
        unsigned periods = 0;
    };
    Section analyse(std::uint16_t enabled) {
        Section s;
        bool in_handler = false, in_section = false, after_unmask = false;
        for (const sim::BusAccess &a : sys_.board.bus().trace()) {
            if (after_unmask) {
                after_unmask = false;
                s.run_at_unmask = a.address == kStatus && !a.is_write && (a.value & 1);
            }
            if (a.address == kStatus) {
                if (a.is_write && (a.value & 1)) {
                    ++s.periods;
                    s.period_inside |= in_section;
                } else if (!a.is_write) {
                    in_handler = (a.value & enabled) != 0;
                    s.deferred |= in_section && (a.value & 1);
                }
                continue;
            }
            if (a.address != kEnable || !a.is_write)
                continue;
            enabled = std::uint16_t(a.value);
            if (in_handler)
                continue;
            if (!(a.value & 1) && !s.masked) {
                s.masked = in_section = true;
            } else if ((a.value & 1) && in_section) {
                in_section = false;
                s.unmasked = true;
                after_unmask = s.deferred;
            }
        }
        return s;
    }

    // Runs the command once for each of its interrupt points, with the next timer
    // edge forced at that point (and, with second, source 5 raised there too);
    // check runs after each call.
    void sweep(Program &p, int fd, const Sweep &c, const std::function<void(std::uint32_t result)> &check,
               bool second = false) {
        std::uint32_t result = p.memory().allocate(16);
        std::array<std::uint32_t, 5> words = c.words;
        if (c.getter)
            words[0] = result;
        long dry = 0;
        unsigned points =
            count_points(command_call(c.command), [&] { dry = p.command(fd, c.command, words); });
        ASSERT_EQ(dry, 0);
        ASSERT_GT(points, 3u);
        for (unsigned n = 1; n <= points; ++n) {
            note_run(command_call(c.command));
            SCOPED_TRACE(testing::Message() << "command " << c.command << ", interrupt at point " << n
                                            << (second ? ", with source 5" : ""));
            std::uint16_t enabled = fpga().enable();
            std::uint64_t acks5 = fpga().acknowledgements(kSecondSource);
            sys_.board.bus().clear_trace();
            sys_.board.bus().set_tracing(true);
            kernel().inject_at_point(n, [this, second] {
                sys_.board.clock().advance_to(*block().next_edge());
                if (second)
                    fpga().raise(kSecondSource);
            });
            EXPECT_EQ(p.command(fd, c.command, words), 0);
            sys_.board.bus().set_tracing(false);
            Section s = analyse(enabled);
            deferred_ += s.deferred;
            EXPECT_TRUE(s.masked && s.unmasked) << "the command masks source 0";
            EXPECT_GE(s.periods, 1u) << "the forced interrupt was taken";
            EXPECT_FALSE(s.period_inside) << "a servo period ran inside the masked section";
            EXPECT_TRUE(s.run_at_unmask || !s.deferred)
                << "the edge inside the section waited past the unmask";
            EXPECT_EQ(fpga().acknowledgements(0), fpga().raises(0)) << "every edge handled once";
            EXPECT_EQ(fpga().enable(), enabled) << "the enable register as the process left it";
            EXPECT_EQ(fpga().acknowledgements(kSecondSource), acks5 + (second ? 1 : 0)) << "source 5 handled";
            check(result);
        }
    }

    // The servo timer's next edge, brought forward to now.
    void force_edge() { sys_.board.clock().advance_to(*block().next_edge()); }

    // The program's interrupt device file of source 5, with SIGIO on (caught).
    void arm_second_source(Program &p) {
        p.process().sigaction(kSIGIO, {sim::SignalAction::Kind::Handler, [this](int) { ++sigio_; }, false});
        long fd = p.process().open(sim::interrupt_node(kSecondSource), sim::kO_RDONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(p.process().fcntl(int(fd), sim::kF_SETOWN, p.process().pid()), 0);
        ASSERT_EQ(p.process().fcntl(int(fd), sim::kF_SETFL, sim::kO_ASYNC), 0);
        ASSERT_EQ(fpga().enable(), 0x0021);
    }

    // The interrupt points of one run of call (all of them, the handlers' that
    // come meanwhile included); the call's figures keep the count of its first run.
    unsigned count_points(const std::string &call, const std::function<void()> &run_call) {
        std::uint64_t before = kernel().interrupt_points();
        PointCount count(kernel());
        run_call();
        count.stop();
        unsigned points = unsigned(kernel().interrupt_points() - before);
        note_points(call, points, count.access_points());
        return points;
    }
    // Only the points of the calling process, numbered as inject_at_point() counts them.
    std::vector<std::uint64_t> process_points(const std::string &call,
                                              const std::function<void()> &run_call) {
        PointCount count(kernel(), PointCount::Context::Process);
        run_call();
        count.stop();
        note_points(call, count.points().size(), count.access_points());
        return count.points();
    }
    void note_points(const std::string &call, std::uint64_t points, std::uint64_t accesses) {
        auto [figures, fresh] = figures_.try_emplace(call, Figures{points, accesses, 0});
        if (fresh)
            order_.push_back(call);
    }
    void note_run(const std::string &call) { ++figures_[call].runs; }
    static std::string command_call(unsigned command) {
        return "command " + std::to_string(command) + " (" + command_name(command) + ")";
    }

    // The figures of this test's sweeps, per call and in all, as the
    // interleaving sweep prints its own.
    void TearDown() override {
        std::string test = testing::UnitTest::GetInstance()->current_test_info()->name();
        Figures all;
        for (const std::string &call : order_) {
            const Figures &f = figures_[call];
            std::cout << "[figures] masking sweep, " << call << ": " << f.points << " interrupt points ("
                      << f.points - f.accesses << " without the memory accesses), " << f.runs
                      << " interleavings" << std::endl;
            all.points += f.points, all.accesses += f.accesses, all.runs += f.runs;
        }
        std::cout << "[figures] masking sweep, " << test << ": " << figures_.size() << " calls, "
                  << all.points << " interrupt points (" << all.points - all.accesses
                  << " without the memory accesses), " << all.runs << " interleavings explored" << std::endl;
    }

    struct Figures {
        std::uint64_t points = 0, accesses = 0, runs = 0;
    };
    std::map<std::string, Figures> figures_;
    std::vector<std::string> order_; // of the first sweep of each call
    static constexpr unsigned kSecondSource = 5;
    static constexpr int kSIGIO = 29;
    unsigned sigio_ = 0;
    unsigned deferred_ = 0; // runs whose edge fell inside the masked section
    PatternSource *pattern_ = nullptr;
};

TEST_F(MaskingTest, NoServoPeriodInsideAnyMaskedCommand) {
    const Sweep sweeps[] = {
        {MIVO_MOTOR_SET_PERIOD, {255}, false},
        {MIVO_MOTOR_GET_FREQUENCY, {}, true},
        {MIVO_MOTOR_GET_POSITION, {}, true},
        {MIVO_MOTOR_SET_PWM, {std::uint32_t(-3)}, false},
        {MIVO_MOTOR_GET_PWM, {}, true},
        {MIVO_MOTOR_SET_BEMF_OFFSET, {0}, false},
        {MIVO_MOTOR_GET_MCURRENT, {}, true},
        {MIVO_MOTOR_GET_VELOCITY, {}, true},
        {MIVO_MOTOR_SET_BEMF_CALIBRATE, {2048}, false},
        {MIVO_MOTOR_SET_BEMF_TIMING, {5}, false},
        {MIVO_MOTOR_SET_PIDV_GAINS, {1, 0, 0, 0}, false},
        {MIVO_MOTOR_SET_MAX_ERROR, {9}, false},
        {MIVO_MOTOR_SET_MAX_INTEGRAL, {100}, false},
        {MIVO_MOTOR_GET_DONE, {}, true},
        {MIVO_MOTOR_SET_HOLD, {1}, false},
        {MIVO_MOTOR_GET_BEMF, {}, true},
        {MIVO_MOTOR_STOP, {}, false},
    };
    run([&](Program &p) {
        int fd = p.open(2);
        ASSERT_GE(fd, 0);
        for (const Sweep &c : sweeps)
            sweep(p, fd, c, [](std::uint32_t) {});
        // Again with a second enabled source raising the line at each point.
        arm_second_source(p);
        unsigned sigio = sigio_;
        unsigned runs = 0;
        for (const Sweep &c : sweeps) {
            std::uint64_t before = fpga().acknowledgements(kSecondSource);
            sweep(
                p, fd, c, [](std::uint32_t) {}, true);
            runs += unsigned(fpga().acknowledgements(kSecondSource) - before);
        }
        EXPECT_EQ(sigio_ - sigio, runs) << "each of source 5's interrupts signalled the program";
        EXPECT_GT(deferred_, 2 * std::size(sweeps)) << "edges inside the sections, alone and with source 5";
    });
}

TEST_F(MaskingTest, VectorGettersReadOnePeriod) {
    run([&](Program &p) {
        int fds[4];
        for (unsigned k = 0; k < 4; ++k) {
            fds[k] = p.open(k);
            // held with a gain, so that every axis drives and shows a current
            EXPECT_EQ(p.command(fds[k], MIVO_MOTOR_SET_PIDV_GAINS, {1, 0, 0, 0}), 0);
            EXPECT_EQ(p.command(fds[k], MIVO_MOTOR_SET_HOLD, {1}), 0);
        }
        p.process().sleep_for(5 * sim::kMillisecond);
        for (bool second : {false, true}) {
            if (second)
                arm_second_source(p);
            for (unsigned command : {MIVO_MOTOR_GET_POSITION_VECTOR, MIVO_MOTOR_GET_MCURRENT_VECTOR,
                                     MIVO_MOTOR_GET_VELOCITY_VECTOR}) {
                sweep(
                    p, fds[1], {command, {}, true},
                    [&](std::uint32_t result) {
                        std::int32_t first = p.memory().load<std::int32_t>(result);
                        EXPECT_NE(first, 0);
                        for (unsigned k = 1; k < 4; ++k)
                            EXPECT_EQ(p.memory().load<std::int32_t>(result + 4 * k),
                                      std::int32_t(k + 1) * first)
                                << "axis " << k << " is from another period than axis 0";
                    },
                    second);
            }
        }
    });
}

TEST_F(MaskingTest, PositionSetKeepsPositionAndAccumulatorTogether) {
    run([&](Program &p) {
        int fd = p.open(3);
        for (bool second : {false, true}) {
            if (second)
                arm_second_source(p);
            sweep(
                p, fd, {MIVO_MOTOR_SET_POSITION, {1000}, false},
                [&](std::uint32_t) {
                    // had a period run between the two stores, the next period would add
                    // its delta to an accumulator that the stale position does not show
                    std::int32_t before = p.get32(fd, MIVO_MOTOR_GET_POSITION);
                    std::uint64_t edge = edges();
                    while (edges() == edge)
                        p.process().sleep_for(100 * sim::kMicrosecond);
                    std::int32_t after = p.get32(fd, MIVO_MOTOR_GET_POSITION);
                    EXPECT_EQ(after - before, PatternSource::step(3, pattern_->last_index));
                },
                second);
        }
    });
}

// Whether samples of an axis are successive periods of the pattern: each step
// is one period's and follows the one before in the cycle of three.
std::string successive_periods(const std::vector<std::int32_t> &samples, unsigned axis) {
    std::int32_t unit = std::int32_t(axis + 1), last_step = 0;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        std::int32_t step = std::int32_t(std::uint32_t(samples[i]) - std::uint32_t(samples[i - 1]));
        bool one_period = step % unit == 0 && step / unit >= 1 && step / unit <= 3;
        if (!one_period || (last_step && step / unit != last_step % 3 + 1))
            return "sample " + std::to_string(i) + " moved by " + std::to_string(step) + " after a step of " +
                   std::to_string(last_step * unit);
        last_step = step / unit;
    }
    return "";
}

// The queue steps mask the processor's interrupts, not source 0, so a servo
// period forced at any interrupt point of a read or a write comes before or
// after each step, never inside one. Inside a read's take the period's drop of
// the oldest sample is undone and a newer sample lost; inside a write's put
// the period takes the last set-point, which empties and rewinds the queue, so
// that the new set-points land where the queue no longer looks.
TEST_F(MaskingTest, SampleReadsAreOneStepForTheServoPeriod) {
    const std::string call = "read of 2 samples from a full queue";
    run([&](Program &p) {
        int fd = p.open(0);
        ASSERT_GE(fd, 0);
        // Once the queue is full (5 samples at the threshold of 20 bytes), the
        // read of 2 with the edge forced at point n, then the next 5 samples.
        std::vector<std::int32_t> samples;
        auto read_two = [&] {
            EXPECT_EQ(p.read_bytes(fd, 8), 8);
            samples = p.last_samples();
        };
        auto read_around = [&](std::uint64_t n) {
            p.process().sleep_for(6 * sim::kMillisecond);
            kernel().inject_at_point(n, [this] { force_edge(); });
            read_two();
            EXPECT_EQ(p.read_bytes(fd, 20), 20);
            std::vector<std::int32_t> next = p.last_samples();
            samples.insert(samples.end(), next.begin(), next.end());
        };
        p.process().sleep_for(6 * sim::kMillisecond);
        std::vector<std::uint64_t> points = process_points(call, read_two);
        ASSERT_GT(points.size(), 3u);
        for (std::uint64_t n : points) {
            note_run(call);
            read_around(n);
            EXPECT_EQ(successive_periods(samples, 0), "") << "edge at point " << n << " of the read";
        }
    });
}

TEST_F(MaskingTest, SetPointWritesAreOneStepForTheServoPeriod) {
    const std::string call = "write of 2 set-points behind 1 queued";
    run([&](Program &p) {
        constexpr unsigned kAxis = 1;
        int fd = p.open(kAxis);
        ASSERT_GE(fd, 0);
        // The position stays 0 (calibration 0) and pwm = set-point: each
        // period's PWM word shows the set-point it took.
        ASSERT_EQ(p.command(fd, MIVO_MOTOR_SET_BEMF_CALIBRATE, {0}), 0);
        ASSERT_EQ(p.command(fd, MIVO_MOTOR_SET_PIDV_GAINS, {256, 0, 0, 0}), 0);
        block().set_pwm_recording(true);
        std::vector<std::int32_t> offered;
        std::int32_t next = 1;
        // Right after a period, one set-point is queued and then two more
        // written with the edge forced at each point of that write in turn;
        // the three are taken before the next round.
        auto queue_one = [&] {
            std::uint64_t edge = edges();
            while (edges() == edge)
                p.process().sleep_for(100 * sim::kMicrosecond);
            offered.push_back(next);
            EXPECT_EQ(p.write_setpoints(fd, {next}), 4);
            next = next % 250 + 1;
        };
        auto write_two = [&] {
            std::int32_t first = next, second = next % 250 + 1;
            next = second % 250 + 1;
            offered.push_back(first), offered.push_back(second);
            EXPECT_EQ(p.write_setpoints(fd, {first, second}), 8);
        };
        queue_one();
        std::vector<std::uint64_t> points = process_points(call, write_two);
        ASSERT_GT(points.size(), 3u);
        for (std::uint64_t n : points) {
            note_run(call);
            p.process().sleep_for(4 * sim::kMillisecond);
            queue_one();
            kernel().inject_at_point(n, [this] { force_edge(); });
            write_two();
        }
        p.process().sleep_for(4 * sim::kMillisecond);
        // The set-points taken, from the runs of one PWM word (0: stopped).
        std::vector<std::int32_t> taken;
        std::uint16_t last = 0;
        for (const sim::PwmWrite &w : block().pwm_writes()) {
            if (w.axis == kAxis && w.word != 0 && w.word != last)
                taken.push_back(w.word & 0xFF);
            if (w.axis == kAxis)
                last = w.word;
        }
        auto [left, right] = std::mismatch(offered.begin(), offered.end(), taken.begin(), taken.end());
        EXPECT_TRUE(left == offered.end() && right == taken.end())
            << "each set-point taken once, in order; from number " << left - offered.begin()
            << " on, offered " << (left == offered.end() ? "nothing" : std::to_string(*left)) << ", taken "
            << (right == taken.end() ? "nothing" : std::to_string(*right));
    });
}

} // namespace
} // namespace mivo::test
