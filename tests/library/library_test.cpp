// The control library: each typed call against a recording stand-in of the
// system calls (command numbers, argument words, result sizes and decoding,
// errors), then on the booted board through a simulated process.
#include "bringup_fixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <vector>

namespace {

using mivo::Axis;
using mivo::AxisError;

// One recorded command call. The argument words are copied, so they can be compared after the
// caller's block is gone. A result_bytes of 0 marks a call that asks for no result.
struct Ioctl {
    unsigned command;
    std::array<std::uint32_t, 5> words;
    std::size_t result_bytes;
};

// Records every call; answers with canned results.
class FakeCalls : public mivo::SystemCalls {
  public:
    // Each open returns the same number, so two axes open at once share it: closed then tells how
    // many closes came, not whose they were.
    int open(const std::string &path) override {
        opened.push_back(path);
        return open_result;
    }
    int close(int fd) override {
        closed.push_back(fd);
        return 0;
    }
    long read(int, void *buffer, std::size_t count) override {
        // With to_read used up, n is 0 and the read delivers nothing. read_at must not pass
        // to_read.size(): the subtraction is unsigned and would wrap to a huge count.
        std::size_t n = std::min({count, piece, to_read.size() - read_at});
        std::memcpy(buffer, to_read.data() + read_at, n);
        read_at += n;
        return long(n);
    }
    long write(int, const void *buffer, std::size_t count) override {
        // Zero and negative values are returned as they stand, for a write that queues nothing or
        // fails with -errno. A positive value only lets the write through; the count returned is
        // n.
        if (write_result <= 0)
            return write_result;
        std::size_t n = std::min(count, piece);
        const auto *bytes = static_cast<const std::uint8_t *>(buffer);
        written.insert(written.end(), bytes, bytes + n);
        return long(n);
    }
    long ioctl(int, unsigned command, const mivo_motor_args &args, void *result,
               std::size_t result_bytes) override {
        Ioctl call{command, {}, result_bytes};
        std::memcpy(call.words.data(), args.word, sizeof args.word);
        calls.push_back(call);
        // Bounded by both sizes, because a test may shorten answer to two bytes; a longer result
        // keeps its remaining bytes as the caller had them. The answer is delivered even when
        // ioctl_result is an error.
        if (result_bytes != 0)
            std::memcpy(result, answer.data(), std::min(result_bytes, answer.size()));
        return ioctl_result;
    }

    int open_result = 3;
    long ioctl_result = 0;
    long write_result = 1;
    // Far above what these tests transfer, so a read or write is cut short only where a test
    // lowers it.
    std::size_t piece = 1 << 20;
    // Sixteen bytes cover the largest result in the command table, four 32-bit values.
    std::vector<std::uint8_t> answer = std::vector<std::uint8_t>(16);
    std::vector<std::uint8_t> to_read;
    std::size_t read_at = 0;
    std::vector<std::string> opened;
    std::vector<int> closed;
    std::vector<Ioctl> calls;
    std::vector<std::uint8_t> written;
};

// One row of the command table. Words left out of a row are zero, so flush and stop expect four
// zero words.
struct CommandCase {
    const char *name;
    std::function<void(Axis &)> call;
    unsigned command;
    std::array<std::uint32_t, 4> words; // of a setter
    std::size_t result_bytes;           // of a getter
};

class Command : public ::testing::TestWithParam<CommandCase> {};

TEST_P(Command, SendsItsNumberAndWords) {
    const CommandCase &c = GetParam();
    FakeCalls calls;
    Axis axis(calls, 1);
    c.call(axis);
    // Exactly one call: neither opening the axis nor the method sends an extra command. It has to
    // be an ASSERT, since calls[0] below needs an element.
    ASSERT_EQ(calls.calls.size(), 1u);
    const Ioctl &sent = calls.calls[0];
    EXPECT_EQ(sent.command, c.command);
    EXPECT_EQ(sent.result_bytes, c.result_bytes);
    // Getters are checked by command and result size; their first four words are not compared.
    if (c.result_bytes == 0) {
        for (unsigned w = 0; w < 4; ++w)
            EXPECT_EQ(sent.words[w], c.words[w]) << "word " << w;
    }
    EXPECT_EQ(sent.words[4], 0u) << "word 4 is used by no command";
}

// Negative arguments are listed as two's-complement words: -5 is 0xFFFFFFFB. Hold and release
// share command 20 and differ in word 0 alone.
const CommandCase kCommands[] = {
    {"set_period", [](Axis &a) { a.set_period(0x1FF); }, 0, {0x1FF}, 0},
    {"frequency", [](Axis &a) { a.frequency(); }, 1, {}, 4},
    {"status", [](Axis &a) { a.status(); }, 2, {}, 2},
    {"set_mode", [](Axis &a) { a.set_mode(7); }, 3, {7}, 0},
    {"position", [](Axis &a) { a.position(); }, 4, {}, 4},
    {"positions", [](Axis &a) { a.positions(); }, 5, {}, 16},
    {"set_pwm", [](Axis &a) { a.set_pwm(-5); }, 6, {0xFFFFFFFB}, 0},
    {"pwm", [](Axis &a) { a.pwm(); }, 7, {}, 4},
    {"set_bemf_offset", [](Axis &a) { a.set_bemf_offset(-2); }, 8, {0xFFFFFFFE}, 0},
    {"set_position", [](Axis &a) { a.set_position(-1); }, 9, {0xFFFFFFFF}, 0},
    {"current", [](Axis &a) { a.current(); }, 10, {}, 4},
    {"currents", [](Axis &a) { a.currents(); }, 11, {}, 16},
    {"velocity", [](Axis &a) { a.velocity(); }, 12, {}, 4},
    {"velocities", [](Axis &a) { a.velocities(); }, 13, {}, 16},
    {"set_bemf_calibrate", [](Axis &a) { a.set_bemf_calibrate(4096); }, 14, {4096}, 0},
    {"set_bemf_timing", [](Axis &a) { a.set_bemf_timing(60); }, 15, {60}, 0},
    {"set_gains",
     [](Axis &a) {
         a.set_gains({1, -2, 3, 4});
     },
     16,
     {1, 0xFFFFFFFE, 3, 4},
     0},
    {"set_max_error", [](Axis &a) { a.set_max_error(9); }, 17, {9}, 0},
    {"set_max_integral", [](Axis &a) { a.set_max_integral(1000); }, 18, {1000}, 0},
    {"done", [](Axis &a) { a.done(); }, 19, {}, 2},
    {"hold", [](Axis &a) { a.set_hold(true); }, 20, {1}, 0},
    {"release", [](Axis &a) { a.set_hold(false); }, 20, {0}, 0},
    {"bemf", [](Axis &a) { a.bemf(); }, 21, {}, 4},
    {"flush", [](Axis &a) { a.flush(); }, 22, {}, 0},
    {"set_write_queue_size", [](Axis &a) { a.set_write_queue_size(256); }, 23, {256}, 0},
    {"stop", [](Axis &a) { a.stop(); }, 24, {}, 0},
    {"set_read_queue_size", [](Axis &a) { a.set_read_queue_size(128); }, 25, {128}, 0},
};

// The row's name becomes the end of the test's name, so names must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(AllCommands, Command, ::testing::ValuesIn(kCommands),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Library, ResultsAreDecodedLittleEndian) {
    FakeCalls calls;
    Axis axis(calls, 0);
    // Four little-endian words: FE FF FF FF is -2, then -1, then 78 56 34 12 is 0x12345678, and 00
    // 00 00 80 is INT_MIN. position() takes the first word alone.
    calls.answer = {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                    0x78, 0x56, 0x34, 0x12, 0x00, 0x00, 0x00, 0x80};
    EXPECT_EQ(axis.position(), -2);
    EXPECT_EQ(axis.positions(), (std::array<std::int32_t, 4>{-2, -1, 0x12345678, INT_MIN}));
    // Status takes the first two bytes, FE FF, and stays 0xFFFE instead of being sign-extended to
    // -2.
    EXPECT_EQ(axis.status(), 0xFFFE);
    // The last row sets only the high byte: a decoder that looked at the low byte alone would call
    // it not done.
    struct {
        std::uint8_t low, high;
        bool done;
    } done_cases[] = {{0, 0, false}, {1, 0, true}, {0, 1, true}};
    for (auto c : done_cases) {
        calls.answer = {c.low, c.high};
        EXPECT_EQ(axis.done(), c.done) << int(c.low) << "," << int(c.high);
    }
}

TEST(Library, ErrorsCarryTheErrnoAndTheCall) {
    FakeCalls calls;
    // The calls report failure as a negative errno; AxisError carries it as the positive number.
    calls.open_result = -EBUSY;
    AxisError open = bringup_test::expect_axis_error([&] { Axis axis(calls, 1); });
    EXPECT_EQ(open.error(), EBUSY);
    EXPECT_EQ(open.call(), "open on /dev/mivo_motor1");
    EXPECT_NE(std::string(open.what()).find("busy"), std::string::npos) << open.what();

    calls.open_result = 3;
    Axis axis(calls, 1);
    calls.ioctl_result = -EINVAL;
    AxisError ioctl = bringup_test::expect_axis_error([&] { axis.set_write_queue_size(0); });
    EXPECT_EQ(ioctl.error(), EINVAL);
    EXPECT_EQ(ioctl.call(), "ioctl 23 (set write queue size) on /dev/mivo_motor1");

    calls.write_result = -EINTR;
    std::vector<std::int32_t> one{1};
    AxisError write = bringup_test::expect_axis_error([&] { axis.write_setpoints(one); });
    EXPECT_EQ(write.error(), EINTR);
    EXPECT_EQ(write.call(), "write of 1 set-points on /dev/mivo_motor1");

    // open_result is 3 again, so the open itself would succeed: the error comes from the axis
    // number, 4 being one past the last axis, 3.
    AxisError range = bringup_test::expect_axis_error([&] { Axis bad(calls, 4); });
    EXPECT_EQ(range.error(), EINVAL);
}

TEST(Library, StreamsMoveWholeRecordsAcrossShortTransfers) {
    FakeCalls calls;
    calls.piece = 6; // each call moves at most 6 bytes: the library goes on where it stopped
    Axis axis(calls, 2);
    // Twelve bytes move as 6 and 6, so the first piece ends two bytes into the second record. The
    // values also show sign and byte order: 0x01020304 goes out as 4, 3, 2, 1.
    const std::int32_t setpoints[] = {1, -1, 0x01020304};
    axis.write_setpoints(setpoints);
    EXPECT_EQ(calls.written, (std::vector<std::uint8_t>{1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 4, 3, 2, 1}));
    calls.to_read = calls.written;
    EXPECT_EQ(axis.read_samples(3), (std::vector<std::int32_t>{1, -1, 0x01020304}));
    calls.to_read.clear();
    // read_at stands at 12 after the reads above. Left there, 0 - 12 would wrap in
    // FakeCalls::read; with both reset the read returns 0, which the library turns into EIO.
    calls.read_at = 0;
    AxisError dry = bringup_test::expect_axis_error([&] { axis.read_samples(1); });
    EXPECT_EQ(dry.error(), EIO);
}

// A stream that stops moving, or a file already closed: each error names the
// call, how many records it was for, and the file.
TEST(Library, StreamErrorsNameTheCallTheRecordsAndTheFile) {
    FakeCalls calls;
    Axis axis(calls, 2);
    const std::int32_t two[] = {5, 6};
    std::int32_t into[3];
    // Zero carries no errno, so the library supplies EIO. A loop that simply tried again would
    // never end here.
    calls.write_result = 0;
    AxisError stuck = bringup_test::expect_axis_error([&] { axis.write_setpoints(two); });
    EXPECT_EQ(stuck.error(), EIO);
    EXPECT_EQ(stuck.call(), "write of 2 set-points on /dev/mivo_motor2 queued nothing");
    calls.to_read = std::vector<std::uint8_t>(4); // one sample of the three, then nothing
    // The first read brings 4 of the 12 bytes and the next none. The message still counts the 3
    // samples asked for, not the 2 that are lacking.
    AxisError dry = bringup_test::expect_axis_error([&] { axis.read_samples(into); });
    EXPECT_EQ(dry.error(), EIO);
    EXPECT_EQ(dry.call(), "read of 3 samples on /dev/mivo_motor2 delivered nothing");
    axis.close();
    // write_result is still 0, which gave EIO above, so EBADF shows that the closed state decides
    // and not the outcome of a write.
    AxisError write = bringup_test::expect_axis_error([&] { axis.write_setpoints(two); });
    EXPECT_EQ(write.error(), EBADF);
    EXPECT_EQ(write.call(), "write on /dev/mivo_motor2 after close");
    AxisError read = bringup_test::expect_axis_error([&] { axis.read_samples(into); });
    EXPECT_EQ(read.error(), EBADF);
    EXPECT_EQ(read.call(), "read on /dev/mivo_motor2 after close");
}

TEST(Library, TheFileIsClosedOnceWhateverMoves) {
    FakeCalls calls;
    {
        Axis a(calls, 0);
        Axis b(std::move(a));
        Axis c(calls, 3);
        c = std::move(b);
        EXPECT_EQ(calls.closed, std::vector<int>{3}) << "c's own file, on the assignment";
    }
    // Two opens, two closes: the moved-from a and b close nothing when they are destroyed, and c
    // closes the file it took over.
    EXPECT_EQ(calls.closed, (std::vector<int>{3, 3}));
    Axis d(calls, 1);
    d.close();
    AxisError after = bringup_test::expect_axis_error([&] { d.position(); });
    EXPECT_EQ(after.error(), EBADF);
}

// --- on the booted board ----------------------------------------------------------

class OnBoard : public bringup_test::BoardTest {
  protected:
    void SetUp() override { load_both(); }
    sim::MotorBlock &block() { return system.board.motor_block(); }
};

TEST_F(OnBoard, OpenIsExclusivePerAxis) {
    run([&](mivo::SystemCalls &calls) {
        Axis first(calls, 2);
        // The failed open must leave the first one in force: axis 2 can be opened again only after
        // first.close() below, while axis 3 is free all along.
        AxisError busy = bringup_test::expect_axis_error([&] { Axis second(calls, 2); });
        EXPECT_EQ(busy.error(), EBUSY);
        EXPECT_EQ(busy.call(), "open on /dev/mivo_motor2");
        Axis other(calls, 3);
        first.close();
        Axis again(calls, 2);
    });
}

TEST_F(OnBoard, CommandsReachTheModuleAndTheRegisters) {
    run([&](mivo::SystemCalls &calls) {
        Axis axis(calls, 2);
        axis.set_pwm(-5);
        // -5 arrives as the magnitude 5 with 0x200 set, not as a two's-complement word, and pwm()
        // below turns it back into -5.
        EXPECT_EQ(block().pwm_word(2), 0x0205);
        EXPECT_EQ(axis.pwm(), -5);
        axis.set_bemf_timing(60);
        // Only the low byte is compared, so the test says nothing about the register's other bits.
        EXPECT_EQ(block().wait_interval() & 0xFF, 60);
        axis.set_position(-1);
        EXPECT_EQ(axis.position(), -1);
        // The group getters are indexed by axis number, whichever axis they are called on.
        EXPECT_EQ(axis.positions()[2], -1);
        EXPECT_TRUE(axis.done());
        AxisError refused = bringup_test::expect_axis_error([&] { axis.set_read_queue_size(0); });
        EXPECT_EQ(refused.error(), EINVAL);
        axis.set_period(0x1FF);
        EXPECT_EQ(block().timing(), 0x33FF);
        // set_period is command 0, so this read must come after it; the next test reads 1000 where
        // no period was set.
        EXPECT_EQ(axis.frequency(), -1) << "unmeasured after command 0";
    });
}

TEST_F(OnBoard, GettersReportWhatTheServoPeriodSaw) {
    // One entry for each of the three periods run below, pushed before they run. Each is 16
    // samples of 100, hence the 1600.
    for (unsigned i = 0; i < 3; ++i)
        block().script().push_uniform({0, 0, 100, 0}); // a back-EMF sum of 1600 on axis 2
    periods(3);
    run([&](mivo::SystemCalls &calls) {
        // The axis is opened only after the periods have run, so the values below also show that
        // opening it does not clear what was measured.
        Axis axis(calls, 2);
        EXPECT_EQ(axis.bemf(), 1600);
        EXPECT_EQ(axis.velocity(), 1600);
        EXPECT_EQ(axis.velocities(), (std::array<std::int32_t, 4>{0, 0, 1600, 0}));
        // Integer division: 4800 / 2048 is 2 whole counts.
        EXPECT_EQ(axis.position(), 3 * 1600 / 2048);
        EXPECT_EQ(axis.frequency(), 1000) << "the power-on period of 1 ms";
        // Masked, because the status word may have other bits set.
        EXPECT_EQ(axis.status() & sim::MotorBlock::kStatusTimerRunning, sim::MotorBlock::kStatusTimerRunning);
    });
}

TEST_F(OnBoard, SetpointsInSamplesOut) {
    run([&](mivo::SystemCalls &calls) {
        Axis axis(calls, 1);
        axis.set_gains({256, 0, 0, 0});
        const std::int32_t setpoints[] = {10, 20, 30};
        axis.write_setpoints(setpoints);
        // Five samples for three set-points: the last two periods find the queue empty and hold
        // 30, so an empty queue alone does not make the axis done.
        std::vector<std::int32_t> samples = axis.read_samples(5);
        EXPECT_EQ(samples, (std::vector<std::int32_t>(5, 0))) << "scripted samples at rest";
        EXPECT_FALSE(axis.done()) << "running on the last set-point";
        // The position stays 0, so the error is 30 - 0, and a P gain of 256 turns it into a drive
        // of 30.
        EXPECT_EQ(axis.pwm(), 30) << "P gain 256: one PWM step per count of error";
    });
}

} // namespace
