// The queue functions and the module-wide commands of the servo core, called
// directly in process context.
#include "core_fixture.h"

namespace mivo::test {
namespace {

// Exercises the set-point and sample queues of the servo core through direct calls, with no device
// file in between. Each test starts from a freshly loaded and started core. The tests that need a
// blocked caller spawn a process, let the kernel run briefly, confirm the call has not returned,
// and then end the wait by a flush or a signal. The others check byte counts, threshold limits and
// the frequency calculation.
class QueueTest : public CoreTest {
  protected:
    void SetUp() override {
        load();
        start();
    }
};

TEST_F(QueueTest, FlushEndsASleepingWriteWhichQueuesNothing) {
    open_axis(0);
    // Five set-points of 4 bytes make exactly 20 bytes, so the next write has to sleep instead of
    // queueing.
    queue_setpoints(0, {1, 2, 3, 4, 5}); // the write threshold of 20 is reached
    // The starting 1 marks a call that has not returned: a write gives 0, a multiple of 4 or a
    // negative error, so it cannot be mistaken for a result.
    int result = 1;
    sim::Pid writer = kernel_.spawn("writer", [&](sim::Process &) {
        std::int32_t more[2] = {6, 7};
        result = core_.write(0, more, 8);
    });
    kernel_.run_for(50 * sim::kMicrosecond);
    ASSERT_EQ(result, 1) << "the writer must be asleep";
    EXPECT_EQ(call([&] { return core_.command(22, 0, 0, 0, 0, 0, 0); }), 0);
    EXPECT_EQ(field(0, MOTPROBE_FLUSH_PENDING), 1);
    ASSERT_TRUE(kernel_.run_until([&] { return kernel_.process(writer)->exited(); }));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(call([&] { return core_.queue_len(0, MOTPROBE_WRITE_QUEUE); }), 0u);

    // a flush while nobody waits does not cancel the next write
    EXPECT_EQ(call([&] { return core_.command(22, 0, 0, 0, 0, 0, 0); }), 0);
    std::int32_t next[1] = {8};
    EXPECT_EQ(call([&] { return core_.write(0, next, 6); }), 4) << "6 bytes are one set-point";
    EXPECT_EQ(field(0, MOTPROBE_FLUSH_PENDING), 0);
    periods(1);
    // The period takes 8, which shows that neither the flushed set-points nor the cancelled 6 and
    // 7 were left ahead of it.
    EXPECT_EQ(field(0, MOTPROBE_SETPOINT), 8);
}

TEST_F(QueueTest, SignalEndsTheWaitWithRestartAndMovesNothing) {
    open_axis(1);
    queue_setpoints(1, {1, 2, 3, 4, 5});
    struct Case {
        const char *what;
        std::function<int()> op;
    } cases[] = {
        {"write",
         [&] {
             std::int32_t more[1] = {6};
             return core_.write(1, more, 4);
         }},
        {"read",
         [&] {
             std::int32_t into[5];
             return core_.read(1, into, 20);
         }},
    };
    for (const Case &c : cases) {
        int result = 1;
        read_queue(1);
        sim::Pid pid = kernel_.spawn(c.what, [&](sim::Process &p) {
            // The signal needs a handler, since its default action would end the process before
            // the call's result is stored.
            p.sigaction(10, {sim::SignalAction::Kind::Handler, [](int) {}, false});
            result = c.op();
        });
        kernel_.run_for(50 * sim::kMicrosecond);
        ASSERT_EQ(result, 1) << c.what << " must be asleep";
        unsigned queued = core_.queue_len(1, MOTPROBE_WRITE_QUEUE);
        kernel_.send_signal(pid, 10);
        ASSERT_TRUE(kernel_.run_until([&] { return kernel_.process(pid)->exited(); }));
        EXPECT_EQ(result, kERESTARTSYS) << c.what;
        EXPECT_EQ(core_.queue_len(1, MOTPROBE_WRITE_QUEUE), queued) << c.what;
    }
}

TEST_F(QueueTest, ShortCountsReturnAtOnce) {
    open_axis(2);
    std::int32_t buffer[1] = {0};
    // None of these counts holds a whole 4-byte element, so both calls give 0 without waiting.
    for (unsigned count : {0u, 1u, 3u}) {
        EXPECT_EQ(call([&] { return core_.read(2, buffer, count); }), 0) << count;
        EXPECT_EQ(call([&] { return core_.write(2, buffer, count); }), 0) << count;
    }
    EXPECT_EQ(call([&] { return core_.queue_len(2, MOTPROBE_WRITE_QUEUE); }), 0u);
}

TEST_F(QueueTest, ThresholdsAreRoundedOrRefused) {
    struct Case {
        std::uint32_t value;
        int result;
        std::int32_t stored; // from the default of 20
    } cases[] = {
        {22, 0, 20},      {7, 0, 4},          {256, 0, 256},
        {259, 0, 256},    {4, 0, 4},          {3, kEINVAL, 20},
        {0, kEINVAL, 20}, {260, kEINVAL, 20}, {0xFFFFFFFF, kEINVAL, 20},
    };
    for (int command : {23, 25}) {
        int which = command == 23 ? MOTPROBE_WRITE_QUEUE_SIZE : MOTPROBE_READ_QUEUE_SIZE;
        for (const Case &c : cases) {
            // Starting each case from 20 makes a refused value visible as an unchanged threshold,
            // whatever the case before stored.
            set_global(which, 20);
            // any axis: the thresholds are shared
            EXPECT_EQ(call([&] { return core_.command(command, 3, c.value, 0, 0, 0, 0); }), c.result)
                << command << ": " << c.value;
            EXPECT_EQ(global(which), c.stored) << command << ": " << c.value;
        }
    }
}

TEST_F(QueueTest, FrequencyIsRoundedToTheNearestHertz) {
    struct Case {
        std::int32_t period_usec, hertz;
    } cases[] = {{1000, 1000}, {1500, 667}, {3, 333333}, {999999, 1},
                 {2, 500000},  {0, -1},     {-1, -1},    {-500, -1}};
    // The timer is stopped first because the loop overwrites the period with values such as 0 and
    // -500.
    stop_timer_for_good();
    for (const Case &c : cases) {
        set_global(MOTPROBE_PERIOD_USEC, c.period_usec);
        std::int32_t hertz = 0;
        kernel_.run_process("get", [&](sim::Process &p) {
            std::uint32_t at = p.memory().allocate(4);
            EXPECT_EQ(core_.command(1, 0, at, 0, 0, 0, 0), 0);
            hertz = p.memory().load<std::int32_t>(at);
        });
        EXPECT_EQ(hertz, c.hertz) << c.period_usec;
    }
}

} // namespace
} // namespace mivo::test
