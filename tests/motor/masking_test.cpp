// Masking: a servo interrupt forced at every interrupt point of each masked
// command, alone or with a second enabled source (an interrupt device file
// with SIGIO on) raised at the same point. No servo period may run inside the
// command's masked section, an edge that fell inside must run its period once
// right after the unmask, and what the command reads or writes must come from,
// or reach, whole periods.
#include "device_fixture.h"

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
        std::uint64_t before = kernel().interrupt_points();
        ASSERT_EQ(p.command(fd, c.command, words), 0);
        unsigned points = unsigned(kernel().interrupt_points() - before);
        ASSERT_GT(points, 3u);
        for (unsigned n = 1; n <= points; ++n) {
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

    // The program's interrupt device file of source 5, with SIGIO on (caught).
    void arm_second_source(Program &p) {
        p.process().sigaction(kSIGIO, {sim::SignalAction::Kind::Handler, [this](int) { ++sigio_; }, false});
        long fd = p.process().open(sim::interrupt_node(kSecondSource), sim::kO_RDONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(p.process().fcntl(int(fd), sim::kF_SETOWN, p.process().pid()), 0);
        ASSERT_EQ(p.process().fcntl(int(fd), sim::kF_SETFL, sim::kO_ASYNC), 0);
        ASSERT_EQ(fpga().enable(), 0x0021);
    }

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

} // namespace
} // namespace mivo::test
