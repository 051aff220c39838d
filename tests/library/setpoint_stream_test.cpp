// The control library's set-point stream on the booted board: which set-point
// the module took in which period, read from the motor block's own record of
// every PWM word, beside the samples the stream handed on; the end of the
// stream; the module-wide queue thresholds it leaves behind.
#include "bringup_fixture.h"

#include "mivo/setpoint_stream.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using mivo::Axis;
using mivo::SetpointStream;
using mivo::StreamBatch;

// Axes 1 and 2, their scripted back-EMF moving them one count a period up and
// down. With P = 256 alone the drive is the error itself, so each PWM word
// shows the set-point its period took less the position that period measured,
// which is the period's sample.
constexpr unsigned kFirstAxis = 1;
constexpr std::size_t kAxesStreamed = 2;
constexpr std::int16_t kOneCountUp = 128;                        // 16 samples of 128: a sum of 2048
constexpr std::size_t kIdleDrives = MIVO_MOTOR_IDLE_PERIODS - 1; // then the stop's word of 0

// A trajectory that follows the scripted motion within a few tens of counts,
// different from one period to the next.
std::int32_t trajectory_at(std::size_t axis, std::size_t k) {
    const std::int32_t wander = std::int32_t(k * 37 % 61) - 30;
    return (axis == 0 ? std::int32_t(k) : -std::int32_t(k)) + wander;
}

class Stream : public bringup_test::BoardTest {
  protected:
    void SetUp() override {
        load_both();
        for (unsigned i = 0; i < 600; ++i)
            system.board.motor_block().script().push_uniform({0, kOneCountUp, -kOneCountUp, 0});
        system.board.motor_block().set_pwm_recording(true);
    }
    std::vector<Axis> open_axes(mivo::SystemCalls &calls) {
        std::vector<Axis> axes;
        for (unsigned a = kFirstAxis; a < kFirstAxis + kAxesStreamed; ++a) {
            axes.emplace_back(calls, a);
            axes.back().set_gains({256, 0, 0, 0});
            axes.back().set_position(0);
        }
        return axes;
    }
};

struct Periods {
    std::vector<std::int32_t> setpoints, streamed, samples;
};

struct StreamCase {
    const char *name;
    std::size_t periods;
    double lead_periods;
};

class StreamLengths : public Stream, public ::testing::WithParamInterface<StreamCase> {};

// One sample, and whether its read waited for the servo period (of 1 ms: it
// took a quarter of one) or found one queued before.
mivo::AlignRead read_one(Axis &axis) {
    sim::Clock &clock = sim::Kernel::instance().clock();
    const sim::Nanoseconds before = clock.now();
    axis.read_samples(1);
    return clock.now() - before >= sim::kMillisecond / 4 ? mivo::AlignRead::waited : mivo::AlignRead::stale;
}

TEST_P(StreamLengths, EverySampleSitsBesideTheSetpointItsPeriodTook) {
    const StreamCase c = GetParam();
    std::vector<Periods> got(kAxesStreamed);
    std::vector<std::size_t> firsts;
    bool done_after = false;
    run([&](mivo::SystemCalls &calls) {
        std::vector<Axis> axes = open_axes(calls);
        // Samples from before the stream wait in the queues: the alignment
        // reads them away.
        Axis(calls, 3).read_samples(4);
        SetpointStream stream(axes, c.periods, trajectory_at, {c.lead_periods});
        ASSERT_TRUE(stream.align(read_one));
        while (stream.next()) {
            const StreamBatch &batch = stream.batch();
            firsts.push_back(batch.first);
            ASSERT_GE(batch.size(), 1u);
            ASSERT_LE(batch.size(), mivo::kStreamBatch);
            for (std::size_t i = 0; i < kAxesStreamed; ++i) {
                const mivo::AxisBatch &b = batch.axes[i];
                ASSERT_EQ(b.setpoints.size(), batch.size());
                ASSERT_EQ(b.streamed.size(), batch.size());
                got[i].setpoints.insert(got[i].setpoints.end(), b.setpoints.begin(), b.setpoints.end());
                got[i].streamed.insert(got[i].streamed.end(), b.streamed.begin(), b.streamed.end());
                got[i].samples.insert(got[i].samples.end(), b.samples.begin(), b.samples.end());
            }
        }
        EXPECT_FALSE(stream.next()) << "over once every period is read";
        stream.wait_until_done();
        done_after = axes[0].done() && axes[1].done();
    });
    EXPECT_TRUE(done_after);
    for (std::size_t j = 1; j < firsts.size(); ++j)
        EXPECT_GT(firsts[j], firsts[j - 1]);
    for (std::size_t i = 0; i < kAxesStreamed; ++i) {
        SCOPED_TRACE("axis " + std::to_string(kFirstAxis + i));
        const Periods &p = got[i];
        ASSERT_EQ(p.samples.size(), c.periods);
        const std::vector<int> d = drives(kFirstAxis + unsigned(i));
        ASSERT_GE(d.size(), c.periods + kIdleDrives + 1) << "a drive per set-point, the idle ones, the stop";
        const std::function<std::int32_t(std::size_t)> trajectory = [&](std::size_t k) {
            return trajectory_at(i, k);
        };
        for (std::size_t k = 0; k < c.periods; ++k) {
            ASSERT_EQ(p.setpoints[k], trajectory_at(i, k)) << "period " << k;
            ASSERT_EQ(p.streamed[k], mivo::led_setpoint(trajectory, k, c.lead_periods)) << "period " << k;
            ASSERT_EQ(d[k], p.streamed[k] - p.samples[k])
                << "period " << k << ": the loop took another set-point";
        }
        // After the last set-point the loop holds it, one count further each
        // period: no set-point more was queued.
        for (std::size_t k = c.periods; k < c.periods + kIdleDrives; ++k) {
            const std::int32_t moved = std::int32_t(k - c.periods + 1);
            ASSERT_EQ(d[k], p.streamed.back() - (p.samples.back() + (i == 0 ? moved : -moved)))
                << "period " << k;
        }
        for (std::size_t k = c.periods + kIdleDrives; k < d.size(); ++k)
            EXPECT_EQ(d[k], 0) << "period " << k
                               << ": the stream's end stops the axis, and so does the close";
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, StreamLengths,
                         ::testing::Values(StreamCase{"one_period", 1, 0}, StreamCase{"under_a_batch", 27, 0},
                                           StreamCase{"one_batch", mivo::kStreamBatch, 0},
                                           StreamCase{"one_past_the_prefill", mivo::kStreamPrefill + 1, 0},
                                           StreamCase{"the_queue_full", mivo::kStreamQueuedMost, 0},
                                           StreamCase{"many_batches", 200, 0},
                                           StreamCase{"many_batches_led", 200, 2.5},
                                           StreamCase{"one_period_led", 1, 3}),
                         [](const ::testing::TestParamInfo<StreamCase> &info) {
                             return std::string(info.param.name);
                         });

// Without a clock the alignment is told how many samples may wait from
// before; the samples of the periods after it, read back beside the
// set-points written at once, are the periods that took them.
struct WaitingCase {
    const char *name;
    unsigned waiting;        // samples queued from before on each axis
    std::size_t queued_most; // what the alignment is told
};

class AlignmentWithoutAClock : public Stream, public ::testing::WithParamInterface<WaitingCase> {};

TEST_P(AlignmentWithoutAClock, ReadsAwayWhatMayWaitFromBefore) {
    constexpr std::size_t kPeriods = 40;
    const WaitingCase c = GetParam();
    std::vector<std::vector<std::int32_t>> samples(kAxesStreamed);
    run([&](mivo::SystemCalls &calls) {
        std::vector<Axis> axes = open_axes(calls);
        Axis other(calls, 3);
        other.read_samples(c.waiting);
        other.set_read_queue_size(MIVO_MOTOR_RECORD_BYTES);
        mivo::align_with_period(axes, c.queued_most);
        other.set_read_queue_size(MIVO_MOTOR_QUEUE_BYTES);
        other.set_write_queue_size(MIVO_MOTOR_QUEUE_BYTES);
        std::vector<std::int32_t> setpoints(kPeriods);
        for (std::size_t i = 0; i < kAxesStreamed; ++i) {
            for (std::size_t k = 0; k < kPeriods; ++k)
                setpoints[k] = trajectory_at(i, k);
            axes[i].write_setpoints(setpoints);
        }
        for (std::size_t i = 0; i < kAxesStreamed; ++i)
            samples[i] = axes[i].read_samples(kPeriods);
    });
    for (std::size_t i = 0; i < kAxesStreamed; ++i) {
        SCOPED_TRACE("axis " + std::to_string(kFirstAxis + i));
        const std::vector<int> d = drives(kFirstAxis + unsigned(i));
        ASSERT_GE(d.size(), kPeriods) << "samples read before the periods that took their set-points";
        for (std::size_t k = 0; k < kPeriods; ++k)
            ASSERT_EQ(d[k], trajectory_at(i, k) - samples[i][k])
                << "period " << k << ": the sample is of another period";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Waiting, AlignmentWithoutAClock,
    ::testing::Values(WaitingCase{"none_waiting", 0, 0}, WaitingCase{"as_many_as_waited", 4, 4},
                      WaitingCase{"as_many_as_a_queue_holds", 4, mivo::kSamplesQueuedMost}),
    [](const ::testing::TestParamInfo<WaitingCase> &info) { return std::string(info.param.name); });

// Forwards to the simulated process's calls, recording every threshold set
// (command and bytes); the read numbered fail_read (from 1) fails as a signal
// would end it.
class ThresholdCalls : public mivo::SystemCalls {
  public:
    explicit ThresholdCalls(mivo::SystemCalls &calls) : calls_(calls) {}
    int open(const std::string &path) override { return calls_.open(path); }
    int close(int fd) override { return calls_.close(fd); }
    long read(int fd, void *buffer, std::size_t count) override {
        if (++reads == fail_read)
            return -EINTR;
        return calls_.read(fd, buffer, count);
    }
    long write(int fd, const void *buffer, std::size_t count) override {
        return calls_.write(fd, buffer, count);
    }
    long ioctl(int fd, unsigned command, const mivo_motor_args &args, void *result,
               std::size_t result_bytes) override {
        if (command == MIVO_MOTOR_SET_WRITE_QUEUE_SIZE || command == MIVO_MOTOR_SET_READ_QUEUE_SIZE)
            thresholds.push_back({command, args.word[0]});
        return calls_.ioctl(fd, command, args, result, result_bytes);
    }

    struct Set {
        unsigned command, bytes;
        bool operator==(const Set &) const = default;
    };
    std::vector<Set> thresholds;
    unsigned reads = 0, fail_read = 0;

  private:
    mivo::SystemCalls &calls_;
};

TEST_F(Stream, TheThresholdsGoBackToTheDefaultAtTheEndAlsoAfterAnError) {
    using Set = ThresholdCalls::Set;
    const std::vector<Set> streaming = {{MIVO_MOTOR_SET_WRITE_QUEUE_SIZE, mivo::kStreamWriteQueueBytes},
                                        {MIVO_MOTOR_SET_READ_QUEUE_SIZE, MIVO_MOTOR_RECORD_BYTES},
                                        {MIVO_MOTOR_SET_READ_QUEUE_SIZE, mivo::kStreamReadQueueBytes}};
    std::vector<Set> restored = streaming;
    restored.push_back({MIVO_MOTOR_SET_WRITE_QUEUE_SIZE, MIVO_MOTOR_QUEUE_SIZE_DEFAULT});
    restored.push_back({MIVO_MOTOR_SET_READ_QUEUE_SIZE, MIVO_MOTOR_QUEUE_SIZE_DEFAULT});
    struct Ending {
        const char *name;
        unsigned fail_read; // 0: none; the alignment reads once per axis, each batch too
        bool leave;
        const std::vector<Set> &thresholds;
    };
    for (const Ending &e : {Ending{"the whole stream", 0, false, restored},
                            Ending{"a signal in the second batch", 2 * kAxesStreamed + 1, false, restored},
                            Ending{"left as streamed", 0, true, streaming}}) {
        SCOPED_TRACE(e.name);
        std::vector<Set> thresholds;
        int error = 0;
        std::size_t read = 0;
        run([&](mivo::SystemCalls &process) {
            ThresholdCalls calls(process);
            calls.fail_read = e.fail_read;
            std::vector<Axis> axes = open_axes(calls);
            try {
                SetpointStream stream(axes, 100, trajectory_at);
                if (e.leave)
                    stream.leave_queue_sizes();
                stream.align();
                while (stream.next())
                    read = stream.read();
            } catch (const mivo::AxisError &failed) {
                error = failed.error();
            }
            thresholds = calls.thresholds;
        });
        EXPECT_EQ(error, e.fail_read ? EINTR : 0);
        EXPECT_EQ(read, e.fail_read ? mivo::kStreamBatch : 100u);
        EXPECT_EQ(thresholds, e.thresholds);
    }
}

} // namespace
