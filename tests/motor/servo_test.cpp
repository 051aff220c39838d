// The servo core driven by real source-0 interrupts: the motor block's timer
// edges, the interrupt module's handler and the servo callback, with scripted
// samples per period.
#include "core_fixture.h"

#include <climits>
#include <optional>

namespace mivo::test {
namespace {

constexpr std::int32_t kUnchanged = 4321; // a period value the case must leave alone

class ServoTest : public CoreTest {
  protected:
    void SetUp() override {
        load();
        start();
        block().set_pwm_recording(true);
    }

    // A process that sleeps on the axis's wait queue until anything wakes it;
    // woke() then tells after which timer edge.
    void sleep_on(int axis) {
        woke_at_.reset();
        kernel_.spawn("sleeper", [this, axis](sim::Process &) {
            core_.sleep(axis);
            woke_at_ = edges();
        });
        kernel_.run_for(50 * sim::kMicrosecond); // well before the next edge
        ASSERT_FALSE(woke_at_) << "the sleeper did not go to sleep";
    }
    // A woken process runs once the interrupt is over, well before the next edge.
    void one_period_and_let_woken_run() {
        periods(1);
        kernel_.run_for(50 * sim::kMicrosecond);
    }
    std::optional<std::uint64_t> woke_at_;
};

// --- period measurement ---------------------------------------------------------------

TEST_F(ServoTest, FirstInterruptOnlyStoresItsStampAndCommandZeroStartsOver) {
    EXPECT_EQ(global(MOTPROBE_PERIOD_USEC), -1);
    EXPECT_EQ(global(MOTPROBE_TIME_USEC_PREV), -1);
    periods(1);
    EXPECT_EQ(global(MOTPROBE_PERIOD_USEC), -1);
    EXPECT_EQ(global(MOTPROBE_TIME_USEC_PREV), stamp().usec);
    periods(1);
    EXPECT_EQ(global(MOTPROBE_PERIOD_USEC), 1000) << "the power-on timer runs at 1 kHz";

    // command 0 keeps the rate (same setting) but forgets the measurement
    ASSERT_EQ(call([&] { return core_.command(0, 0, 99, 0, 0, 0, 0); }), 0);
    EXPECT_EQ(global(MOTPROBE_PERIOD_USEC), -1);
    periods(1);
    EXPECT_EQ(global(MOTPROBE_PERIOD_USEC), -1);
    periods(1);
    EXPECT_EQ(global(MOTPROBE_PERIOD_USEC), 1000);
}

TEST_F(ServoTest, PeriodFollowsTheTimerAcrossASecondBoundary) {
    // start over close to the end of a second of the time of day
    periods(2);
    TimeOfDay now = stamp();
    kernel_.run_for(sim::Nanoseconds(999000 - now.usec - 2500) * sim::kMicrosecond);
    ASSERT_EQ(call([&] { return core_.command(0, 0, 49, 0, 0, 0, 0); }), 0); // 500 us periods
    periods(2);
    bool crossed = false;
    long last = stamp().usec;
    for (int i = 0; i < 12; ++i) {
        periods(1);
        long usec = stamp().usec;
        crossed |= usec < last;
        last = usec;
        EXPECT_EQ(global(MOTPROBE_PERIOD_USEC), 500) << "period " << i << " at " << usec << " us";
    }
    EXPECT_TRUE(crossed) << "the stamps never went past a second";
}

TEST_F(ServoTest, PeriodFromThePreviousStamp) {
    periods(2);
    struct Case {
        const char *what;
        std::int32_t prev_from_next; // previous stamp, relative to the next stamp
        bool absolute;               // prev_from_next is the previous stamp itself
        std::int32_t period;         // expected, or kUnchanged
    } cases[] = {
        {"equal stamps", 0, false, 0},
        {"one microsecond earlier", -1, false, 1},
        {"a full period earlier", -1000, false, 1000},
        {"later: the second wrapped", 1, false, 999999},
        {"previous stamp exactly 0", 0, true, kUnchanged},
        {"previous stamp -7", -7, true, kUnchanged},
    };
    long next = (stamp().usec + 1000) % 1000000;
    for (const Case &c : cases) {
        set_global(MOTPROBE_PERIOD_USEC, kUnchanged);
        set_global(MOTPROBE_TIME_USEC_PREV,
                   c.absolute ? c.prev_from_next : std::int32_t(next) + c.prev_from_next);
        periods(1);
        ASSERT_EQ(stamp().usec, next) << "the timer's stamps drifted";
        EXPECT_EQ(global(MOTPROBE_PERIOD_USEC), c.period) << c.what;
        EXPECT_EQ(global(MOTPROBE_TIME_USEC_PREV), next) << c.what;
        next = (next + 1000) % 1000000;
    }
}

// --- phase 1: back-EMF integration -------------------------------------------------------

TEST_F(ServoTest, BackEmfIntegratesIntoPositionOverManyPeriods) {
    set_field(3, MOTPROBE_BEMF_OFFSET, 24);
    for (int i = 0; i < 2048; ++i)
        push_sums({-1000, 1000, 0, 1048});
    periods(1);
    EXPECT_EQ(field(1, MOTPROBE_VELOCITY), 1000);
    EXPECT_EQ(field(1, MOTPROBE_POSITION), 0);
    EXPECT_EQ(field(0, MOTPROBE_POSITION), -1) << ">> 11 rounds toward minus infinity";
    EXPECT_EQ(field(3, MOTPROBE_VELOCITY), 1024) << "the offset comes off the sum";
    periods(2047);
    EXPECT_EQ(field(1, MOTPROBE_POSITION), 1000);
    EXPECT_EQ(accum(1), 1000 * 2048);
    EXPECT_EQ(field(0, MOTPROBE_POSITION), -1000);
    EXPECT_EQ(accum(0), -1000 * 2048);
    EXPECT_EQ(field(0, MOTPROBE_BEMF), -1000);
    EXPECT_EQ(field(3, MOTPROBE_POSITION), 1024);
    for (int axis = 0; axis < 4; ++axis)
        EXPECT_EQ(field(axis, MOTPROBE_POSITION),
                  std::int32_t(std::uint32_t(std::uint64_t(accum(axis)) >> 11)));
}

TEST_F(ServoTest, DeltaRoundsAndWrapsIn32Bits) {
    struct Case {
        std::int32_t sum;
        std::int16_t offset;
        std::uint16_t calibrate;
        std::int32_t delta;
    } cases[] = {
        {1023, 0, 1, 0},
        {1024, 0, 1, 1},
        {-1024, 0, 1, 0},
        {-1025, 0, 1, -1},
        {1000, -24, 2048, 1024},
        {16 * 32767, -32768, 65535, 1047792},  // the product wraps, stays positive
        {16 * -32768, 32767, 65535, -1048272}, // the product wraps to a negative word
    };
    for (const Case &c : cases) {
        set_field(0, MOTPROBE_BEMF_OFFSET, c.offset);
        set_field(0, MOTPROBE_BEMF_CALIBRATE, c.calibrate);
        push_sums({c.sum, 0, 0, 0});
        periods(1);
        EXPECT_EQ(field(0, MOTPROBE_BEMF), c.sum);
        EXPECT_EQ(field(0, MOTPROBE_VELOCITY), c.delta) << "sum " << c.sum << " offset " << c.offset;
    }
}

// --- phase 2: motor current ---------------------------------------------------------------

TEST_F(ServoTest, CurrentTakesTheSignOfTheDrive) {
    struct Case {
        std::int32_t current_sum, pwm, mcurrent;
    } cases[] = {
        {-48, 100, 3}, {48, -100, -3}, {-17, 5, 2}, {48, 100, 3}, {-48, -100, -3}, {15, 7, 0}, {-16000, 0, 0},
    };
    for (const Case &c : cases) {
        set_field(2, MOTPROBE_PWM, c.pwm); // the inactive axis sets it back to 0 in phase 5
        push_sums({}, {0, 0, c.current_sum, 0});
        periods(1);
        EXPECT_EQ(field(2, MOTPROBE_MCURRENT), c.mcurrent) << c.current_sum << " with pwm " << c.pwm;
    }
    // a drive from command 6 leaves the record's pwm at 0: no current is estimated
    ASSERT_EQ(call([&] { return core_.set_pwm(2, 100); }), 0);
    push_sums({}, {0, 0, -48, 0});
    periods(1);
    EXPECT_EQ(field(2, MOTPROBE_MCURRENT), 0);
}

// --- PWM register write -------------------------------------------------------------------

TEST_F(ServoTest, PwmWordAtEveryBoundary) {
    struct Case {
        std::int32_t pwm;
        std::uint16_t word;
    } cases[] = {
        {300, 0x01FF},   {256, 0x01FF},     {255, 0x01FF},     {254, 0x01FE},  {1, 0x0101},
        {0, 0x0000},     {-1, 0x0201},      {-254, 0x02FE},    {-255, 0x02FF}, {-256, 0x02FF},
        {-1000, 0x02FF}, {INT_MIN, 0x02FF}, {INT_MAX, 0x01FF},
    };
    const sim::PhysAddr pwm3 = sim::kMotorBlockBase + 2 * 3;
    const sim::PhysAddr enable = sim::kFpgaIrqBase + sim::FpgaInterruptController::kEnable;
    for (const Case &c : cases) {
        board_.bus().clear_trace();
        board_.bus().set_tracing(true);
        ASSERT_EQ(call([&] { return core_.set_pwm(3, c.pwm); }), 0);
        board_.bus().set_tracing(false);
        EXPECT_EQ(block().pwm_word(3), c.word) << c.pwm;
        // masked around the store: enable cleared before it, set again after it
        std::vector<std::string> order;
        for (const sim::BusAccess &a : board_.bus().trace()) {
            if (a.is_write && a.address == enable)
                order.push_back(a.value & 1 ? "unmask" : "mask");
            if (a.is_write && a.address == pwm3)
                order.push_back("store");
        }
        EXPECT_EQ(order, (std::vector<std::string>{"mask", "store", "unmask"})) << c.pwm;
    }
}

// --- phase 5: PID loop ---------------------------------------------------------------------

TEST_F(ServoTest, ProportionalStep) {
    set_field(2, MOTPROBE_GAIN_P, 256);
    set_field(2, MOTPROBE_SETPOINT, 10);
    set_field(2, MOTPROBE_HOLD, 1);
    periods(1);
    EXPECT_EQ(field(2, MOTPROBE_PWM), 10);
    EXPECT_EQ(block().pwm_word(2), 0x010A);
    EXPECT_EQ(field(2, MOTPROBE_PREV_ERROR), 10);
}

TEST_F(ServoTest, DerivativeUsesThePreviousError) {
    set_field(1, MOTPROBE_GAIN_D, 256);
    set_field(1, MOTPROBE_SETPOINT, -10);
    set_field(1, MOTPROBE_HOLD, 1);
    periods(1);
    EXPECT_EQ(field(1, MOTPROBE_PWM), -10);
    EXPECT_EQ(block().pwm_word(1), 0x020A);
    periods(1);
    EXPECT_EQ(field(1, MOTPROBE_PWM), 0);
    block().clear_pwm_writes();
    periods(1);
    ASSERT_EQ(block().pwm_writes().size(), 1u) << "an active axis writes its word every period";
    EXPECT_EQ(block().pwm_writes()[0].word, 0x0000);
}

TEST_F(ServoTest, ProductsWrapIn32Bits) {
    struct Case {
        std::int32_t gain_p, setpoint, pwm;
    } cases[] = {
        {0x10000000, 16, 0},         // 2^32 wraps to 0
        {INT_MAX, 2, -1},            // 0xFFFFFFFE, shifted arithmetically
        {INT_MIN, -1, INT_MIN >> 8}, // 2^31 as a word: the most negative value
    };
    set_field(0, MOTPROBE_HOLD, 1);
    for (const Case &c : cases) {
        set_field(0, MOTPROBE_GAIN_P, c.gain_p);
        set_field(0, MOTPROBE_SETPOINT, c.setpoint);
        periods(1);
        EXPECT_EQ(field(0, MOTPROBE_PWM), c.pwm) << c.gain_p << " x " << c.setpoint;
    }
}

TEST_F(ServoTest, IntegralUsesTheOldSumAndIsClamped) {
    set_field(0, MOTPROBE_GAIN_I, 256);
    set_field(0, MOTPROBE_MAX_INTEGRAL, 5000);
    set_field(0, MOTPROBE_SETPOINT, 1000);
    set_field(0, MOTPROBE_HOLD, 1);
    // integral before the period's error, >> 8, times the gain, >> 8
    struct Step {
        std::int32_t integral, pwm;
    } steps[] = {{1000, 0}, {2000, 3}, {3000, 7}, {4000, 11}, {5000, 15}, {5000, 19}, {5000, 19}};
    for (const Step &s : steps) {
        periods(1);
        EXPECT_EQ(field(0, MOTPROBE_INTEGRAL), s.integral);
        EXPECT_EQ(field(0, MOTPROBE_PWM), s.pwm);
    }
    set_field(0, MOTPROBE_SETPOINT, -3000); // the negative bound
    periods(3);
    EXPECT_EQ(field(0, MOTPROBE_INTEGRAL), -4000);
    periods(1);
    EXPECT_EQ(field(0, MOTPROBE_INTEGRAL), -5000);

    // releasing the hold of an axis that does not run clears the history
    ASSERT_EQ(call([&] { return core_.command(20, 0, 0, 0, 0, 0, 0); }), 0);
    EXPECT_EQ(field(0, MOTPROBE_INTEGRAL), 0);
    EXPECT_EQ(field(0, MOTPROBE_PREV_ERROR), 0);
    set_field(0, MOTPROBE_HOLD, 1);
    periods(1);
    EXPECT_EQ(field(0, MOTPROBE_PWM), 0) << "no integral term in the first period after a reset";
    EXPECT_EQ(field(0, MOTPROBE_INTEGRAL), -3000);
}

TEST_F(ServoTest, ZeroBoundForcesTheIntegralBackEveryPeriod) {
    set_field(3, MOTPROBE_GAIN_I, 1 << 16);
    set_field(3, MOTPROBE_SETPOINT, 1000);
    set_field(3, MOTPROBE_HOLD, 1);
    for (int i = 0; i < 3; ++i) {
        periods(1);
        EXPECT_EQ(field(3, MOTPROBE_INTEGRAL), 0);
        EXPECT_EQ(field(3, MOTPROBE_PWM), 0);
    }
    // with gain_i 0 the integral is neither summed nor clamped
    set_field(3, MOTPROBE_GAIN_I, 0);
    set_field(3, MOTPROBE_INTEGRAL, 77);
    periods(2);
    EXPECT_EQ(field(3, MOTPROBE_INTEGRAL), 77);
}

TEST_F(ServoTest, InactiveAxisSwitchesItsDriveOffOnlyOnce) {
    ASSERT_EQ(call([&] { return core_.set_pwm(1, 77); }), 0);
    set_field(2, MOTPROBE_PWM, 50);
    block().clear_pwm_writes();
    periods(5);
    EXPECT_EQ(block().pwm_word(1), 0x014D) << "a word written by command 6 stays in force";
    EXPECT_EQ(field(2, MOTPROBE_PWM), 0);
    ASSERT_EQ(block().pwm_writes().size(), 1u);
    EXPECT_EQ(block().pwm_writes()[0].axis, 2u);
    EXPECT_EQ(block().pwm_writes()[0].word, 0x0000);
}

// --- phase 3: set-point intake and the end of a stream --------------------------------------

TEST_F(ServoTest, StreamEndsOnThe51stPeriodWithoutASetpoint) {
    open_axis(0);
    queue_setpoints(0, {5});
    periods(1);
    EXPECT_EQ(field(0, MOTPROBE_SETPOINT), 5);
    EXPECT_EQ(field(0, MOTPROBE_RUNNING), 1);
    periods(50);
    EXPECT_EQ(field(0, MOTPROBE_RUNNING), 1);
    EXPECT_EQ(field(0, MOTPROBE_IDLE_COUNT), 50);
    EXPECT_EQ(field(0, MOTPROBE_PREV_ERROR), 5);
    periods(1);
    EXPECT_EQ(field(0, MOTPROBE_RUNNING), 0);
    EXPECT_EQ(field(0, MOTPROBE_IDLE_COUNT), 0);
    EXPECT_EQ(field(0, MOTPROBE_PREV_ERROR), 0) << "the stop resets the loop state";
}

// A stop (command 24) ends a stream: the loop's history goes with it unless
// the axis also holds, whose loop goes on.
TEST_F(ServoTest, StopOfAStreamingAxisClearsTheHistoryUnlessItHolds) {
    for (bool holds : {false, true}) {
        SCOPED_TRACE(holds ? "streaming and holding" : "streaming");
        open_axis(0);
        set_field(0, MOTPROBE_GAIN_P, 256);
        set_field(0, MOTPROBE_GAIN_I, 256);
        set_field(0, MOTPROBE_GAIN_D, 256);
        set_field(0, MOTPROBE_MAX_INTEGRAL, 100000);
        set_field(0, MOTPROBE_HOLD, holds);
        queue_setpoints(0, {100, 100, 100, 100});
        periods(2);
        ASSERT_EQ(field(0, MOTPROBE_RUNNING), 1);
        ASSERT_EQ(field(0, MOTPROBE_PREV_ERROR), 100);
        ASSERT_EQ(field(0, MOTPROBE_INTEGRAL), 200);

        ASSERT_EQ(call([&] { return core_.command(24, 0, 0, 0, 0, 0, 0); }), 0);
        EXPECT_EQ(field(0, MOTPROBE_RUNNING), 0);
        EXPECT_EQ(field(0, MOTPROBE_PREV_ERROR), holds ? 100 : 0);
        EXPECT_EQ(field(0, MOTPROBE_INTEGRAL), holds ? 200 : 0);
        run([&] { core_.close(0); });
    }
}

TEST_F(ServoTest, IdlePeriodsCountAcrossSetpoints) {
    open_axis(1);
    queue_setpoints(1, {1});
    periods(31); // one take, 30 idle periods
    EXPECT_EQ(field(1, MOTPROBE_IDLE_COUNT), 30);
    queue_setpoints(1, {2});
    periods(1);
    EXPECT_EQ(field(1, MOTPROBE_IDLE_COUNT), 30) << "taking a set-point does not clear the count";
    periods(20);
    EXPECT_EQ(field(1, MOTPROBE_RUNNING), 1);
    periods(1);
    EXPECT_EQ(field(1, MOTPROBE_RUNNING), 0);
}

TEST_F(ServoTest, ClosedAxisTakesNothing) {
    set_field(2, MOTPROBE_RUNNING, 1);
    periods(51);
    EXPECT_EQ(field(2, MOTPROBE_RUNNING), 0) << "an axis that is not open has no set-points";
}

// --- phase 4: sample output and the wake-up rules -------------------------------------------

TEST_F(ServoTest, ReadQueueKeepsTheNewestSamplesUpToTheThreshold) {
    struct Case {
        std::int32_t threshold;
        std::vector<std::int32_t> kept; // positions, after 8 periods of +1 count each
    } cases[] = {{20, {4, 5, 6, 7, 8}}, {12, {6, 7, 8}}, {4, {8}}, {256, {1, 2, 3, 4, 5, 6, 7, 8}}};
    open_axis(3);
    for (const Case &c : cases) {
        set_global(MOTPROBE_READ_QUEUE_SIZE, c.threshold);
        std::int32_t base = field(3, MOTPROBE_POSITION);
        read_queue(3);
        for (int i = 0; i < 8; ++i)
            push_sums({0, 0, 0, 2048});
        periods(8);
        std::vector<std::int32_t> expected;
        for (std::int32_t p : c.kept)
            expected.push_back(base + p);
        EXPECT_EQ(read_queue(3), expected) << "threshold " << c.threshold;
    }
}

TEST_F(ServoTest, SampleWakesSleepersFromHalfTheReadThreshold) {
    struct Case {
        std::int32_t threshold;
        std::uint64_t waking_period; // samples then held: at least threshold / 2 bytes
    } cases[] = {{20, 3}, {12, 2}, {8, 1}, {4, 1}, {64, 8}};
    open_axis(1);
    for (const Case &c : cases) {
        set_global(MOTPROBE_READ_QUEUE_SIZE, c.threshold);
        read_queue(1);
        std::uint64_t first = edges() + 1;
        sleep_on(1);
        for (std::uint64_t period = 1; period <= c.waking_period && !woke_at_; ++period)
            one_period_and_let_woken_run();
        ASSERT_TRUE(woke_at_) << "threshold " << c.threshold;
        EXPECT_EQ(*woke_at_ - first + 1, c.waking_period) << "threshold " << c.threshold;
    }
}

TEST_F(ServoTest, TakeWakesWritersWhenHalfTheWriteThresholdIsFree) {
    struct Case {
        std::int32_t threshold;
        unsigned queued;             // bytes before the first take
        std::uint64_t waking_period; // the take that found threshold - L >= threshold / 2
    } cases[] = {
        {20, 8, 1}, {20, 12, 2}, {20, 20, 4}, {8, 8, 2}, // 0 of 8 free: no wake; then 4 of 8
        {8, 12, 1}, // the threshold was lowered below what is queued: the room wraps and wakes
        {8, 24, 1},
    };
    open_axis(2);
    set_global(MOTPROBE_READ_QUEUE_SIZE, 256); // samples wake nobody for 31 periods
    for (const Case &c : cases) {
        read_queue(2);
        set_global(MOTPROBE_WRITE_QUEUE_SIZE, c.threshold);
        queue_setpoints(2, std::vector<std::int32_t>(c.queued / 4, 9));
        std::uint64_t first = edges() + 1;
        sleep_on(2);
        for (std::uint64_t period = 1; period <= c.waking_period && !woke_at_; ++period)
            one_period_and_let_woken_run();
        ASSERT_TRUE(woke_at_) << c.threshold << "/" << c.queued;
        EXPECT_EQ(*woke_at_ - first + 1, c.waking_period) << c.threshold << "/" << c.queued;
        periods(c.queued / 4); // drain what is left
        ASSERT_EQ(call([&] { return core_.queue_len(2, MOTPROBE_WRITE_QUEUE); }), 0u);
    }
}

} // namespace
} // namespace mivo::test
