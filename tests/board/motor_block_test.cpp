// FPGA motor block at 0x20000000: 16-bit registers, servo timer, sample arrays.
// Times are in nanoseconds of virtual time; bus accesses cost no time here, so a
// test can step the clock to just before and just past an edge.
#include "bus_access.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using board_test::read16;
using board_test::write16;
using sim::kMicrosecond;
using sim::kMillisecond;
using sim::Nanoseconds;

constexpr sim::PhysAddr kBase = 0x20000000;
constexpr sim::PhysAddr kPwm = kBase + 0x000;
constexpr sim::PhysAddr kTiming = kBase + 0x008;
constexpr sim::PhysAddr kWait = kBase + 0x00A;
constexpr sim::PhysAddr kStatus = kBase + 0x00C;
// Each array holds 4 axes of 16 samples of 2 bytes, 0x80 bytes in all, so back-EMF follows at
// 0x280 and ends at 0x300.
constexpr sim::PhysAddr kCurrent = kBase + 0x200;
constexpr sim::PhysAddr kBemf = kBase + 0x280;
constexpr sim::PhysAddr kIntcStatus = 0x20000ff2;

class MotorBlock : public ::testing::Test {
  protected:
    sim::Board board{board_test::timeless_options()};
    sim::MotorBlock &block = board.motor_block();

    // Counts raises of source 0 and not its pending bit, so edges are seen even when nobody
    // acknowledges the interrupt.
    std::uint64_t servo_raises() { return board.fpga_irq().raises(0); }
    // Steps to just before and just past at, expecting one edge exactly at at.
    void expect_edge_at(Nanoseconds at) {
        // The count is taken relative to the start of the call, so calls can be chained. Each at
        // must lie later than the current time, and no other edge may fall before it.
        std::uint64_t before = servo_raises();
        board.clock().advance_to(at - 1);
        EXPECT_EQ(servo_raises(), before) << "no edge before " << at << " ns";
        board.clock().advance_to(at);
        EXPECT_EQ(servo_raises(), before + 1) << "one edge at " << at << " ns";
    }
};

TEST_F(MotorBlock, PowerOnValues) {
    for (unsigned axis = 0; axis < 4; ++axis)
        EXPECT_EQ(read16(board, kPwm + 2 * axis), 0x0000);
    // The high byte 0x33 is the run key and the low byte 0x63 is the setting. A setting of 99
    // means (99 + 1) * 10 us = 1 ms.
    EXPECT_EQ(read16(board, kTiming), 0x3363) << "setting 99 with the run key";
    EXPECT_EQ(read16(board, kWait), 0x0000);
    EXPECT_EQ(read16(board, kStatus), 0x0004) << "timer running, no samples yet";
    // Runs from the first current sample to the end of the back-EMF array, since the two lie back
    // to back.
    for (sim::PhysAddr a = kCurrent; a < kBase + 0x300; a += 2)
        ASSERT_EQ(read16(board, a), 0x0000) << "sample word at 0x" << std::hex << a;
}

TEST_F(MotorBlock, PwmWordsAreSeparateAndReadBack) {
    // The words differ from one another, so two axes sharing storage would show. Each sets at most
    // one of bits 8 and 9, which keeps the bad access count at 0.
    const std::uint16_t words[4] = {0x0101, 0x02FF, 0x0000, 0x010A};
    for (unsigned axis = 0; axis < 4; ++axis)
        write16(board, kPwm + 2 * axis, words[axis]);
    for (unsigned axis = 0; axis < 4; ++axis)
        EXPECT_EQ(read16(board, kPwm + 2 * axis), words[axis]) << "axis " << axis;
    EXPECT_EQ(block.bad_access_count(), 0u);
}

TEST_F(MotorBlock, WaitIntervalKeepsAll16Bits) {
    write16(board, kWait, 0x5600);
    // The second write changes only the low byte, and the whole word must read back, although the
    // motor model's wait interval uses just bits 0-7.
    write16(board, kWait, 0x5634);
    EXPECT_EQ(read16(board, kWait), 0x5634);
    EXPECT_EQ(block.bad_access_count(), 0u);
}

TEST_F(MotorBlock, PowerOnServoRateIs1kHz) {
    expect_edge_at(1 * kMillisecond);
    expect_edge_at(2 * kMillisecond);
    expect_edge_at(3 * kMillisecond);
    EXPECT_EQ(block.edges(), 3u);
}

struct PeriodCase {
    // The high byte must be 0x33 for the timer to run. The low byte n gives a period of (n + 1) *
    // 10 us.
    std::uint16_t timing;
    Nanoseconds period;
};

class MotorBlockPeriod : public MotorBlock, public ::testing::WithParamInterface<PeriodCase> {};

TEST_P(MotorBlockPeriod, SettingTimesTenMicrosecondsFromTheNextEdge) {
    const PeriodCase &c = GetParam();
    // The setting is changed in the middle of a period, to show that the edge already due at 1 ms
    // does not move.
    board.clock().advance_to(300 * kMicrosecond);
    write16(board, kTiming, c.timing);
    EXPECT_EQ(read16(board, kTiming), c.timing);
    expect_edge_at(1 * kMillisecond); // the running period ends as it was set
    // The new setting counts from the edge at 1 ms. With 0x3300 the next edges come at 1.01 ms and
    // 1.02 ms.
    expect_edge_at(1 * kMillisecond + c.period);
    expect_edge_at(1 * kMillisecond + 2 * c.period);
}

// Covers both ends of the range: 0x00 gives 1 * 10 us and 0xFF gives 256 * 10 us. In between, 0xE8
// is 232, so 233 * 10 us = 2330 us.
INSTANTIATE_TEST_SUITE_P(Settings, MotorBlockPeriod,
                         ::testing::Values(PeriodCase{0x3300, 10 * kMicrosecond},
                                           PeriodCase{0x3301, 20 * kMicrosecond},
                                           PeriodCase{0x3363, 1000 * kMicrosecond},
                                           PeriodCase{0x33E8, 2330 * kMicrosecond},
                                           PeriodCase{0x33FF, 2560 * kMicrosecond}));

TEST_F(MotorBlock, TimingWithoutTheRunKeyStopsTheTimerAndTheKeyRestartsIt) {
    board.clock().advance_to(500 * kMicrosecond);
    // The setting is still 99 but the key is missing, so only the key decides whether the timer
    // runs.
    write16(board, kTiming, 0x0063);
    EXPECT_EQ(read16(board, kStatus) & 0x0004, 0) << "timer-running bit clear";
    board.clock().advance_to(10 * kMillisecond);
    // Stopping also cancels the period in progress. The edge that was due at 1 ms never comes,
    // unlike with a change of setting, which lets the running period finish.
    EXPECT_EQ(servo_raises(), 0u) << "no edges while stopped";

    write16(board, kTiming, 0x3309); // 100 us, counted from this write
    EXPECT_EQ(read16(board, kStatus) & 0x0004, 0x0004);
    // A restarted timer has no running period to finish, so the first edge is one full new period
    // after the write: (9 + 1) * 10 us.
    expect_edge_at(10 * kMillisecond + 100 * kMicrosecond);
    expect_edge_at(10 * kMillisecond + 200 * kMicrosecond);
}

TEST_F(MotorBlock, EdgeRaisesSourceZeroWhetherEnabledOrNot) {
    board.clock().advance_to(1 * kMillisecond);
    EXPECT_EQ(read16(board, kIntcStatus), 0x0001);
    EXPECT_FALSE(board.irq_lines().high(32)) << "source 0 is not enabled yet";
    // The pending bit was set before the source was enabled, so the line rises on this write
    // without a new edge.
    write16(board, 0x20000ff0, 0x0001);
    EXPECT_TRUE(board.irq_lines().high(32));
}

// Sample i of axis k in period p: distinct in every place, negative values too.
std::int16_t script_value(unsigned period, unsigned axis, unsigned i, bool bemf) {
    // Period 2, axis 1, sample 3 of back-EMF gives 2000 + 100 + 9 + 50 = 2159, and the odd axis
    // makes it -2159. The samples add at most 45, so they never reach the 50 that marks back-EMF.
    int v = int(period) * 1000 + int(axis) * 100 + int(i) * 3 + (bemf ? 50 : 0);
    return std::int16_t((axis % 2) ? -v : v);
}

// Fills both arrays of all four axes for one servo period. expect_arrays computes the same values
// again from script_value, so the two must keep using the same arguments.
sim::PeriodSamples script_period(unsigned period) {
    sim::PeriodSamples samples;
    for (unsigned axis = 0; axis < 4; ++axis) {
        for (unsigned i = 0; i < 16; ++i) {
            samples[axis].bemf[i] = script_value(period, axis, i, true);
            samples[axis].current[i] = script_value(period, axis, i, false);
        }
    }
    return samples;
}

// With zeros set, period is ignored and every sample must read 0. The reads have a side effect:
// they clear the fresh bit in the status register.
void expect_arrays(sim::Board &board, unsigned period, bool zeros) {
    for (unsigned axis = 0; axis < 4; ++axis) {
        for (unsigned i = 0; i < 16; ++i) {
            // Registers hold the 16-bit two's complement pattern, so -2159 is expected as 0xF791.
            std::uint16_t bemf = zeros ? 0 : std::uint16_t(script_value(period, axis, i, true));
            std::uint16_t current = zeros ? 0 : std::uint16_t(script_value(period, axis, i, false));
            // An axis takes 16 * 2 = 32 bytes. Sample 5 of axis 2 is at 64 + 10 = 74 bytes into
            // the array.
            ASSERT_EQ(read16(board, kBemf + 32 * axis + 2 * i), bemf)
                << "back-EMF axis " << axis << " sample " << i;
            ASSERT_EQ(read16(board, kCurrent + 32 * axis + 2 * i), current)
                << "current axis " << axis << " sample " << i;
        }
    }
}

TEST_F(MotorBlock, ScriptedSamplesAppearPeriodByPeriodThenZeros) {
    block.script().push(script_period(1));
    block.script().push(script_period(2));
    // One nanosecond before the first edge the pushed samples must not show yet: they appear at
    // the end of the period.
    board.clock().advance_to(1 * kMillisecond - 1);
    expect_arrays(board, 0, true);
    board.clock().advance_to(1 * kMillisecond);
    expect_arrays(board, 1, false);
    board.clock().advance_to(2 * kMillisecond);
    expect_arrays(board, 2, false);
    // The third edge finds the script empty. The arrays go to zero instead of keeping period 2,
    // and the period is counted as dry.
    board.clock().advance_to(3 * kMillisecond);
    expect_arrays(board, 0, true);
    EXPECT_EQ(block.script().dry_periods(), 1u);
}

TEST_F(MotorBlock, UniformScriptFillsEachAxisWithItsValue) {
    // The first list is back-EMF and the second is current, one value per axis. The values include
    // both 16-bit limits and small negatives: -48 reads as 0xFFD0 and -17 as 0xFFEF.
    block.script().push_uniform({1000, -1, 0, 32767}, {-48, 48, -17, -32768});
    board.clock().advance_to(1 * kMillisecond);
    const std::uint16_t bemf[4] = {1000, 0xFFFF, 0, 0x7FFF};
    const std::uint16_t current[4] = {0xFFD0, 48, 0xFFEF, 0x8000};
    for (unsigned axis = 0; axis < 4; ++axis) {
        for (unsigned i = 0; i < 16; ++i) {
            EXPECT_EQ(read16(board, kBemf + 32 * axis + 2 * i), bemf[axis]);
            EXPECT_EQ(read16(board, kCurrent + 32 * axis + 2 * i), current[axis]);
        }
    }
}

TEST_F(MotorBlock, StatusFreshUntilASampleIsReadAndOverrunWhenAPeriodIsMissed) {
    board.clock().advance_to(1 * kMillisecond);
    // Bit 0 is fresh, bit 1 is overrun and bit 2 is timer running, so 0x0005 is fresh plus
    // running.
    EXPECT_EQ(read16(board, kStatus), 0x0005) << "fresh and running";
    // Reads sample 3 of axis 0. One read of one sample is enough to clear fresh for the whole
    // period.
    read16(board, kBemf + 6);
    EXPECT_EQ(read16(board, kStatus), 0x0004) << "a sample read clears fresh";

    // The edge at 2 ms makes the samples fresh again, and the one at 3 ms finds them still unread,
    // which sets overrun.
    board.clock().advance_to(2 * kMillisecond);
    board.clock().advance_to(3 * kMillisecond);
    EXPECT_EQ(read16(board, kStatus), 0x0007) << "the second edge replaced unread samples";
    // Reading status clears overrun but not fresh, so software that needs both bits has to take
    // them from a single read.
    EXPECT_EQ(read16(board, kStatus), 0x0005) << "reading status cleared overrun";
    // This time the current array is read, which shows that either array clears fresh.
    read16(board, kCurrent);
    board.clock().advance_to(4 * kMillisecond);
    EXPECT_EQ(read16(board, kStatus), 0x0005) << "samples read in time: no overrun";
}

TEST_F(MotorBlock, SampleArraysAndStatusAreReadOnly) {
    block.script().push_uniform({7, 7, 7, 7}, {9, 9, 9, 9});
    board.clock().advance_to(1 * kMillisecond);
    write16(board, kBemf, 0x1234);
    // 0x7E is the last word of the array: axis 3, sample 15, at 96 + 30 bytes. Together with the
    // first back-EMF word it tests both arrays.
    write16(board, kCurrent + 0x7E, 0x1234);
    write16(board, kStatus, 0x0000);
    EXPECT_EQ(block.bad_access_count(), 3u);
    EXPECT_EQ(read16(board, kBemf), 7);
    EXPECT_EQ(read16(board, kCurrent + 0x7E), 9);
    // Only the running bit is compared, because the sample reads above have already cleared fresh.
    EXPECT_EQ(read16(board, kStatus) & 0x0004, 0x0004);
}

TEST_F(MotorBlock, PwmWritesAreRecordedWithTimeAxisAndWordWhileAsked) {
    // Axis 3 is written before recording starts. The list checked later holds two entries, so this
    // write is not added afterwards.
    write16(board, kPwm + 6, 0x0103);
    EXPECT_TRUE(block.pwm_writes().empty()) << "recording is off by default";
    block.set_pwm_recording(true);
    board.clock().advance_to(1500);
    write16(board, kPwm + 4, 0x0105);
    board.clock().advance_to(2700);
    write16(board, kPwm + 0, 0x0200);
    // A 32-bit write is refused as a whole. It leaves no record, and axis 1 keeps 0x0000 instead
    // of taking half of the value.
    board.bus().write(kPwm + 2, sim::Width::Word, 0x0101); // refused: not a PWM write
    // Stops the test before the entries are indexed if their number is wrong.
    ASSERT_EQ(block.pwm_writes().size(), 2u);
    EXPECT_EQ(block.pwm_writes()[0].time, 1500u);
    EXPECT_EQ(block.pwm_writes()[0].axis, 2u);
    EXPECT_EQ(block.pwm_writes()[0].word, 0x0105);
    EXPECT_EQ(block.pwm_writes()[1].time, 2700u);
    EXPECT_EQ(block.pwm_writes()[1].axis, 0u);
    EXPECT_EQ(block.pwm_writes()[1].word, 0x0200);
    EXPECT_EQ(read16(board, kPwm + 2), 0x0000);

    block.set_pwm_recording(false);
    write16(board, kPwm + 2, 0x0101);
    EXPECT_EQ(block.pwm_writes().size(), 2u) << "not recorded while recording is off";
    EXPECT_EQ(read16(board, kPwm + 2), 0x0101) << "but written";
}

struct PwmReportCase {
    std::uint16_t word;
    bool reported;
};

class MotorBlockPwmReport : public MotorBlock, public ::testing::WithParamInterface<PwmReportCase> {};

TEST_P(MotorBlockPwmReport, UnusedBitsAndBothDirectionsAreReported) {
    write16(board, kPwm + 6, GetParam().word);
    // A report does not block the write. Words that are reported and words that are not both read
    // back unchanged.
    EXPECT_EQ(block.bad_access_count(), GetParam().reported ? 1u : 0u);
    EXPECT_EQ(read16(board, kPwm + 6), GetParam().word) << "stored as written";
}

// Bits 8 and 9 may each be set alone, as in 0x01FF and 0x02FF, but not together, as in 0x0300.
// 0x0400 and 0x8101 are reported for bits 10 and 15, which lie above the used ones.
INSTANTIATE_TEST_SUITE_P(Words, MotorBlockPwmReport,
                         ::testing::Values(PwmReportCase{0x0000, false}, PwmReportCase{0x01FF, false},
                                           PwmReportCase{0x02FF, false}, PwmReportCase{0x0300, true},
                                           PwmReportCase{0x0400, true}, PwmReportCase{0x8101, true}));

struct BadCase {
    sim::PhysAddr address;
    sim::Width width;
    bool is_write;
};

class MotorBlockBadAccess : public MotorBlock, public ::testing::WithParamInterface<BadCase> {};

TEST_P(MotorBlockBadAccess, IsReportedWithItsOffset) {
    const BadCase &c = GetParam();
    if (c.is_write)
        board.bus().write(c.address, c.width, 0x3300);
    else
        EXPECT_EQ(board.bus().read(c.address, c.width), 0u);
    ASSERT_EQ(block.bad_access_count(), 1u);
    EXPECT_EQ(block.bad_accesses()[0].offset, c.address - kBase);
    EXPECT_EQ(block.bad_accesses()[0].is_write, c.is_write);
    EXPECT_EQ(read16(board, kTiming), 0x3363) << "nothing was written";
}

// The first four cases use the timing register with a wrong width or an odd address. The others
// are 16-bit accesses to gaps: after status, before the current array, and past the end of the
// back-EMF array.
INSTANTIATE_TEST_SUITE_P(Accesses, MotorBlockBadAccess,
                         ::testing::Values(BadCase{kTiming, sim::Width::Word, true},
                                           BadCase{kTiming, sim::Width::Byte, true},
                                           BadCase{kTiming, sim::Width::Word, false},
                                           BadCase{kTiming + 1, sim::Width::Half, true},
                                           BadCase{kBase + 0x00E, sim::Width::Half, false},
                                           BadCase{kBase + 0x100, sim::Width::Half, true},
                                           BadCase{kBase + 0x300, sim::Width::Half, false},
                                           BadCase{kBase + 0x3FE, sim::Width::Half, true}));

// A motor model that remembers what it was given and answers with samples made
// from it, so that both directions of the seam show.
class RecordingMotor : public sim::MotorModel {
  public:
    // Keeps a reference to the caller's log, so the log must live as long as periods are still run
    // through this motor.
    explicit RecordingMotor(std::vector<sim::MotorPeriod> &log) : log_(log) {}
    void run_period(const sim::MotorPeriod &period, sim::AxisSamples &samples) override {
        log_.push_back(period);
        for (unsigned i = 0; i < 16; ++i) {
            // Only the low byte of the drive word is echoed, so 0x0142 comes back as 0x42 in each
            // back-EMF sample.
            samples.bemf[i] = std::int16_t(period.pwm_word & 0xFF);
            // Currents count down from 0 to -15, which shows that the sample order and the sign
            // survive the way to the registers.
            samples.current[i] = std::int16_t(-int(i));
        }
    }

  private:
    std::vector<sim::MotorPeriod> &log_;
};

TEST_F(MotorBlock, MotorModelSeesThePeriodsDriveAndFillsItsAxis) {
    std::vector<sim::MotorPeriod> log;
    auto source = std::make_unique<sim::MotorModelSamples>();
    // Only axis 1 gets a motor. The source is handed to the block below, so the test follows the
    // model through log alone.
    source->set_motor(1, std::make_unique<RecordingMotor>(log));
    block.set_sample_source(std::move(source));
    block.script().push_uniform({5, 5, 5, 5}); // not used while the model is the source

    write16(board, kWait, 0x1234); // bits 0-7: 0x34 = 52 us
    board.clock().advance_to(200 * kMicrosecond);
    // This word is replaced before the period ends. The log must hold only the later one, since
    // the model runs once per period, at the edge.
    write16(board, kPwm + 2, 0x0120);
    board.clock().advance_to(700 * kMicrosecond);
    write16(board, kPwm + 2, 0x0142); // the word in force when the period ends
    board.clock().advance_to(1 * kMillisecond);

    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].pwm_word, 0x0142);
    EXPECT_EQ(log[0].wait_interval, 52 * kMicrosecond);
    EXPECT_EQ(log[0].period, 1 * kMillisecond);
    for (unsigned i = 0; i < 16; ++i) {
        EXPECT_EQ(read16(board, kBemf + 32 + 2 * i), 0x42);
        EXPECT_EQ(std::int16_t(read16(board, kCurrent + 32 + 2 * i)), -int(i));
        EXPECT_EQ(read16(board, kBemf + 2 * i), 0) << "axis 0 has no model";
    }

    // Written right at the edge at 1 ms, so the period up to 2 ms keeps its length. Then 0x13 is
    // 19, and (19 + 1) * 10 us = 200 us.
    write16(board, kTiming, 0x3313); // 200 us once the running period has ended
    board.clock().advance_to(2 * kMillisecond + 200 * kMicrosecond);
    // One entry each for the edges at 1 ms, 2 ms and 2.2 ms.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[1].period, 1 * kMillisecond);
    EXPECT_EQ(log[2].period, 200 * kMicrosecond);

    // A null source puts the script back in charge. The uniform period pushed at the start was not
    // used up by the model, so the next edge delivers its 5.
    block.set_sample_source(nullptr);
    board.clock().advance_to(2 * kMillisecond + 400 * kMicrosecond);
    EXPECT_EQ(read16(board, kBemf), 5) << "back on the script";
    // The model was not called for the last period, so log gets no further entry.
    EXPECT_EQ(log.size(), 3u);
}

TEST(MotorModelSamples, RefusesAxesAbove3) {
    sim::MotorModelSamples source;
    // Axes run from 0 to 3, so 4 is the first index that must be refused.
    EXPECT_THROW(source.set_motor(4, nullptr), std::out_of_range);
}

} // namespace
