// The whole board booted as on the bench: the road of one trajectory on axis 2
// (scripted samples, then a DC motor), four axes at once, the bring-up order,
// and a tuned axis following a trapezoidal move. Virtual time: 1 ms servo
// periods (the motor block's power-on rate); positions in counts.
#include "bringup_fixture.h"

#include "host_board.h"
#include "mivo/motion.hpp"
#include "program.h"
#include "trajectory.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <sstream>

namespace {

using bringup_test::BoardTest;
using mivo::Axis;
using mivo::bringup::HostBoard;

constexpr sim::Nanoseconds kPeriod = sim::kMillisecond;

// --- the road of one trajectory on axis 2, with scripted samples ------------------

class Road : public BoardTest {
  protected:
    void SetUp() override {
        load_both();
        system.board.motor_block().set_pwm_recording(true);
    }
    std::vector<std::uint16_t> pwm_words(unsigned axis) {
        std::vector<std::uint16_t> words;
        for (const sim::PwmWrite &w : system.board.motor_block().pwm_writes()) {
            if (w.axis == axis)
                words.push_back(w.word);
        }
        return words;
    }
};

// Every period the script moves axis 2 by exactly one count (16 back-EMF samples
// of 128: a sum of 2048). With P = 256 the drive is the error itself, so each
// PWM word shows the position the loop saw in its period.
TEST_F(Road, ScriptedSamplesGiveExactPositionsDrivesAndStop) {
    for (unsigned i = 0; i < 400; ++i)
        system.board.motor_block().script().push_uniform({0, 0, 128, 0});
    system.board.motor_block().clear_pwm_writes();
    std::vector<std::int32_t> samples;
    bool done_while_streaming = true, done_after = false;
    run([&](mivo::SystemCalls &calls) {
        Axis axis(calls, 2);
        axis.set_gains({256, 0, 0, 0});
        axis.set_max_integral(0);
        axis.set_position(100);
        const std::int32_t setpoints[] = {300, 300, 300, 300, 300};
        axis.write_setpoints(setpoints);
        samples = axis.read_samples(5);
        done_while_streaming = axis.done();
        for (int p = 0; p < 60 && !axis.done(); ++p)
            axis.read_samples(1);
        done_after = axis.done();
    });
    for (std::size_t k = 1; k < samples.size(); ++k)
        EXPECT_EQ(samples[k], samples[k - 1] + 1) << "one count per period";
    EXPECT_FALSE(done_while_streaming);
    EXPECT_TRUE(done_after) << "the 51st period without a set-point ends the stream";

    // Five periods with set-points, fifty more running on the last one, then the
    // stop: 55 drives toward 300 from positions one apart, and a word of 0.
    std::vector<std::uint16_t> words = pwm_words(2);
    ASSERT_GE(words.size(), 56u);
    for (std::size_t k = 0; k < 55; ++k) {
        ASSERT_EQ(words[k] & 0xFF00, 0x0100) << "drive " << k;
        if (k > 0) {
            EXPECT_EQ(words[k], words[k - 1] - 1) << "drive " << k;
        }
    }
    EXPECT_EQ(words[55], 0x0000);
    EXPECT_EQ(300 - (words[0] & 0xFF), 101) << "the first drive saw the position after one period";
    EXPECT_EQ(log_containing("mivo_motor(motor): stop 2").size(), 1u) << "the close stops the axis";
    EXPECT_TRUE(pwm_words(0).empty()) << "other axes untouched";
}

// --- the same road with a DC motor behind axis 2 ---------------------------------------

mivo::bringup::HostBoardOptions motors() {
    mivo::bringup::HostBoardOptions o;
    o.record_motors = true;
    for (unsigned a = 0; a < mivo::kAxes; ++a) {
        o.motors[a].bemf_noise_lsb = 1.0;
        o.motors[a].current_noise_lsb = 1.0;
        o.motors[a].seed = 11 + a;
    }
    return o;
}

struct Booted {
    explicit Booted(const mivo::bringup::HostBoardOptions &o = motors()) : board(o) {
        testing::internal::CaptureStdout();
        int configured = board.configure(MIVO_SAMPLE_BIT);
        config_output = testing::internal::GetCapturedStdout();
        EXPECT_EQ(configured, 0);
        EXPECT_EQ(board.load_modules(), 0);
    }
    mivo::runner::ProgramRun run(const mivo::runner::Trajectory &trajectory,
                                 mivo::runner::ProgramOptions options = {}) {
        mivo::runner::ProgramRun result;
        options.on_stream_start = [&] { first_edge = board.edges(); };
        std::ostringstream err;
        int status = board.run(
            [&](mivo::SystemCalls &calls) {
                result = mivo::runner::run_trajectory(calls, trajectory, options);
                return 0;
            },
            err, 60 * sim::kSecond);
        EXPECT_EQ(status, 0) << err.str();
        return result;
    }
    // The shaft's true position in counts, at the end of the period that
    // sample j of the run was measured in.
    double true_counts(unsigned axis, std::size_t j) {
        return board.records(axis).at(first_edge + j).angle *
               board.counts_per_motor_radian(axis, mivo::kBemfCalibrateDefault);
    }
    HostBoard board;
    std::string config_output;
    std::uint64_t first_edge = 0;
};

mivo::runner::Trajectory still(double seconds) {
    mivo::runner::Trajectory t;
    for (auto &s : t.setpoints)
        s.assign(std::size_t(seconds * 1000), 0);
    return t;
}

TEST(RoadWithMotor, AxisTwoMovesTheShaftWhereTheSamplesSay) {
    Booted b;
    mivo::runner::Trajectory t = still(1.5);
    for (std::size_t k = 0; k < t.periods(); ++k)
        t.setpoints[2][k] =
            std::int32_t(std::lround(mivo::TrapezoidProfile(1000, 4000, 20000).position(double(k) / 1000)));
    mivo::runner::ProgramRun r = b.run(t);
    const std::vector<std::int32_t> &samples = r.axes[2].samples;
    ASSERT_EQ(samples.size(), t.periods());
    EXPECT_NEAR(samples.back(), 1000, 3);
    // The loop knows the shaft only from its back-EMF: the estimate and the
    // shaft agree within a few counts over a 1000-count move.
    for (std::size_t j = 0; j < samples.size(); j += 100)
        EXPECT_NEAR(samples[j], b.true_counts(2, j), 10.0) << "period " << j;
    for (unsigned a : {0u, 1u, 3u})
        EXPECT_LE(std::abs(r.axes[a].samples.back()), 2) << "axis " << a << " held at 0";
    EXPECT_EQ(r.frequency_hz, 1000);
    EXPECT_TRUE(r.axes[2].done);
    EXPECT_NE(b.config_output.find("Configuration successful"), std::string::npos) << b.config_output;
}

TEST(FourAxes, EachAxisReachesItsOwnTarget) {
    Booted b;
    const std::int32_t targets[] = {300, -400, 500, -600};
    mivo::runner::Trajectory t = still(1.5);
    for (unsigned a = 0; a < mivo::kAxes; ++a) {
        for (std::size_t k = 0; k < t.periods(); ++k)
            t.setpoints[a][k] = k < 100 ? 0 : targets[a];
    }
    mivo::runner::ProgramRun r = b.run(t);
    for (unsigned a = 0; a < mivo::kAxes; ++a) {
        EXPECT_NEAR(r.axes[a].samples.back(), targets[a], 3) << "axis " << a;
        EXPECT_NEAR(b.true_counts(a, t.periods() - 1), targets[a], 10.0) << "axis " << a;
        EXPECT_GT(r.axes[a].peak_mcurrent, 0) << "axis " << a << " drew current";
    }
}

// The default gains on a trapezoidal move of 3000 counts (0.8 output turns,
// 6000 counts/s, 20000 counts/s^2), with converter noise: the error stays
// within 40 counts (about 1.3 % of the move) and ends within 3.
class ClosedLoop : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(ClosedLoop, TunedAxisFollowsATrapezoidalMove) {
    mivo::bringup::HostBoardOptions o = motors();
    for (auto &m : o.motors)
        m.seed = GetParam();
    Booted b(o);
    mivo::runner::Trajectory t = mivo::runner::default_trajectory(1000, 1.5);
    mivo::runner::ProgramRun r = b.run(t);
    std::int32_t worst = 0;
    for (std::size_t j = 0; j < t.periods(); ++j)
        worst = std::max(worst, std::abs(t.setpoints[0][j] - r.axes[0].samples[j]));
    EXPECT_LE(worst, 40) << "seed " << GetParam();
    EXPECT_GT(worst, 0) << "a real loop lags a little";
    EXPECT_LE(std::abs(3000 - r.axes[0].samples.back()), 3);
}

INSTANTIATE_TEST_SUITE_P(Seeds, ClosedLoop, ::testing::Values(1, 2, 3));

// The servo period's sample reads take the kernel stand-in's inlined way, and
// the bus trace sends every access the full way: the same job both ways is the
// same run, sample for sample, to the virtual nanosecond and interrupt point.
TEST(InlinedReads, TheJobIsTheSameRunAsWithEveryAccessTheFullWay) {
    struct Run {
        std::vector<std::vector<std::int32_t>> samples;
        std::vector<std::uint16_t> pwm;
        sim::Nanoseconds now;
        std::uint64_t points, interrupts, edges;
        std::uint16_t status;
        bool operator==(const Run &) const = default;
    };
    auto run = [](bool full_way) {
        Booted b;
        sim::System &system = b.board.system();
        system.board.bus().set_tracing(full_way);
        mivo::runner::ProgramRun r = b.run(mivo::runner::default_trajectory(1000, 0.5));
        Run out;
        for (const auto &axis : r.axes)
            out.samples.push_back(axis.samples);
        for (unsigned a = 0; a < mivo::kAxes; ++a)
            out.pwm.push_back(system.board.motor_block().pwm_word(a));
        out.now = system.board.clock().now();
        out.points = system.kernel.interrupt_points();
        out.interrupts = system.kernel.interrupts_taken();
        out.edges = b.board.edges();
        out.status = system.board.motor_block().status();
        return out;
    };
    Run full = run(true), inlined = run(false);
    ASSERT_EQ(full.samples.size(), mivo::kAxes);
    EXPECT_EQ(full.samples[0].size(), 500u);
    EXPECT_NE(full.samples[0].back(), 0) << "the axis moved";
    EXPECT_TRUE(inlined == full);
    EXPECT_EQ(inlined.now, full.now);
    EXPECT_EQ(inlined.points, full.points);
    EXPECT_EQ(inlined.status, full.status);
}

// --- bring-up order ------------------------------------------------------------------

class Order : public BoardTest {};

TEST_F(Order, MotorModuleIsRefusedBeforeTheInterruptModule) {
    EXPECT_EQ(system.load_motor_module(), -ENOENT);
    EXPECT_FALSE(system.kernel.module_loaded("mivomotor"));
    EXPECT_FALSE(log_containing("mivomotor: Unknown symbol mivo_interrupt_register").empty());
    EXPECT_TRUE(log_containing("mivo_motor: init").empty()) << "refused before its start ran";
    EXPECT_EQ(system.load_interrupt_module(), 0);
    EXPECT_EQ(system.load_motor_module(), 0);
}

TEST_F(Order, InterruptModuleStaysWhileTheMotorModuleUsesIt) {
    load_both();
    EXPECT_EQ(system.kernel.rmmod("mivointerrupt"), -EWOULDBLOCK);
    EXPECT_TRUE(system.kernel.module_loaded("mivointerrupt"));
    periods(3);
    run([&](mivo::SystemCalls &calls) {
        Axis axis(calls, 0);
        EXPECT_EQ(axis.frequency(), 1000) << "servo periods still run";
    });
    EXPECT_EQ(system.kernel.rmmod("mivomotor"), 0);
    EXPECT_EQ(system.kernel.rmmod("mivointerrupt"), 0);
}

// Loaded on an FPGA that config has not configured, the modules start, but
// the FPGA's window does not answer: its registers read as a floating bus
// (all ones) and no servo interrupt ever comes.
class Unconfigured : public BoardTest {
  protected:
    Unconfigured() : BoardTest(false) {}
};

TEST_F(Unconfigured, ModulesReadFloatingRegisters) {
    load_both();
    periods(10);
    run([&](mivo::SystemCalls &calls) {
        Axis axis(calls, 1);
        EXPECT_EQ(axis.status(), 0xFFFF);
        EXPECT_EQ(axis.pwm(), -255) << "a word of all ones: magnitude 255, negative bit set";
        EXPECT_EQ(axis.frequency(), -1) << "no servo period ever ran";
        EXPECT_EQ(axis.position(), 0);
    });
    EXPECT_GT(system.board.bus().unanswered(), 0u);
    EXPECT_EQ(system.board.motor_block().edges(), 0u);
}

TEST(Bringup, ConfigThenModulesThenServoPeriods) {
    Booted b;
    EXPECT_EQ(b.config_output, "Configuration successful\n");
    EXPECT_TRUE(b.board.board().motor_block().configured());
    std::uint64_t edges = b.board.edges();
    b.board.kernel().run_for(10 * kPeriod);
    EXPECT_EQ(b.board.edges(), edges + 10);
    EXPECT_EQ(b.board.unload_modules(), 0);
    EXPECT_FALSE(b.board.kernel().module_loaded("mivointerrupt"));
}

// The kernel log as mivo-run prints it: the board's time to the microsecond
// (cut, not rounded, as dmesg does), the text without its level, one newline
// whether the line had one or not.
TEST(Bringup, LogLinesAsDmesgPrintsThem) {
    struct Case {
        sim::Nanoseconds now;
        const char *line, *printed;
    };
    const Case cases[] = {
        {0, "<5>mivo_interrupt: init\n", "[    0.000000] mivo_interrupt: init\n"},
        {105067 * sim::kMicrosecond + 999, "<6>mivo_motor: open\n", "[    0.105067] mivo_motor: open\n"},
        {3 * sim::kSecond, "<3>mivo_interrupt: unable to register",
         "[    3.000000] mivo_interrupt: unable to register\n"},
        {123456 * sim::kSecond + sim::kMicrosecond, "no level", "[123456.000001] no level\n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(mivo::bringup::dmesg_line(c.now, c.line), c.printed) << c.line;
}

} // namespace
