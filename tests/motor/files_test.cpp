// The axis device files: open and release, the set-point and sample streams
// with their blocking, signals, and bad user buffers.
#include "device_fixture.h"

namespace mivo::test {
namespace {

class FilesTest : public DeviceTest {
  protected:
    void SetUp() override {
        load_both();
        start_timer();
        block().set_pwm_recording(true);
    }
    // Every period from now on raises axis `axis`'s position by one count.
    void count_up(unsigned axis, unsigned n) {
        for (unsigned i = 0; i < n; ++i) {
            std::array<std::int32_t, 4> bemf{};
            bemf[axis] = 2048;
            push_sums(bemf);
        }
    }
    std::vector<std::int32_t> range(std::int32_t first, std::int32_t last) {
        std::vector<std::int32_t> out;
        for (std::int32_t v = first; v <= last; ++v)
            out.push_back(v);
        return out;
    }
};

// The road of one trajectory on axis 2: open, tune, stream, sample, poll, close.
TEST_F(FilesTest, OneTrajectoryOnAxisTwo) {
    count_up(2, 100);
    run([&](Program &p) {
        int fd = p.open(2);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(p.command(fd, MIVO_MOTOR_SET_PIDV_GAINS, {256, 0, 0, 0}), 0);
        EXPECT_EQ(p.command(fd, MIVO_MOTOR_SET_MAX_INTEGRAL, {1000}), 0);
        EXPECT_EQ(p.command(fd, MIVO_MOTOR_SET_POSITION, {100}), 0);
        EXPECT_EQ(p.get16(fd, MIVO_MOTOR_GET_DONE), 1);
        block().clear_pwm_writes();
        EXPECT_EQ(p.write_setpoints(fd, {150, 160, 170, 180, 190, 200}), 24);
        EXPECT_EQ(p.get16(fd, MIVO_MOTOR_GET_DONE), 0) << "the stream runs";
        EXPECT_EQ(p.read_bytes(fd, 20), 20);
        std::vector<std::int32_t> samples = p.last_samples();
        ASSERT_EQ(samples.size(), 5u);
        for (std::size_t i = 1; i < samples.size(); ++i)
            EXPECT_EQ(samples[i], samples[i - 1] + 1) << "one count per period";
        EXPECT_GT(samples[0], 100);
        while (p.get16(fd, MIVO_MOTOR_GET_DONE) == 0)
            p.process().sleep_for(sim::kMillisecond);
        EXPECT_EQ(p.close(fd), 0);
    });
    // each set-point drove the axis with gain 1: the word is setpoint - position
    std::vector<std::uint16_t> words;
    for (const sim::PwmWrite &w : block().pwm_writes()) {
        if (w.axis == 2)
            words.push_back(w.word);
    }
    ASSERT_GE(words.size(), 6u);
    EXPECT_EQ(words[0], 0x0100 | (150 - 101)) << "the first period after the position set";
    EXPECT_EQ(words.back(), 0x0000) << "close stops the axis";
    EXPECT_EQ(block().pwm_word(2), 0);
}

TEST_F(FilesTest, PiecewiseReadsAndWritesWithTheDefaultThresholds) {
    count_up(1, 200);
    run([&](Program &p) {
        int fd = p.open(1);
        ASSERT_GE(fd, 0);
        std::uint64_t from = edges();
        EXPECT_EQ(p.read_bytes(fd, 8), 8);
        EXPECT_EQ(edges() - from, 3u) << "woken when the queue holds half the threshold (12 bytes)";
        std::vector<std::int32_t> first = p.last_samples();
        EXPECT_EQ(first[1], first[0] + 1);

        EXPECT_EQ(p.read_bytes(fd, 100), 100);
        std::vector<std::int32_t> samples = p.last_samples();
        ASSERT_EQ(samples.size(), 25u);
        EXPECT_EQ(samples[0], first[1] + 1) << "the sample left over from the first read";
        for (std::size_t i = 1; i < samples.size(); ++i)
            EXPECT_EQ(samples[i], samples[i - 1] + 1) << "five pieces of 20, nothing lost";

        EXPECT_EQ(p.read_bytes(fd, 0), 0);
        EXPECT_EQ(p.write_setpoints(fd, {}), 0);
        EXPECT_EQ(p.write_setpoints(fd, {1, 2, 3, 4, 5, 6}), 24);
        std::uint32_t six = p.memory().allocate(6);
        EXPECT_EQ(p.process().write(fd, six, 6), 6) << "one set-point and two ignored bytes";
    });
}

TEST_F(FilesTest, ReadLeavesTheBytesPastTheLastWholeSampleUntouched) {
    run([&](Program &p) {
        int fd = p.open(0);
        EXPECT_EQ(p.read_bytes(fd, 11), 11);
        std::vector<std::uint8_t> tail = p.memory().bytes(p.last_buffer() + 8, 3);
        EXPECT_EQ(tail, (std::vector<std::uint8_t>{0xEE, 0xEE, 0xEE}))
            << "no kernel byte in the last 3 bytes";
        EXPECT_EQ(p.read_bytes(fd, 3), 3);
        EXPECT_EQ(p.memory().bytes(p.last_buffer(), 3), (std::vector<std::uint8_t>{0xEE, 0xEE, 0xEE}));
    });
}

TEST_F(FilesTest, WriteBlocksUntilAWakeFindsRoom) {
    struct Case {
        std::uint32_t read_threshold;
        std::uint64_t periods; // until the last set-point is queued
    } cases[] = {
        {20, 3},  // woken by the third sample (12 bytes read queue), room is there by then
        {256, 4}, // no sample wakes: the take that finds at most 10 bytes queued does
    };
    for (const Case &c : cases) {
        run([&](Program &p) {
            int fd = p.open(3);
            EXPECT_EQ(p.command(fd, MIVO_MOTOR_SET_READ_QUEUE_SIZE, {c.read_threshold}), 0);
            std::uint64_t from = edges();
            // 20 bytes fill the queue; the sixth set-point waits
            EXPECT_EQ(p.write_setpoints(fd, {1, 2, 3, 4, 5, 6}), 24);
            EXPECT_EQ(edges() - from, c.periods) << "read threshold " << c.read_threshold;
        });
    }
}

// A control program's second thread flushes the axis while its first thread
// sleeps in a write: the sleeping piece is dropped, the call still reports the
// whole count, and the next write queues as usual.
TEST_F(FilesTest, FlushFromAnotherThreadEndsAWritersSleep) {
    stop_timer(); // nothing takes set-points: the queue stays full
    int fd = -1;
    long written = 0;
    sim::Pid writer = spawn("writer", [&](Program &p) {
        fd = p.open(1);
        written = p.write_setpoints(fd, {1, 2, 3, 4, 5, 6}); // the sixth waits for room
        p.process().sleep_for(sim::kSecond);                 // the process lives on for its threads
    });
    let_processes_run();
    ASSERT_EQ(written, 0); // still asleep
    kernel().spawn_thread(writer, "flusher", [&](sim::Process &proc) {
        Program p(proc);
        EXPECT_EQ(p.command(fd, MIVO_MOTOR_FLUSH_WRITE_QUEUE), 0);
    });
    let_processes_run();
    EXPECT_EQ(written, 24);
    start_timer();
    periods(3);
    kernel().spawn_thread(writer, "checker", [&](sim::Process &proc) {
        Program p(proc);
        EXPECT_EQ(p.get16(fd, MIVO_MOTOR_GET_DONE), 1); // nothing was queued
        EXPECT_EQ(p.write_setpoints(fd, {7}), 4);
    });
    let_processes_run();
    periods(2);
    kernel().spawn_thread(writer, "checker", [&](sim::Process &proc) {
        Program p(proc);
        EXPECT_EQ(p.get16(fd, MIVO_MOTOR_GET_DONE), 0); // the new set-point was taken
    });
    let_processes_run();
}

// A signal ends a blocked read or write as its handler says. A call that has
// already moved data returns the count it moved, as a pipe does (restarting
// it would queue its set-points twice, or drop the samples it had
// delivered); one that moved nothing ends with EINTR or starts again.
struct SignalCase {
    const char *what;
    bool restart;
    bool later_piece; // the signal comes while a later piece waits, not the first
    long read_result, write_result;
};
const SignalCase kSignalCases[] = {
    {"first piece, handler without restart", false, false, kEINTR, kEINTR},
    {"first piece, handler with restart", true, false, 60, 48},
    {"later piece, handler without restart", false, true, 40, 20},
    {"later piece, handler with restart", true, true, 40, 20},
};

// The bytes a call did not report, moved by a second call, as a program that
// loops on short counts does.
std::uint32_t unreported(long result, std::uint32_t count) {
    return count - (result > 0 ? std::uint32_t(result) : 0);
}

TEST_F(FilesTest, SignalInAReadDeliversEverySampleOnceAndInOrder) {
    count_up(0, 400);
    for (const SignalCase &c : kSignalCases) {
        SCOPED_TRACE(c.what);
        long result = 1;
        std::vector<std::int32_t> samples;
        sim::Pid pid = spawn("reader", [&](Program &p) {
            p.process().sigaction(kSIGUSR1, {sim::SignalAction::Kind::Handler, [](int) {}, c.restart});
            int fd = p.open(0);
            result = p.read_bytes(fd, 60); // pieces of 20
            std::vector<std::int32_t> first = p.last_samples();
            samples.assign(first.begin(), first.end() - unreported(result, 60) / 4);
            std::uint32_t rest = unreported(result, 60);
            if (rest) {
                EXPECT_EQ(p.read_bytes(fd, rest), long(rest));
                std::vector<std::int32_t> more = p.last_samples();
                samples.insert(samples.end(), more.begin(), more.end());
            }
            p.close(fd);
        });
        periods(c.later_piece ? 12 : 2);
        kernel().send_signal(pid, kSIGUSR1);
        ASSERT_TRUE(kernel().run_until([&] { return kernel().process(pid)->exited(); }));
        EXPECT_EQ(kernel().process(pid)->exit_status(), 0);
        EXPECT_EQ(result, c.read_result);
        ASSERT_EQ(samples.size(), 15u);
        for (std::size_t i = 1; i < samples.size(); ++i)
            EXPECT_EQ(samples[i], samples[i - 1] + 1) << "sample " << i << ": lost or repeated";
    }
}

TEST_F(FilesTest, SignalInAWriteQueuesEverySetPointOnceAndInOrder) {
    for (const SignalCase &c : kSignalCases) {
        SCOPED_TRACE(c.what);
        // With the queue full first, the first piece waits; else the second.
        const std::vector<std::int32_t> before =
            c.later_piece ? std::vector<std::int32_t>{} : range(101, 105);
        const std::vector<std::int32_t> setpoints = range(1, 12);
        long result = 1;
        block().clear_pwm_writes();
        sim::Pid pid = spawn("writer", [&](Program &p) {
            p.process().sigaction(kSIGUSR1, {sim::SignalAction::Kind::Handler, [](int) {}, c.restart});
            int fd = p.open(2);
            EXPECT_EQ(p.command(fd, MIVO_MOTOR_SET_PIDV_GAINS, {256, 0, 0, 0}), 0);
            EXPECT_EQ(p.write_setpoints(fd, before), long(4 * before.size()));
            result = p.write_setpoints(fd, setpoints); // pieces of 20
            std::uint32_t rest = unreported(result, 48);
            std::vector<std::int32_t> tail(setpoints.end() - rest / 4, setpoints.end());
            EXPECT_EQ(p.write_setpoints(fd, tail), long(rest));
            while (p.get16(fd, MIVO_MOTOR_GET_DONE) == 0)
                p.process().sleep_for(sim::kMillisecond);
            p.close(fd);
        });
        periods(2);
        kernel().send_signal(pid, kSIGUSR1);
        ASSERT_TRUE(kernel().run_until([&] { return kernel().process(pid)->exited(); },
                                       sys_.board.clock().now() + sim::kSecond));
        EXPECT_EQ(kernel().process(pid)->exit_status(), 0);
        EXPECT_EQ(result, c.write_result);
        // position 0 and gain 1: each period's drive is its set-point
        std::vector<std::int32_t> taken;
        for (const sim::PwmWrite &w : block().pwm_writes()) {
            if (w.axis == 2 && (w.word & 0x0100) && (taken.empty() || taken.back() != (w.word & 0xFF)))
                taken.push_back(w.word & 0xFF);
        }
        std::vector<std::int32_t> expected = before;
        expected.insert(expected.end(), setpoints.begin(), setpoints.end());
        EXPECT_EQ(taken, expected);
    }
}

TEST_F(FilesTest, DefaultDispositionOfASignalEndsTheProcessInItsRead) {
    sim::Pid pid = spawn("reader", [&](Program &p) {
        int fd = p.open(0);
        p.read_bytes(fd, 60);
        ADD_FAILURE() << "the process went on after the signal";
    });
    periods(12);
    kernel().send_signal(pid, kSIGUSR1);
    ASSERT_TRUE(kernel().run_until([&] { return kernel().process(pid)->exited(); }));
    EXPECT_EQ(kernel().process(pid)->exit_status(), 128 + kSIGUSR1);
}

TEST_F(FilesTest, OpenIsExclusivePerMinor) {
    run([](Program &p) {
        int fd2 = p.open(2);
        ASSERT_GE(fd2, 0);
        EXPECT_EQ(p.open(2), kEBUSY);
        for (unsigned axis : {0u, 1u, 3u})
            EXPECT_GE(p.open(axis), 0) << axis;
        EXPECT_EQ(p.close(fd2), 0);
        EXPECT_GE(p.open(2), 0) << "free again after the close";
    });
    // across processes too
    sim::Pid holder = spawn("holder", [](Program &p) {
        ASSERT_GE(p.open(1), 0);
        p.process().sleep_for(sim::kSecond);
    });
    let_processes_run();
    run([](Program &p) { EXPECT_EQ(p.open(1), kEBUSY); });
    kernel().send_signal(holder, 9);
    kernel().run();
    run([](Program &p) { EXPECT_GE(p.open(1), 0); });
}

TEST_F(FilesTest, OpenWithoutMemoryForAQueueFailsAndLeavesNothing) {
    // the write queue's buffer and record, then the read queue's
    for (std::uint64_t nth : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(testing::Message() << "allocation " << nth << " fails");
        std::size_t blocks = kernel().kmalloc_blocks();
        kernel().fail_at(sim::KernelFault::Kmalloc, nth);
        run([](Program &p) { EXPECT_EQ(p.open(1), kENOMEM); });
        EXPECT_EQ(kernel().kmalloc_blocks(), blocks);
        periods(2); // a servo period must not touch the queues that are not there
        run([](Program &p) {
            int fd = p.open(1);
            ASSERT_GE(fd, 0) << "the failed open left the device free";
            EXPECT_EQ(p.read_bytes(fd, 4), 4);
            EXPECT_EQ(p.close(fd), 0);
        });
        EXPECT_EQ(kernel().kmalloc_blocks(), blocks);
    }
}

TEST_F(FilesTest, CloseReleasesHoldStopsTheAxisAndLogsInOrder) {
    run([&](Program &p) {
        int fd = p.open(1);
        EXPECT_EQ(p.command(fd, MIVO_MOTOR_SET_PIDV_GAINS, {256, 0, 0, 0}), 0);
        EXPECT_EQ(p.command(fd, MIVO_MOTOR_SET_POSITION, {std::uint32_t(-50)}), 0);
        EXPECT_EQ(p.command(fd, MIVO_MOTOR_SET_HOLD, {1}), 0);
        EXPECT_EQ(p.command(fd, MIVO_MOTOR_SET_POSITION, {0}), 0);
        p.process().sleep_for(3 * sim::kMillisecond);
        EXPECT_EQ(block().pwm_word(1), 0x0232) << "held toward -50";
        EXPECT_EQ(p.write_setpoints(fd, {7, 7, 7}), 12);
        kernel().clear_log();
        EXPECT_EQ(p.close(fd), 0);
    });
    std::vector<std::string> log = motor_log();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0], "<5>mivo_motor: release");
    EXPECT_EQ(log[1].rfind("<5>mivo_motor: private_data ", 0), 0u);
    EXPECT_EQ(log[2], "<5>mivo_motor(motor): stop 1");
    EXPECT_EQ(log[3], "<5>mivo_motor: minor 1");
    EXPECT_EQ(block().pwm_word(1), 0);
    periods(3);
    EXPECT_EQ(block().pwm_word(1), 0) << "neither holding nor running after the close";
}

TEST_F(FilesTest, OpenLogsTheRecordAndReleaseNamesTheSameOne) {
    run([](Program &p) {
        int fd = p.open(3);
        p.close(fd);
    });
    std::vector<std::string> log = motor_log();
    ASSERT_GE(log.size(), 7u);
    EXPECT_EQ(log[log.size() - 7], "<5>mivo_motor: open");
    std::string data = log[log.size() - 6];
    ASSERT_EQ(data.rfind("<5>mivo_motor: data ", 0), 0u);
    EXPECT_EQ(log[log.size() - 5], "<5>mivo_motor: minor 3");
    std::string private_data = log[log.size() - 3];
    EXPECT_EQ(private_data.substr(private_data.rfind(' ')), data.substr(data.rfind(' ')));
}

TEST_F(FilesTest, ReopenKeepsGainsAndPositionWithFreshQueues) {
    count_up(0, 40);
    std::int32_t closed_at = 0;
    run([&](Program &p) {
        int fd = p.open(0);
        EXPECT_EQ(p.command(fd, MIVO_MOTOR_SET_PIDV_GAINS, {512, 0, 0, 0}), 0);
        EXPECT_EQ(p.write_setpoints(fd, std::vector<std::int32_t>(5, 1000)), 20);
        EXPECT_EQ(p.write_setpoints(fd, std::vector<std::int32_t>(5, 1000)), 20);
        closed_at = p.get32(fd, MIVO_MOTOR_GET_POSITION);
        p.close(fd);
    });
    periods(10);
    run([&](Program &p) {
        int fd = p.open(0);
        std::int32_t now = p.get32(fd, MIVO_MOTOR_GET_POSITION);
        EXPECT_GE(now, closed_at) << "the position goes on";
        EXPECT_EQ(p.get16(fd, MIVO_MOTOR_GET_DONE), 1) << "nothing left of the old stream";
        block().clear_pwm_writes();
        EXPECT_EQ(p.command(fd, MIVO_MOTOR_SET_HOLD, {1}), 0);
        EXPECT_EQ(p.command(fd, MIVO_MOTOR_SET_POSITION, {std::uint32_t(now - 200)}), 0);
        // the first sample of the new queue is from after the open
        EXPECT_EQ(p.read_bytes(fd, 4), 4);
        EXPECT_GE(p.last_samples()[0], now - 200);
        p.close(fd);
    });
    ASSERT_FALSE(block().pwm_writes().empty());
    EXPECT_EQ(block().pwm_writes()[0].word, 0x01FF) << "gain 2 kept: 2 x 200 counts, clamped";
}

// --- user buffers that cannot be used ------------------------------------------------------

// A buffer that cannot take a piece: refused at once when nothing has moved;
// otherwise the call reports the samples delivered before the fault, and no
// sample is lost: the next read goes on with the one after.
TEST_F(FilesTest, ReadIntoABadBufferReportsWhatItDelivered) {
    count_up(2, 200);
    run([&](Program &p) {
        int fd = p.open(2);
        p.process().sleep_for(6 * sim::kMillisecond);
        EXPECT_EQ(p.process().read(fd, kKernelSpace, 20), kEFAULT);
        EXPECT_EQ(p.process().read(fd, kUnmapped, 4), kEFAULT);
        std::uint64_t before = edges();
        EXPECT_EQ(p.read_bytes(fd, 20), 20);
        EXPECT_EQ(edges(), before) << "the five samples were still there";
        std::int32_t last = p.last_samples().back();

        std::uint32_t buffer = p.memory().allocate(8192);
        p.memory().unmap(buffer + 4096, 4096);
        struct Fault {
            const char *where;
            std::uint32_t at, count;
            long result;
        };
        const Fault faults[] = {
            {"second piece on a missing page", buffer + 4096 - 20, 40, 20},
            {"fault 8 bytes into the first piece", buffer + 4096 - 8, 20, 8},
        };
        for (const Fault &f : faults) {
            SCOPED_TRACE(f.where);
            EXPECT_EQ(p.process().read(fd, f.at, f.count), f.result);
            for (std::uint32_t i = 0; i < std::uint32_t(f.result) / 4; ++i) {
                std::int32_t sample = p.memory().load<std::int32_t>(f.at + 4 * i);
                EXPECT_EQ(sample, last + 1) << "sample " << i;
                last = sample;
            }
            EXPECT_EQ(p.read_bytes(fd, 8), 8);
            EXPECT_EQ(p.last_samples(), (std::vector<std::int32_t>{last + 1, last + 2})) << "none lost";
            last += 2;
        }
    });
}

// A buffer whose bytes cannot all be read: refused when the first record
// cannot be; otherwise the whole set-points before the fault are queued, and
// the call reports them. No zero set-point stands in for the missing bytes.
TEST_F(FilesTest, WriteFromABadBufferQueuesWhatItCouldRead) {
    std::vector<sim::PwmWrite> writes;
    run([&](Program &p) {
        int fd = p.open(2);
        EXPECT_EQ(p.command(fd, MIVO_MOTOR_SET_PIDV_GAINS, {256, 0, 0, 0}), 0);
        EXPECT_EQ(p.process().write(fd, kUnmapped, 8), kEFAULT);
        EXPECT_EQ(p.process().write(fd, kKernelSpace, 8), kEFAULT);
        EXPECT_EQ(p.get16(fd, MIVO_MOTOR_GET_DONE), 1) << "nothing was queued";

        std::uint32_t buffer = p.memory().allocate(8192);
        p.memory().unmap(buffer + 4096, 4096);
        const std::uint32_t end = buffer + 4096;
        for (std::uint32_t i = 0; i < 5; ++i)
            p.memory().store<std::int32_t>(end - 20 + 4 * i, std::int32_t(40 + i));
        block().clear_pwm_writes();
        // the second piece lies on the missing page
        EXPECT_EQ(p.process().write(fd, end - 20, 28), 20);
        // 2 set-points, then a fault inside the first piece's third record
        p.memory().store<std::int32_t>(end - 8, 50);
        p.memory().store<std::int32_t>(end - 4, 51);
        EXPECT_EQ(p.process().write(fd, end - 8, 12), 8);
        p.process().sleep_for(10 * sim::kMillisecond);
        writes = block().pwm_writes(); // before the close stops the axis
    });
    std::vector<std::int32_t> driven;
    for (const sim::PwmWrite &w : writes) {
        std::int32_t drive = (w.word & 0x0200) ? -(w.word & 0xFF) : (w.word & 0xFF);
        if (w.axis == 2 && (!driven.empty() || drive != 0) && (driven.empty() || driven.back() != drive))
            driven.push_back(drive);
    }
    EXPECT_EQ(driven, (std::vector<std::int32_t>{40, 41, 42, 43, 44, 50, 51}));
}

// A read that sleeps on an empty queue while another thread of its process
// unmaps its buffer: the sample that wakes it cannot be delivered, so the
// read fails and the sample stays queued for the next read.
TEST_F(FilesTest, AReadWhoseBufferGoesAwayWhileItSleepsKeepsTheSample) {
    count_up(2, 100);
    run([&](Program &p) {
        int fd = p.open(2);
        // A threshold of one sample: a reader wakes at every period, and
        // right after a read the queue is empty.
        EXPECT_EQ(p.command(fd, MIVO_MOTOR_SET_READ_QUEUE_SIZE, {4}), 0);
        ASSERT_EQ(p.read_bytes(fd, 4), 4);
        std::uint32_t page = p.memory().allocate(8192) + 4096;
        long result = 0;
        bool returned = false;
        kernel().spawn_thread(p.process().pid(), "reader", [&, fd, page](sim::Process &t) {
            result = t.read(fd, page, 4);
            returned = true;
        });
        p.process().sleep_for(20 * sim::kMicrosecond);
        ASSERT_FALSE(returned) << "the reader is asleep on the empty queue";
        p.memory().unmap(page, 4096);
        while (!returned)
            p.process().sleep_for(50 * sim::kMicrosecond);
        EXPECT_EQ(result, kEFAULT);
        std::uint64_t at = edges();
        std::int32_t position = p.get32(fd, MIVO_MOTOR_GET_POSITION);
        EXPECT_EQ(p.read_bytes(fd, 4), 4);
        EXPECT_EQ(edges(), at) << "the read waited: the sample was lost";
        EXPECT_EQ(p.last_samples(), std::vector<std::int32_t>{position});
    });
}

// --- thresholds lowered under a blocked call --------------------------------------------------

// With more queued than a threshold lowered under it, a writer has no room
// at all (never a wrapped difference): it waits until the queue has drained
// below the threshold.
TEST_F(FilesTest, AWriterWaitsWhileTheQueueHoldsMoreThanALoweredThreshold) {
    stop_timer();
    run([&](Program &p) {
        int fd = p.open(2);
        EXPECT_EQ(p.command(fd, MIVO_MOTOR_SET_WRITE_QUEUE_SIZE, {64}), 0);
        EXPECT_EQ(p.write_setpoints(fd, range(1, 10)), 40);
        EXPECT_EQ(p.command(fd, MIVO_MOTOR_SET_WRITE_QUEUE_SIZE, {8}), 0);
        std::uint32_t one = p.memory().allocate(4);
        long result = 0;
        bool returned = false;
        kernel().spawn_thread(p.process().pid(), "writer", [&, fd, one](sim::Process &t) {
            result = t.write(fd, one, 4);
            returned = true;
        });
        p.process().sleep_for(5 * sim::kMillisecond);
        EXPECT_FALSE(returned) << "40 bytes queued, threshold 8: no room";
        start_timer();
        // One set-point a period: room for 4 bytes below 8 once 4 are left.
        p.process().sleep_for(5500 * sim::kMicrosecond);
        EXPECT_FALSE(returned) << "20 bytes queued after 5 periods";
        while (!returned)
            p.process().sleep_for(100 * sim::kMicrosecond);
        EXPECT_EQ(result, 4);
        EXPECT_GE(edges(), 9u) << "room came only after 9 set-points were taken";
    });
}

TEST_F(FilesTest, WriterWhosePieceExceedsALoweredThresholdStillFinishes) {
    std::vector<std::int32_t> setpoints = range(1, 10);
    long written = 0;
    sim::Pid writer = spawn("writer", [&](Program &p) {
        int fd = p.open(2);
        p.command(fd, MIVO_MOTOR_SET_PIDV_GAINS, {256, 0, 0, 0});
        written = p.write_setpoints(fd, setpoints); // pieces of 20: the second waits
        p.process().sleep_for(20 * sim::kMillisecond);
    });
    let_processes_run();
    block().clear_pwm_writes();
    // lowered while 8 bytes are queued: the room below 8 never reaches the
    // sleeping piece of 20; only the emptied queue lets it in
    periods(3);
    run([](Program &p) {
        int fd = p.open(0);
        EXPECT_EQ(p.command(fd, MIVO_MOTOR_SET_WRITE_QUEUE_SIZE, {8}), 0);
    });
    ASSERT_TRUE(kernel().run_until([&] { return kernel().process(writer)->exited(); },
                                   sys_.board.clock().now() + sim::kSecond));
    EXPECT_EQ(written, 40);
    std::vector<std::int32_t> drives;
    for (const sim::PwmWrite &w : block().pwm_writes()) {
        if (w.axis == 2 && (w.word & 0x0100))
            drives.push_back(w.word & 0xFF);
    }
    // every set-point was taken, in order, none dropped
    drives.erase(std::unique(drives.begin(), drives.end()), drives.end());
    EXPECT_EQ(drives, setpoints);
}

TEST_F(FilesTest, ReaderWhosePieceExceedsALoweredThresholdStillFinishes) {
    count_up(3, 100);
    long result = 0;
    std::vector<std::int32_t> samples;
    sim::Pid reader = spawn("reader", [&](Program &p) {
        int fd = p.open(3);
        result = p.read_bytes(fd, 20);
        samples = p.last_samples();
    });
    let_processes_run();
    run([](Program &p) {
        int fd = p.open(0);
        EXPECT_EQ(p.command(fd, MIVO_MOTOR_SET_READ_QUEUE_SIZE, {8}), 0);
    });
    ASSERT_TRUE(kernel().run_until([&] { return kernel().process(reader)->exited(); },
                                   sys_.board.clock().now() + sim::kSecond));
    EXPECT_EQ(result, 20);
    ASSERT_EQ(samples.size(), 5u);
    for (std::size_t i = 1; i < samples.size(); ++i)
        EXPECT_GT(samples[i], samples[i - 1]);
}

} // namespace
} // namespace mivo::test
