// FPGA configuration logic behind GPIO port A (bit 1 start, bit 2 done, bit 7
// ready) and the serial port, driven through the bus as the configuration program
// drives it. Bus accesses cost their default virtual time here, so polling lets
// time pass; times are in nanoseconds.
#include "bitfile.h"
#include "bus_access.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using board_test::read16;
using board_test::read32;
using board_test::write16;
using board_test::write32;
using Bytes = std::vector<std::uint8_t>;
using sim::kMicrosecond;
using sim::kMillisecond;

// The tests judge the logic by what these bus addresses return. kTiming belongs to the motor block
// and kEnable to the FPGA interrupt controller; both live inside the FPGA, so reading either shows
// from outside whether it is configured: 0xFFFF while it is not, a power-on value once it is.
constexpr sim::PhysAddr kPortA = 0x80840000;
constexpr sim::PhysAddr kPortADir = 0x80840010;
constexpr sim::PhysAddr kSspData = 0x808A0008;
constexpr sim::PhysAddr kSspStatus = 0x808A000C;
constexpr sim::PhysAddr kTiming = 0x20000008;
constexpr sim::PhysAddr kEnable = 0x20000ff0;
constexpr std::uint32_t kDone = 0x04;
constexpr std::uint32_t kReady = 0x80;
// Bounds each polling loop, so that a line that never changes ends the loop instead of hanging the
// test. The watchdog test also relies on it as the exact number of reads a fruitless wait_ready()
// makes.
constexpr unsigned kPollLimit = 100000;

// Starts with the FPGA empty, so that its windows answer only after a test has configured it.
sim::BoardOptions unconfigured() {
    sim::BoardOptions options;
    options.fpga_configured = false;
    return options;
}

// Holds one unconfigured board and a reference to its FPGA logic. The board has to be declared
// first, since fpga is bound from it. A typical stream test calls start(), then send_checked(),
// then trailing() or a few single sends.
class FpgaConfig : public ::testing::Test {
  protected:
    sim::Board board{unconfigured()};
    sim::FpgaConfigLogic &fpga = board.fpga();

    // Makes bits 1 and 3 outputs (0x0A) and leaves only bit 3 high (0x08), so the start line is
    // driven but low and the next pulse() gives a rising edge. The remaining writes set up the
    // serial port and have to come before the first send().
    void set_up_lines_and_port() {
        write32(board, kPortADir, 0x0A);
        write32(board, kPortA, 0x08);
        write32(board, 0x808A0000, 0x07);
        write32(board, 0x808A0004, 0x10);
        write32(board, 0x808A0010, 0x02);
        write32(board, 0x808A0014, 0x00);
    }
    // Bit 3 stays high in both writes; only the start line, bit 1, moves. The rise clears the
    // configuration, and the delay until ready counts from the fall.
    void pulse() {
        write32(board, kPortA, 0x0A);
        board.clock().advance(1 * kMicrosecond);
        write32(board, kPortA, 0x08);
    }
    std::uint32_t port_a() { return read32(board, kPortA); }
    // Nothing else moves the clock in this loop: each read of port A costs bus time, and that is
    // what lets ready rise. False means that kPollLimit reads all found it low.
    bool wait_ready() {
        for (unsigned i = 0; i < kPollLimit; ++i) {
            if (port_a() & kReady)
                return true;
        }
        return false;
    }
    // Until the byte's last bit is out (the port's busy bit clear), so that the
    // FPGA has taken it.
    void send(std::uint8_t byte) {
        write32(board, kSspData, byte);
        // FAIL() returns from this function only and needs it to return void. The caller carries
        // on, with the test already marked as failed.
        for (unsigned i = 0; i < kPollLimit; ++i) {
            if (!(read32(board, kSspStatus) & 0x10))
                return;
        }
        FAIL() << "the serial port never went idle";
    }
    // Sends bytes as the program does, stopping once ready is low after a byte.
    // Returns how many bytes went out before ready fell, or nullopt if it stayed up.
    std::optional<std::size_t> send_checked(const Bytes &bytes) {
        // Ready is read after each byte and the result is a count, not an index: if the byte at
        // index 279 makes ready fall, the result is 280. Expected values can therefore be written
        // as end offsets in the stream. An empty input gives nullopt.
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            send(bytes[i]);
            if (!(port_a() & kReady))
                return i + 1;
        }
        return std::nullopt;
    }
    // Does not look at ready, so it can also clock an FPGA that has failed, where send_checked()
    // would stop after one byte.
    void trailing(unsigned count) {
        for (unsigned i = 0; i < count; ++i)
            send(0xFF);
    }
    // Has to run before a stream is sent, because bytes that arrive while ready is low are
    // ignored.
    void start() {
        set_up_lines_and_port();
        pulse();
        ASSERT_TRUE(wait_ready());
        ASSERT_EQ(port_a() & kDone, 0u) << "done cleared by the pulse";
    }
};

// Bytes 2 to 5 are the sync word AA 99 55 66. Inside frame data they must pass as data, so a
// stream with this payload also checks that a synced decoder does not sync again.
const Bytes kDesign = {0x00, 0xFF, 0xAA, 0x99, 0x55, 0x66, 'M', 'I', 'V', 'O', 0x12};

TEST_F(FpgaConfig, UnconfiguredWindowsFloatAndTheTimerDoesNotRun) {
    EXPECT_EQ(read16(board, kTiming), 0xFFFF);
    EXPECT_EQ(read16(board, kEnable), 0xFFFF);
    // Each access to an empty window counts as unanswered, reads and writes alike, which makes
    // four by the end of this part. The raise below goes to the controller directly and adds
    // nothing.
    EXPECT_EQ(board.bus().unanswered(), 2u);
    write16(board, kTiming, 0x3300);
    write16(board, kEnable, 0x0001);
    board.fpga_irq().raise(0);
    board.clock().advance_to(10 * kMillisecond);
    EXPECT_EQ(board.motor_block().edges(), 0u);
    EXPECT_FALSE(board.irq_lines().high(32));
    EXPECT_EQ(board.bus().unanswered(), 4u);

    fpga.configure_directly();
    EXPECT_EQ(read16(board, kTiming), 0x3363) << "the write while unconfigured was ignored";
    EXPECT_EQ(read16(board, kEnable), 0x0000);
    EXPECT_EQ(board.fpga_irq().status(), 0x0000) << "the raise while unconfigured was dropped";
    // No bus access came between the advance to 10 ms and configure_directly(), so this is the
    // exact moment of configuration. The reads since then cost time, but advance_to() takes
    // absolute times, so the first edge can still be pinned to the nanosecond.
    sim::Nanoseconds configured_at = 10 * kMillisecond;
    board.clock().advance_to(configured_at + 1 * kMillisecond - 1);
    EXPECT_EQ(board.motor_block().edges(), 0u);
    board.clock().advance_to(configured_at + 1 * kMillisecond);
    EXPECT_EQ(board.motor_block().edges(), 1u) << "the timer starts with the configuration";
}

TEST_F(FpgaConfig, ReadyRisesFiveMicrosecondsAfterThePulse) {
    // Needs a board whose bus accesses take no time; otherwise the reads themselves would carry
    // the clock past the exact moments checked below.
    sim::Board quiet{board_test::timeless_options()};
    write32(quiet, kPortADir, 0x0A);
    write32(quiet, kPortA, 0x0A);
    EXPECT_FALSE(quiet.fpga().configured()) << "the rising start line clears the configuration";
    EXPECT_EQ(read32(quiet, kPortA) & (kReady | kDone), 0u);
    // The start line rises at 0 and falls at 2000 ns, which tells the two edges apart: counted
    // from the rise, ready would be up at 5000, yet it is still low at 6999 and rises at 7000.
    quiet.clock().advance_to(2000);
    write32(quiet, kPortA, 0x08);
    quiet.clock().advance_to(2000 + 5 * kMicrosecond - 1);
    EXPECT_EQ(read32(quiet, kPortA) & kReady, 0u);
    quiet.clock().advance_to(2000 + 5 * kMicrosecond);
    EXPECT_EQ(read32(quiet, kPortA) & kReady, kReady);
}

// The sample's part, one 49-word frame: 80 bytes of packets before the frame
// data, 196 of frame data, then the CRC word; the stream ends with CTL, CRC,
// DESYNC and four NOOPs.
const Bytes kStream = mkbit::FpgaData(kDesign);
// kDesign holds a sync word; a stream without one before its packets syncs there.
const Bytes kPlainStream = mkbit::FpgaData(mkbit::GeneratePayload(11, 5));
constexpr std::size_t kFrameDataAt = 80;
// 49 words of 4 bytes make the 196 bytes of frame data, so the CRC word fills bytes 276 to 279 and
// this is 280.
constexpr std::size_t kAutoCrcEnd = kFrameDataAt + 196 + 4;
// The four NOOPs are the last 16 bytes, and DESYNC is a header and a command word, 8 bytes, just
// before them. Both values depend on kStream, which is built at program start, so they have to
// stay below it: objects at namespace scope in one file are initialised in the order of their
// definitions.
const std::size_t kDesyncEnd = kStream.size() - 16;
const std::size_t kFinalCrcEnd = kDesyncEnd - 8;

TEST_F(FpgaConfig, CompleteStreamConfiguresEightClocksAfterItsDesync) {
    start();
    EXPECT_EQ(send_checked(Bytes(kStream.begin(), kStream.begin() + long(kDesyncEnd))), std::nullopt);
    EXPECT_EQ(fpga.phase(), sim::FpgaConfigLogic::Phase::StartingUp);
    EXPECT_EQ(send_checked(Bytes(kStream.begin() + long(kDesyncEnd), kStream.begin() + long(kDesyncEnd) + 7)),
              std::nullopt);
    EXPECT_EQ(port_a() & kDone, 0u) << "seven bytes of start-up clocks are not enough";
    EXPECT_EQ(read16(board, kTiming), 0xFFFF);
    send(kStream[kDesyncEnd + 7]);
    EXPECT_EQ(port_a() & (kDone | kReady), kDone | kReady);
    EXPECT_TRUE(fpga.configured());
    EXPECT_EQ(fpga.stream().frame_words_written(), 49u);
    EXPECT_EQ(read16(board, kTiming), 0x3363) << "the motor block answers";
    // Of the 16 NOOP bytes, 8 served as start-up clocks. The other 8 and the 10 trailing ones
    // reach an FPGA that is already configured, which ignores them.
    send_checked(Bytes(kStream.begin() + long(kDesyncEnd) + 8, kStream.end()));
    trailing(10); // as the program sends them
    EXPECT_TRUE(fpga.configured());
    EXPECT_EQ(fpga.bytes_ignored(), 8u + 10u);
}

// One stream and what the FPGA must make of it. fell_at is the count send_checked() returns;
// nullopt together with configured false means that no byte was refused, yet the configuration
// never completed.
struct StreamCase {
    const char *name;
    Bytes stream;                       // everything after the pulse, trailing bytes included
    std::optional<std::size_t> fell_at; // bytes out when ready fell
    bool configured;
};

// Flips the bits set in flip in a copy of kStream. at() throws on an offset past the end, so a
// wrong offset cannot pass for a good case.
Bytes changed(std::size_t at, std::uint8_t flip) {
    Bytes stream = kStream;
    stream.at(at) ^= flip;
    return stream;
}
Bytes cat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// Starts from the default spec with the sample's design and lets change alter it, the payload
// included. The parameter is a plain function pointer, so only lambdas without captures fit.
Bytes spec(void (*change)(mkbit::StreamSpec &)) {
    mkbit::StreamSpec s;
    s.payload = kDesign;
    change(s);
    return mkbit::PacketStream(s);
}
// The sync word, then word, then the rest of the sample's packets.
Bytes after_sync(std::uint32_t word) {
    // The word goes out most significant byte first. The tail skips the sample's first 8 bytes,
    // its dummy word and its sync word, since the sync word is already here. A word refused as a
    // header therefore makes ready fall at byte 8.
    Bytes stream = {0xAA, 0x99, 0x55, 0x66};
    for (int shift = 24; shift >= 0; shift -= 8)
        stream.push_back(std::uint8_t(word >> shift));
    return cat(stream, Bytes(kStream.begin() + 8, kStream.end()));
}
const Bytes kTen = Bytes(10, 0xFF);

class FpgaConfigStream : public FpgaConfig, public ::testing::WithParamInterface<StreamCase> {};

// An id code that differs only in its top four bits, the revision, is accepted; another part's is
// refused once its word is complete, at byte 40. Without DESYNC the stream is 8 bytes shorter and
// the decoder still expects packets, so the first four of the ten 0xFF bytes are refused as a
// header.
TEST_P(FpgaConfigStream, DecodesThePacketsAsTheyArrive) {
    const StreamCase &c = GetParam();
    start();
    // Sending stops when ready falls, so the checks below see the FPGA as the refused byte left
    // it.
    EXPECT_EQ(send_checked(cat(c.stream, kTen)), c.fell_at) << fpga.failure();
    EXPECT_EQ(fpga.configured(), c.configured) << fpga.stream().Incompleteness();
    EXPECT_EQ((port_a() & kDone) != 0, c.configured);
    EXPECT_EQ(read16(board, kEnable), c.configured ? 0x0000 : 0xFFFF);
}

// Damage to the frame data or its CRC word shows only when that word is complete, at byte 280;
// damage to a later packet shows at the last CRC. Headers are judged by their top bits: 0x80000000
// is type 4 (100), 0x50000001 type 2 (010), 0x38000000 type 1 (001) with opcode 11. Without its
// first 8 bytes the sample syncs inside the payload, whose sync word ends 6 bytes into the frame
// data, and the next four bytes, MIVO, are refused as a header: 72 + 6 + 4 = 82.
INSTANTIATE_TEST_SUITE_P(
    Streams, FpgaConfigStream,
    ::testing::Values(
        StreamCase{"sample", kStream, std::nullopt, true},
        StreamCase{"flipped_frame_data_bit", changed(kFrameDataAt + 57, 0x04), kAutoCrcEnd, false},
        StreamCase{"flipped_bit_of_the_crc_word_after_the_frames", changed(kAutoCrcEnd - 2, 0x80),
                   kAutoCrcEnd, false},
        StreamCase{"flipped_bit_of_the_last_crc", changed(kFinalCrcEnd - 1, 0x01), kFinalCrcEnd, false},
        StreamCase{"flipped_bit_of_a_command_after_the_frames", changed(kAutoCrcEnd + 7, 0x01), kFinalCrcEnd,
                   false},
        StreamCase{"no_dummy_word", Bytes(kStream.begin() + 4, kStream.end()), std::nullopt, true},
        StreamCase{"bytes_before_the_sync_word_are_skipped", cat({0x12, 0xAA, 0x99, 0x55}, kStream),
                   std::nullopt, true},
        StreamCase{"no_sync_word", Bytes(kPlainStream.begin() + 8, kPlainStream.end()), std::nullopt, false},
        StreamCase{"sync_word_inside_frame_data_of_a_stream_without_one",
                   Bytes(kStream.begin() + 8, kStream.end()), kFrameDataAt - 8 + 6 + 4, false},
        StreamCase{"sixteen_bit_stream_on_this_part", spec([](mkbit::StreamSpec &s) {
                       s.form = mivo::fpga::Form::Words16;
                       s.idcode = 0x02610093;
                       // This part waits for the full 32-bit sync word, which must not occur
                       // anywhere in the stream. kDesign contains one and would let the decoder
                       // start in the middle of the frame data.
                       s.payload = mkbit::GeneratePayload(11, 5);
                   }),
                   std::nullopt, false},
        StreamCase{"header_of_type_4", after_sync(0x80000000), 8, false},
        StreamCase{"type_2_without_a_type_1", after_sync(0x50000001), 8, false},
        StreamCase{"reserved_opcode", after_sync(0x38000000), 8, false},
        StreamCase{"another_parts_id_code", spec([](mkbit::StreamSpec &s) { s.idcode = 0x01C1A093; }), 40,
                   false},
        StreamCase{"id_code_of_another_revision", spec([](mkbit::StreamSpec &s) { s.idcode = 0x51C10093; }),
                   std::nullopt, true},
        // The trailing 0xFF bytes end DESYNC's word as command 0xFF, then make a
        // header of type 7.
        StreamCase{"cut_before_desync", Bytes(kStream.begin(), kStream.begin() + long(kDesyncEnd) - 1),
                   kDesyncEnd + 4, false},
        StreamCase{"cut_inside_the_frame_data", Bytes(kStream.begin(), kStream.begin() + 200), std::nullopt,
                   false},
        StreamCase{"no_start", spec([](mkbit::StreamSpec &s) { s.start = false; }), std::nullopt, false},
        StreamCase{"no_wcfg", spec([](mkbit::StreamSpec &s) { s.wcfg = false; }), std::nullopt, false},
        StreamCase{"no_desync", spec([](mkbit::StreamSpec &s) { s.desync = false; }), kStream.size() - 8 + 4,
                   false},
        // The CRC word after the frame data covers them; the last CRC is optional.
        StreamCase{"no_last_crc", spec([](mkbit::StreamSpec &s) { s.final_crc = false; }), std::nullopt,
                   true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(FpgaConfig, CrcMismatchDropsReadyOnTheLastByteOfTheCrcWordAndSaysWhy) {
    start();
    Bytes stream = changed(kFrameDataAt, 0x01);
    // Sends 279 bytes, one short of the end of the CRC word, to show that the mismatch is not
    // acted on early.
    EXPECT_EQ(send_checked(Bytes(stream.begin(), stream.begin() + long(kAutoCrcEnd) - 1)), std::nullopt);
    send(stream[kAutoCrcEnd - 1]);
    EXPECT_EQ(port_a() & kReady, 0u);
    EXPECT_EQ(fpga.phase(), sim::FpgaConfigLogic::Phase::Failed);
    EXPECT_NE(fpga.failure().find("is not the CRC computed"), std::string::npos) << fpga.failure();
    trailing(10);
    EXPECT_FALSE(fpga.configured()) << "clocks do not rescue a failed stream";
    // The byte that completed the CRC word was decoded, so only the ten after it count as ignored.
    EXPECT_EQ(fpga.bytes_ignored(), 10u);
}

TEST_F(FpgaConfig, SixteenBitPartTakesItsOwnStream) {
    sim::BoardOptions options = unconfigured();
    options.fpga_idcode = 0x02610093; // XC3S50AN
    sim::Board other(options);
    EXPECT_EQ(std::string(other.fpga().device().name), "XC3S50AN");
    mkbit::StreamSpec s;
    s.form = mivo::fpga::Form::Words16;
    s.idcode = 0x02610093;
    // The register holds the words of a frame less one: 73 here for the 74 words counted below.
    s.frame_length_register = 73;
    s.payload = kDesign;
    write32(other, kPortADir, 0x0A);
    write32(other, kPortA, 0x0A);
    write32(other, kPortA, 0x08);
    // The bytes below go straight to receive() instead of through the serial port, so no polling
    // lets the ready delay pass. Without this step the FPGA would still be ignoring bytes when the
    // stream begins.
    other.clock().advance(sim::FpgaConfigLogic::kReadyDelay);
    for (std::uint8_t byte : cat(mkbit::PacketStream(s), kTen))
        other.fpga().receive(byte);
    EXPECT_TRUE(other.fpga().configured()) << other.fpga().stream().Incompleteness();
    EXPECT_EQ(other.fpga().stream().frame_words_written(), 74u);

    // The sample's stream is of the other generation: this part syncs on its AA 99
    // and takes 55 66 for a packet header of type 2 without a word count there.
    sim::Board third(options);
    write32(third, kPortADir, 0x0A);
    write32(third, kPortA, 0x0A);
    write32(third, kPortA, 0x08);
    third.clock().advance(sim::FpgaConfigLogic::kReadyDelay);
    for (std::uint8_t byte : cat(kStream, kTen))
        third.fpga().receive(byte);
    EXPECT_FALSE(third.fpga().configured());
    EXPECT_FALSE(third.fpga().ready());
    EXPECT_EQ(third.fpga().stream().sync_offset(), 4u);
    EXPECT_EQ(third.fpga().stream().state(), mivo::fpga::StreamDecoder::State::Failed);
}

// A board of every part of the generation configures from the stream mkbit
// writes for it, and from no other part's.
TEST(FpgaConfigParts, EveryPartConfiguresFromItsOwnStream) {
    for (const mivo::fpga::Device &part : mivo::fpga::Devices()) {
        SCOPED_TRACE(part.name);
        const Bytes own = mkbit::PacketStream(mkbit::ForPart(part, kDesign));
        // Takes the first device as the foreign part, or the second when the part under test is
        // the first. The comparison is by address, so the loop variable has to stay a reference
        // into the table, and the table needs at least two entries.
        const mivo::fpga::Device &other = mivo::fpga::Devices()[&part == &mivo::fpga::Devices()[0] ? 1 : 0];
        const Bytes others = mkbit::PacketStream(mkbit::ForPart(other, kDesign));
        // Each stream gets a new board, so neither result depends on the other. The pointer also
        // identifies the stream in the check below: only &own may configure.
        for (const Bytes *stream : {&own, &others}) {
            sim::BoardOptions options = unconfigured();
            options.fpga_idcode = part.idcode;
            sim::Board board(options);
            EXPECT_EQ(board.fpga().device().idcode, part.idcode);
            write32(board, kPortADir, 0x0A);
            write32(board, kPortA, 0x0A);
            write32(board, kPortA, 0x08);
            board.clock().advance(sim::FpgaConfigLogic::kReadyDelay);
            for (std::uint8_t byte : cat(*stream, kTen))
                board.fpga().receive(byte);
            EXPECT_EQ(board.fpga().configured(), stream == &own) << board.fpga().stream().Incompleteness();
        }
    }
}

// Each start pulse begins a stream of its own: the decoder and the count of
// start-up clocks start afresh.
TEST_F(FpgaConfig, EveryStartPulseDecodesItsOwnStream) {
    // Half a stream, then the whole one: the frame data counted once.
    start();
    // 150 bytes end 70 bytes into the frame data. Had the decoder kept them, the word count after
    // the full stream would be above 49.
    EXPECT_EQ(send_checked(Bytes(kStream.begin(), kStream.begin() + 150)), std::nullopt);
    pulse();
    ASSERT_TRUE(wait_ready());
    EXPECT_EQ(send_checked(cat(kStream, kTen)), std::nullopt);
    EXPECT_TRUE(fpga.configured()) << fpga.stream().Incompleteness();
    EXPECT_EQ(fpga.stream().frame_words_written(), 49u);
    EXPECT_EQ(fpga.stream().sync_offset(), 4u) << "offsets from the pulse's first byte";

    // A stream that failed its CRC, then a good one.
    pulse();
    ASSERT_TRUE(wait_ready());
    EXPECT_EQ(send_checked(changed(kFrameDataAt, 0x01)), kAutoCrcEnd);
    pulse();
    ASSERT_TRUE(wait_ready());
    EXPECT_EQ(fpga.failure(), "");
    EXPECT_EQ(send_checked(cat(kStream, kTen)), std::nullopt);
    EXPECT_TRUE(fpga.configured());

    // Five of the eight start-up clocks, then a new pulse: eight more are needed.
    pulse();
    ASSERT_TRUE(wait_ready());
    // Had these five clocks carried over, the third byte after the next stream's DESYNC would
    // complete the configuration. That seven are still too few shows that the count began again at
    // zero.
    EXPECT_EQ(send_checked(Bytes(kStream.begin(), kStream.begin() + long(kDesyncEnd) + 5)), std::nullopt);
    EXPECT_EQ(fpga.phase(), sim::FpgaConfigLogic::Phase::StartingUp);
    pulse();
    ASSERT_TRUE(wait_ready());
    EXPECT_EQ(send_checked(Bytes(kStream.begin(), kStream.begin() + long(kDesyncEnd) + 7)), std::nullopt);
    EXPECT_FALSE(fpga.configured()) << "seven clocks of this stream";
    // The eighth clock need not be one of the stream's NOOP bytes; a trailing 0xFF serves as well.
    send(0xFF);
    EXPECT_TRUE(fpga.configured());
}

TEST_F(FpgaConfig, UnknownBoardFpgaIsRefused) {
    sim::BoardOptions options = unconfigured();
    options.fpga_idcode = 0x01234093;
    // The part is looked up while the board is being built, so an id code that matches no known
    // part makes the constructor throw.
    EXPECT_THROW(sim::Board{options}, std::invalid_argument);
}

TEST_F(FpgaConfig, KnobReadyNeverRisesWhileTheWatchdogCountsPolls) {
    sim::FpgaConfigKnobs knobs;
    knobs.ready_never_rises = true;
    fpga.set_knobs(knobs);
    set_up_lines_and_port();
    read32(board, kPortA); // before the pulse: not counted
    pulse();
    EXPECT_FALSE(wait_ready());
    // Has to come before the next port_a(), which would add a read of its own to the count.
    EXPECT_EQ(fpga.port_a_reads_since_pulse(), kPollLimit);
    // A full second against a normal delay of five microseconds shows that ready is held low, not
    // merely late.
    board.clock().advance(1000 * kMillisecond);
    EXPECT_EQ(port_a() & kReady, 0u);
    pulse();
    EXPECT_EQ(fpga.port_a_reads_since_pulse(), 0u) << "a new pulse restarts the count";
}

TEST_F(FpgaConfig, KnobDoneAlreadyHigh) {
    sim::FpgaConfigKnobs knobs;
    knobs.done_already_high = true;
    fpga.set_knobs(knobs);
    // Goes through the steps one by one, because start() insists that done is low after the pulse.
    set_up_lines_and_port();
    pulse();
    ASSERT_TRUE(wait_ready());
    EXPECT_EQ(port_a() & kDone, kDone);
    EXPECT_FALSE(fpga.configured()) << "the line is stuck, the FPGA is not configured";
}

class FpgaConfigReadyFalls : public FpgaConfig, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(FpgaConfigReadyFalls, KnobReadyFallsAfterByteN) {
    sim::FpgaConfigKnobs knobs;
    knobs.ready_falls_after_byte = GetParam();
    fpga.set_knobs(knobs);
    start();
    // The stream itself is good, so the knob alone decides where ready falls. The rest is never
    // sent: even at kDesyncEnd + 3 the FPGA has had three of its eight start-up clocks.
    EXPECT_EQ(send_checked(cat(kStream, kTen)), GetParam());
    EXPECT_FALSE(fpga.configured());
}

// The first byte, a byte of the sync word, the byte that ends DESYNC, a start-up clock.
INSTANTIATE_TEST_SUITE_P(Bytes, FpgaConfigReadyFalls, ::testing::Values(1, 5, kDesyncEnd, kDesyncEnd + 3));

TEST_F(FpgaConfig, KnobDoneNeverRises) {
    sim::FpgaConfigKnobs knobs;
    knobs.done_never_rises = true;
    fpga.set_knobs(knobs);
    start();
    EXPECT_EQ(send_checked(kStream), std::nullopt);
    // With the 16 NOOP bytes this makes 26 bytes after DESYNC, well past the eight that normally
    // suffice.
    trailing(10);
    EXPECT_EQ(port_a() & (kDone | kReady), kReady) << "ready stays up, done never comes";
    EXPECT_FALSE(fpga.configured());
    EXPECT_EQ(read16(board, kTiming), 0xFFFF);
}

TEST_F(FpgaConfig, BytesBeforeReadyAreIgnored) {
    set_up_lines_and_port();
    // Both ways of being early are covered: this byte comes before the pulse, the next one during
    // the five microseconds before ready. The pulse does not reset the count of ignored bytes,
    // hence the 2 below.
    send(0xAA);
    pulse();
    send(0x12); // right after the pulse, before ready rises
    ASSERT_TRUE(wait_ready());
    EXPECT_EQ(fpga.bytes_ignored(), 2u);
    EXPECT_EQ(send_checked(cat(kStream, kTen)), std::nullopt);
    EXPECT_TRUE(fpga.configured());
}

class ConfiguredBoard : public FpgaConfig {
  protected:
    // Skips the pulse and the stream. The base fixture, and with it the board, is fully built
    // before this body runs.
    ConfiguredBoard() { fpga.configure_directly(); }
};

TEST_F(ConfiguredBoard, StartPulseClearsTheConfigurationAndDropsTheLine) {
    EXPECT_EQ(port_a() & (kDone | kReady), kDone | kReady);
    // Moves enable, the interrupt line and the timing register away from their power-on state, so
    // that the checks below can tell cleared state from kept state.
    write16(board, kEnable, 0x0001);
    board.fpga_irq().raise(0);
    ASSERT_TRUE(board.irq_lines().high(32));
    write16(board, kTiming, 0x3300);

    set_up_lines_and_port();
    // The rise alone clears everything: the next three checks are made while the start line is
    // still high.
    write32(board, kPortA, 0x0A);
    EXPECT_FALSE(board.irq_lines().high(32));
    EXPECT_EQ(read16(board, kEnable), 0xFFFF);
    EXPECT_FALSE(board.motor_block().timer_running());
    write32(board, kPortA, 0x08);
    ASSERT_TRUE(wait_ready());
    EXPECT_EQ(port_a() & kDone, 0u);

    send_checked(cat(kStream, kTen));
    ASSERT_TRUE(fpga.configured());
    EXPECT_EQ(read16(board, kTiming), 0x3363) << "a new configuration starts from power-on values";
    EXPECT_EQ(read16(board, kEnable), 0x0000);
}

TEST_F(ConfiguredBoard, ConfigureDirectlyTwiceChangesNothing) {
    // 0x3301 differs from the power-on value 0x3363, so a second configuration that reset the
    // registers would show.
    write16(board, kTiming, 0x3301);
    fpga.configure_directly();
    EXPECT_EQ(read16(board, kTiming), 0x3301);
}

// The start line is high only when its latch and its direction bit are both set, so a write to the
// direction register can make the rising edge too. The pulse is counted at the rise, before the
// line has fallen.
TEST_F(ConfiguredBoard, StartLineCountsOnlyWhenDriven) {
    write32(board, kPortA, 0x02); // latch high, but the line is an input
    EXPECT_TRUE(fpga.configured());
    EXPECT_EQ(fpga.pulses(), 0u);
    write32(board, kPortADir, 0x02); // now it drives high
    EXPECT_FALSE(fpga.configured());
    EXPECT_EQ(fpga.pulses(), 1u);
}

} // namespace
