// The 26 axis commands through ioctl on the device files: their effects on the
// records and registers, the own/all distinction, and the ioctl entry's checks.
#include "device_fixture.h"

#include <algorithm>

namespace mivo::test {
namespace {

// Drives the motor module from simulated user programs and checks each answer against the
// simulated hardware, so a command is judged by the registers, queues and user memory it leaves
// behind. The fixture loads both modules before a test; the test then opens axis files, prepares
// sums or set-points, lets servo periods pass and reads the results back. Time is shared state:
// with the timer stopped no servo period runs, so values set by a command stay put until
// one_period() or start_timer() is called. Anything a period should consume must therefore be
// queued before it.
constexpr sim::PhysAddr kMotor = sim::kMotorBlockBase;
constexpr sim::PhysAddr kWaitInterval = kMotor + sim::MotorBlock::kWaitInterval;

class CommandsTest : public DeviceTest {
  protected:
    void SetUp() override { load_both(); }

    // Runs body with axis 0 and axis 3 open; the timer runs only where a test starts it.
    void with_two_axes(const std::function<void(Program &, int fd0, int fd3)> &body) {
        // The ASSERTs return from this lambda alone. If an open fails, body is skipped, but the
        // test function goes on with whatever follows with_two_axes.
        run([&](Program &p) {
            int fd0 = p.open(0), fd3 = p.open(3);
            ASSERT_GE(fd0, 0);
            ASSERT_GE(fd3, 0);
            body(p, fd0, fd3);
        });
    }
    // Lets one servo edge through and stops the timer again. The target is relative because
    // edges() keeps counting over the whole test. The 100 us step has to stay well below the servo
    // period, or a second edge could slip in before stop_timer() and the single-step arithmetic of
    // the callers would no longer hold.
    void one_period(Program &p) {
        std::uint64_t target = edges() + 1;
        start_timer();
        while (edges() < target)
            p.process().sleep_for(100 * sim::kMicrosecond);
        stop_timer();
    }
    // Command words are unsigned, and a negative value inside braces would be a narrowing error.
    // The cast keeps the two's complement bits: -5 becomes 0xFFFFFFFB.
    static std::uint32_t word(std::int32_t v) { return std::uint32_t(v); }
};

TEST_F(CommandsTest, PeriodSettingWritesTheTimingRegister) {
    struct Case {
        std::uint32_t setting;
        // Each expected value is the setting ORed with 0x3200: 0x163 gives 0x3363, while 1000 is
        // 0x3E8, which already has bit 9 set, and gives 0x33E8.
        std::uint16_t timing;
    } cases[] = {{0x1FF, 0x33FF}, {1000, 0x33E8}, {0x163, 0x3363}};
    with_two_axes([&](Program &p, int fd0, int fd3) {
        for (const Case &c : cases) {
            // the same from either file: the setting is module-wide
            for (int fd : {fd0, fd3}) {
                EXPECT_EQ(p.command(fd, MIVO_MOTOR_SET_PERIOD, {c.setting}), 0);
                EXPECT_EQ(block().timing(), c.timing) << c.setting;
                EXPECT_EQ(p.get32(fd, MIVO_MOTOR_GET_FREQUENCY), -1) << "the measurement starts over";
            }
        }
    });
}

TEST_F(CommandsTest, FrequencyAfterTwoServoInterrupts) {
    start_timer();
    run([&](Program &p) {
        int fd = p.open(1);
        EXPECT_EQ(p.get32(fd, MIVO_MOTOR_GET_FREQUENCY), -1);
        EXPECT_EQ(p.command(fd, MIVO_MOTOR_SET_PERIOD, {149}), 0); // 1.5 ms from the next edge
        // 5 ms holds three whole periods of 1.5 ms, enough for the two interrupts a measurement
        // needs even though the new period starts only at the next edge.
        p.process().sleep_for(5 * sim::kMillisecond);
        // 1 / 1.5 ms is 666.7 Hz, so the expected value is rounded to nearest; cutting it off
        // would give 666.
        EXPECT_EQ(p.get32(fd, MIVO_MOTOR_GET_FREQUENCY), 667);
    });
}

TEST_F(CommandsTest, StatusIsTheRegisterAsRead) {
    with_two_axes([&](Program &p, int fd0, int fd3) {
        // One sample is compared with two later reads, which works because the stopped timer
        // leaves the register alone in between.
        std::uint16_t expected = block().status();
        EXPECT_EQ(p.get16(fd0, MIVO_MOTOR_GET_STATUS), expected);
        EXPECT_EQ(p.get16(fd3, MIVO_MOTOR_GET_STATUS), expected);
        EXPECT_EQ(expected & sim::MotorBlock::kStatusTimerRunning, 0) << "the timer is stopped here";
    });
}

TEST_F(CommandsTest, DriveReadBackFromThePwmWord) {
    struct Case {
        std::uint16_t word;
        // The low byte is the magnitude, 0x0100 marks forward and 0x0200 reverse. The last case
        // has neither direction bit and still reads as positive.
        std::int32_t drive;
    } cases[] = {{0x02FF, -255}, {0x01FF, 255}, {0x0105, 5}, {0x0205, -5}, {0x0000, 0}, {0x0005, 5}};
    with_two_axes([&](Program &p, int fd0, int fd3) {
        for (const Case &c : cases) {
            // The axes' words are 16 bits apart, so axis 3 is at offset 6. Writing over the bus
            // goes round the driver: the getter can be right only if it reads the register and not
            // a remembered drive.
            sys_.board.bus().write(kMotor + 2 * 3, sim::Width::Half, c.word);
            EXPECT_EQ(p.get32(fd3, MIVO_MOTOR_GET_PWM), c.drive) << std::hex << c.word;
            EXPECT_EQ(p.get32(fd0, MIVO_MOTOR_GET_PWM), 0) << "axis 0 has its own word";
        }
    });
}

TEST_F(CommandsTest, OwnCommandsReachOnlyTheCallersAxis) {
    with_two_axes([&](Program &p, int fd0, int fd3) {
        EXPECT_EQ(p.command(fd3, MIVO_MOTOR_SET_PWM, {word(-5)}), 0);
        EXPECT_EQ(block().pwm_word(3), 0x0205);
        EXPECT_EQ(block().pwm_word(0), 0x0000);

        EXPECT_EQ(p.command(fd3, MIVO_MOTOR_SET_POSITION, {word(-1)}), 0);
        EXPECT_EQ(p.get32(fd3, MIVO_MOTOR_GET_POSITION), -1);
        EXPECT_EQ(p.get32(fd0, MIVO_MOTOR_GET_POSITION), 0);
        EXPECT_EQ(p.get_vector(fd0, MIVO_MOTOR_GET_POSITION_VECTOR),
                  (std::array<std::int32_t, 4>{0, 0, 0, -1}));

        // offset and scale of axis 3 only: a sum of 1000 on both axes
        EXPECT_EQ(p.command(fd3, MIVO_MOTOR_SET_BEMF_OFFSET, {0x10064}), 0);    // 16 bits: 100
        EXPECT_EQ(p.command(fd3, MIVO_MOTOR_SET_BEMF_CALIBRATE, {0x30400}), 0); // 16 bits: 1024
        push_sums({1000, 0, 0, 1000});
        one_period(p);
        EXPECT_EQ(p.get32(fd3, MIVO_MOTOR_GET_VELOCITY), 450) << "(1000 - 100) x 1024 / 2048";
        EXPECT_EQ(p.get32(fd0, MIVO_MOTOR_GET_VELOCITY), 1000);
        // The back-EMF getter gives the sum before offset and scale, so it stays 1000 while the
        // velocity of the same axis is 450.
        EXPECT_EQ(p.get32(fd3, MIVO_MOTOR_GET_BEMF), 1000);
        EXPECT_EQ(p.get_vector(fd3, MIVO_MOTOR_GET_VELOCITY_VECTOR),
                  (std::array<std::int32_t, 4>{1000, 0, 0, 450}));
        EXPECT_EQ(p.get32(fd0, MIVO_MOTOR_GET_POSITION), 0);
        // A position step is 2048 units. -2048 + 450 is -1598, which reads as -1 only when rounded
        // down; rounding toward zero would give 0. Axis 0 gained 1000 units, less than one step,
        // and still reads 0.
        EXPECT_EQ(p.get32(fd3, MIVO_MOTOR_GET_POSITION), -1) << "-2048 + 450 units";
    });
}

TEST_F(CommandsTest, GainsHoldAndStopDriveTheLoop) {
    with_two_axes([&](Program &p, int fd0, int fd3) {
        // The gains are in 1/256, so 256 is a proportional gain of 1 and the drive equals the
        // position error.
        EXPECT_EQ(p.command(fd0, MIVO_MOTOR_SET_PIDV_GAINS, {256, 0, 0, 12345}), 0);
        EXPECT_EQ(p.command(fd0, MIVO_MOTOR_SET_MAX_ERROR, {1}), 0);
        EXPECT_EQ(p.command(fd0, MIVO_MOTOR_SET_MODE, {7}), 0);
        EXPECT_EQ(p.command(fd0, MIVO_MOTOR_SET_POSITION, {30}), 0);
        // The hold takes the position of this moment as its target, so the order matters: position
        // 30, hold, then position 0 leaves an error of 30. The drive is then 30, or 0x1E, with the
        // forward bit: 0x011E.
        EXPECT_EQ(p.command(fd0, MIVO_MOTOR_SET_HOLD, {1}), 0); // holds 30
        EXPECT_EQ(p.command(fd0, MIVO_MOTOR_SET_POSITION, {0}), 0);
        EXPECT_EQ(p.get16(fd0, MIVO_MOTOR_GET_DONE), 1) << "holding is not streaming";
        one_period(p);
        EXPECT_EQ(block().pwm_word(0), 0x011E) << "gain 1 toward 30; mode, max error and V change nothing";
        EXPECT_EQ(p.get32(fd3, MIVO_MOTOR_GET_PWM), 0);
        EXPECT_EQ(p.get32(fd0, MIVO_MOTOR_GET_PWM), 30);

        // the stop writes 0 at once; a holding axis is driven again next period
        EXPECT_EQ(p.command(fd0, MIVO_MOTOR_STOP), 0);
        EXPECT_EQ(block().pwm_word(0), 0x0000);
        one_period(p);
        EXPECT_EQ(block().pwm_word(0), 0x011E);

        // releasing the hold of an axis that does not stream lets it go
        EXPECT_EQ(p.command(fd0, MIVO_MOTOR_SET_HOLD, {0}), 0);
        one_period(p);
        EXPECT_EQ(block().pwm_word(0), 0x0000);
    });
}

// Source 0 stuck under the motor module: one burst of servo periods and one
// notice; the masked commands' unmasks leave it in quarantine, so no burst
// follows them, and they still answer. A reload of the module starts clean.
TEST_F(CommandsTest, StuckServoSourceGivesOneBurstAndTheCommandsStillAnswer) {
    const std::string notice = "<5>mivo_interrupt: source 0 stuck, disabled until released";
    auto notices = [&] {
        // The count compares whole log lines, including the <5> prefix of KERN_NOTICE, so a notice
        // with another level or source number would not be counted.
        std::vector<std::string> log = kernel().dmesg();
        return std::count(log.begin(), log.end(), notice);
    };
    fpga().set_stuck(0, true);
    with_two_axes([&](Program &p, int fd0, int) {
        one_period(p);
        EXPECT_EQ(fpga().acknowledgements(0), 1000u) << "one run of the handler, to its bound";
        EXPECT_EQ(notices(), 1);
        EXPECT_EQ(fpga().enable() & 1, 0);
        // The timer runs through the rounds so that fresh edges keep arriving. Had an unmask
        // enabled the source again, the acknowledgements would climb past 1000 during the sleeps.
        start_timer();
        for (int round = 0; round < 5; ++round) {
            EXPECT_EQ(p.command(fd0, MIVO_MOTOR_SET_POSITION, {7}), 0);
            EXPECT_EQ(p.command(fd0, MIVO_MOTOR_SET_PIDV_GAINS, {256, 0, 0, 0}), 0);
            EXPECT_EQ(p.get32(fd0, MIVO_MOTOR_GET_POSITION), 7);
            EXPECT_EQ(p.command(fd0, MIVO_MOTOR_SET_PWM, {5}), 0);
            p.process().sleep_for(2 * sim::kMillisecond);
        }
        EXPECT_EQ(fpga().acknowledgements(0), 1000u);
        EXPECT_EQ(notices(), 1);
        EXPECT_EQ(fpga().enable() & 1, 0) << "the unmasks leave it disabled";
        // The source is still stuck here; the line is low because the source is disabled.
        EXPECT_FALSE(fpga().line());
    });
    ASSERT_EQ(kernel().rmmod("mivomotor"), 0);
    // The source is freed after the old module has released it and before the new one enables it.
    // Loading while it was still stuck could set off another burst and a second notice.
    fpga().set_stuck(0, false);
    ASSERT_EQ(load_motor(), 0);
    EXPECT_EQ(fpga().enable() & 1, 1) << "the new holder enabled it";
    run([&](Program &p) {
        // No start_timer() is needed, since the one in the stuck phase has had no stop_timer()
        // after it. Both counters carry the earlier burst and edges, so differences are compared.
        std::uint64_t acks = fpga().acknowledgements(0);
        std::uint64_t from = edges();
        p.process().sleep_for(5 * sim::kMillisecond);
        EXPECT_GE(edges() - from, 4u);
        EXPECT_EQ(fpga().acknowledgements(0) - acks, edges() - from) << "one period per edge again";
    });
    EXPECT_EQ(notices(), 1);
}

TEST_F(CommandsTest, CurrentFollowsTheDrive) {
    with_two_axes([&](Program &p, int fd0, int fd3) {
        EXPECT_EQ(p.command(fd3, MIVO_MOTOR_SET_PIDV_GAINS, {256, 0, 0, 0}), 0);
        EXPECT_EQ(p.command(fd3, MIVO_MOTOR_SET_POSITION, {word(-40)}), 0);
        EXPECT_EQ(p.command(fd3, MIVO_MOTOR_SET_HOLD, {1}), 0);
        EXPECT_EQ(p.command(fd3, MIVO_MOTOR_SET_POSITION, {0}), 0);
        // Two periods are needed because the current takes its sign from the drive. During the
        // first the axis has no drive yet; it ends with a drive of -40, and the second period then
        // measures against a negative one.
        push_sums({}, {160, 0, 0, 160});
        one_period(p); // drives negative from here on
        push_sums({}, {160, 0, 0, 160});
        one_period(p);
        EXPECT_EQ(p.get32(fd3, MIVO_MOTOR_GET_MCURRENT), -10);
        EXPECT_EQ(p.get32(fd0, MIVO_MOTOR_GET_MCURRENT), 0) << "no drive, no current";
        EXPECT_EQ(p.get_vector(fd0, MIVO_MOTOR_GET_MCURRENT_VECTOR),
                  (std::array<std::int32_t, 4>{0, 0, 0, -10}));
    });
}

TEST_F(CommandsTest, WaitIntervalIsTwoReadModifyWrites) {
    struct Case {
        std::uint16_t before;
        std::uint32_t value;
        std::vector<std::uint32_t> writes;
    } cases[] = {
        {0x5678, 0x1234, {0x5600, 0x5634}},
        {0x0078, 0x1234, {0x0000, 0x1234}}, // word 0 is not cut to 8 bits
        {0xFF00, 0x00AB, {0xFF00, 0xFFAB}},
    };
    with_two_axes([&](Program &p, int fd0, int) {
        for (const Case &c : cases) {
            sys_.board.bus().write(kWaitInterval, sim::Width::Half, c.before);
            // Clearing after the preparing write, and tracing around the command alone, keeps the
            // test's own access out of the comparison.
            sys_.board.bus().clear_trace();
            sys_.board.bus().set_tracing(true);
            EXPECT_EQ(p.command(fd0, MIVO_MOTOR_SET_BEMF_TIMING, {c.value}), 0);
            sys_.board.bus().set_tracing(false);
            std::vector<std::uint32_t> writes;
            for (const sim::BusAccess &a : sys_.board.bus().trace()) {
                // The reads of the read-modify-write are left out; the order of the two writes is
                // kept and checked.
                if (a.is_write && a.address == kWaitInterval)
                    writes.push_back(a.value);
            }
            EXPECT_EQ(writes, c.writes) << std::hex << c.before << " | " << c.value;
        }
    });
}

TEST_F(CommandsTest, FlushDropsTheQueuedSetpoints) {
    with_two_axes([&](Program &p, int fd0, int) {
        EXPECT_EQ(p.write_setpoints(fd0, {1, 2, 3}), 12);
        EXPECT_EQ(p.command(fd0, MIVO_MOTOR_FLUSH_WRITE_QUEUE), 0);
        one_period(p);
        // Done reads 1 while the axis is not streaming. Without the flush this period would have
        // taken a set-point and left 0, as the second half of the test shows.
        EXPECT_EQ(p.get16(fd0, MIVO_MOTOR_GET_DONE), 1) << "nothing was left to take";
        EXPECT_EQ(p.write_setpoints(fd0, {4}), 4) << "the next write queues as usual";
        one_period(p);
        EXPECT_EQ(p.get16(fd0, MIVO_MOTOR_GET_DONE), 0);
    });
}

TEST_F(CommandsTest, ThresholdsAreSharedByAllFiles) {
    with_two_axes([&](Program &p, int fd0, int fd3) {
        // Axis 3's file sets the threshold and axis 0's file is then read, which shows the
        // sharing. 9 is cut to 8, two whole 4-byte samples; 3 is less than one word and is
        // refused.
        EXPECT_EQ(p.command(fd3, MIVO_MOTOR_SET_READ_QUEUE_SIZE, {9}), 0); // 8 bytes
        EXPECT_EQ(p.command(fd3, MIVO_MOTOR_SET_WRITE_QUEUE_SIZE, {3}), kEINVAL);
        start_timer();
        p.process().sleep_for(10 * sim::kMillisecond);
        stop_timer();
        // axis 0's queue keeps two samples now
        std::uint64_t before = edges();
        // With the timer stopped no new sample can arrive, so the read has to be met from the
        // queue.
        EXPECT_EQ(p.read_bytes(fd0, 8), 8);
        EXPECT_EQ(edges(), before) << "two samples were waiting";
        // the write threshold is still 20: five set-points go in without a wait
        EXPECT_EQ(p.write_setpoints(fd0, {1, 2, 3, 4, 5}), 20);
        EXPECT_EQ(edges(), before);
    });
}

// --- the ioctl entry and bad user addresses ---------------------------------------------------

TEST_F(CommandsTest, CommandAbove25IsRefusedWhateverTheBlock) {
    with_two_axes([&](Program &p, int fd0, int) {
        // 26 is the first number past the end. The last two are negative as signed integers and
        // would pass a signed comparison with 25.
        for (unsigned command : {26u, 27u, 0x80000000u, 0xFFFFFFFFu}) {
            EXPECT_EQ(p.command(fd0, command), kEINVAL) << command;
            EXPECT_EQ(p.process().ioctl(fd0, command, 0), kEINVAL) << command;
            // The answer is EINVAL and not EFAULT even for an unmapped block, so the number is
            // checked before the block is looked at.
            EXPECT_EQ(p.process().ioctl(fd0, command, kUnmapped), kEINVAL) << command;
        }
    });
}

TEST_F(CommandsTest, UnreadableBlockRunsNoSetter) {
    with_two_axes([&](Program &p, int fd0, int) {
        EXPECT_EQ(p.command(fd0, MIVO_MOTOR_SET_POSITION, {77}), 0);
        EXPECT_EQ(p.command(fd0, MIVO_MOTOR_SET_PIDV_GAINS, {256, 0, 0, 0}), 0);
        std::uint32_t half = p.memory().allocate(8192);
        p.memory().unmap(half + 4096, 4096);
        // The last address leaves two readable words before the unmapped page. SET_POSITION uses
        // just the first, yet it must fail too: the block is copied whole before any command runs.
        for (std::uint32_t block : {0u, kUnmapped, kKernelSpace, half + 4096 - 8}) {
            EXPECT_EQ(p.process().ioctl(fd0, MIVO_MOTOR_SET_POSITION, block), kEFAULT) << block;
            EXPECT_EQ(p.process().ioctl(fd0, MIVO_MOTOR_SET_PIDV_GAINS, block), kEFAULT) << block;
            EXPECT_EQ(p.process().ioctl(fd0, MIVO_MOTOR_GET_POSITION, block), kEFAULT) << block;
        }
        EXPECT_EQ(p.get32(fd0, MIVO_MOTOR_GET_POSITION), 77) << "the position was not zeroed";
        EXPECT_EQ(p.command(fd0, MIVO_MOTOR_SET_HOLD, {1}), 0);
        // The hold is at 77, so position 70 leaves an error of 7 and a drive of 0x0107 at gain 1.
        // Zeroed gains would have given no drive.
        EXPECT_EQ(p.command(fd0, MIVO_MOTOR_SET_POSITION, {70}), 0);
        one_period(p);
        EXPECT_EQ(block().pwm_word(0), 0x0107) << "the gains were not zeroed";

        // flush and stop use no word: a block address of 0 is fine for them
        EXPECT_EQ(p.write_setpoints(fd0, {1, 2}), 8);
        EXPECT_EQ(p.process().ioctl(fd0, MIVO_MOTOR_FLUSH_WRITE_QUEUE, 0), 0);
        EXPECT_EQ(p.process().ioctl(fd0, MIVO_MOTOR_STOP, kUnmapped), 0);
        // The register held 0x0107 until here, so the zero can come only from the stop.
        EXPECT_EQ(block().pwm_word(0), 0x0000) << "the stop ran";
    });
}

TEST_F(CommandsTest, GetterWhoseResultCannotBeWrittenFails) {
    with_two_axes([&](Program &p, int fd0, int fd3) {
        EXPECT_EQ(p.command(fd0, MIVO_MOTOR_SET_POSITION, {5}), 0);
        EXPECT_EQ(p.command(fd3, MIVO_MOTOR_SET_POSITION, {word(-3)}), 0);
        unsigned getters[] = {MIVO_MOTOR_GET_FREQUENCY,
                              MIVO_MOTOR_GET_STATUS,
                              MIVO_MOTOR_GET_POSITION,
                              MIVO_MOTOR_GET_PWM,
                              MIVO_MOTOR_GET_MCURRENT,
                              MIVO_MOTOR_GET_VELOCITY,
                              MIVO_MOTOR_GET_DONE,
                              MIVO_MOTOR_GET_BEMF,
                              MIVO_MOTOR_GET_POSITION_VECTOR,
                              MIVO_MOTOR_GET_MCURRENT_VECTOR,
                              MIVO_MOTOR_GET_VELOCITY_VECTOR};
        std::uint32_t read_only = p.memory().allocate(16);
        p.memory().protect(read_only, 16, sim::UserMemory::Read);
        for (unsigned getter : getters) {
            for (std::uint32_t at : {0u, kUnmapped, kKernelSpace, read_only})
                EXPECT_EQ(p.command(fd0, getter, {at}), kEFAULT) << getter << " to " << at;
            EXPECT_EQ(p.memory().load<std::uint32_t>(read_only), 0u) << getter;
        }
        // the vector getters write each word on its own
        std::uint32_t page = p.memory().allocate(8192);
        p.memory().unmap(page + 4096, 4096);
        // Twelve bytes before the unmapped page there is room for three words, so the store for
        // axis 3 is the one that fails.
        std::uint32_t at = page + 4096 - 12;
        EXPECT_EQ(p.command(fd0, MIVO_MOTOR_SET_POSITION, {5}), 0);
        EXPECT_EQ(p.command(fd0, MIVO_MOTOR_GET_POSITION_VECTOR, {at}), kEFAULT);
        EXPECT_EQ(p.memory().load<std::int32_t>(at), 5) << "axes 0 to 2 still arrive";
        // a bad first word does not keep the other three out
        std::uint32_t two = p.memory().allocate(8192);
        p.memory().protect(two, 4096, sim::UserMemory::Read);
        EXPECT_EQ(p.command(fd0, MIVO_MOTOR_SET_POSITION, {6}), 0);
        // The first word falls on the last four bytes of the read-only page and the other three on
        // the writable one. Axis 0's word stays 0 instead of becoming 6, axis 3's arrives 12 bytes
        // further on, and the call still reports the fault.
        EXPECT_EQ(p.command(fd0, MIVO_MOTOR_GET_POSITION_VECTOR, {two + 4096 - 4}), kEFAULT);
        EXPECT_EQ(p.memory().load<std::int32_t>(two + 4096 - 4), 0);
        EXPECT_EQ(p.memory().load<std::int32_t>(two + 4096 + 8), -3) << "axis 3, set earlier";
    });
}

} // namespace
} // namespace mivo::test
