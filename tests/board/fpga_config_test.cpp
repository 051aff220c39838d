// FPGA configuration logic behind GPIO port A (bit 1 start, bit 2 done, bit 7
// ready) and the serial port, driven through the bus as the configuration program
// drives it. Bus accesses cost their default virtual time here, so polling lets
// time pass; times are in nanoseconds.
#include "bus_access.h"

#include <gtest/gtest.h>

#include <optional>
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

constexpr sim::PhysAddr kPortA = 0x80840000;
constexpr sim::PhysAddr kPortADir = 0x80840010;
constexpr sim::PhysAddr kSspData = 0x808A0008;
constexpr sim::PhysAddr kSspStatus = 0x808A000C;
constexpr sim::PhysAddr kTiming = 0x20000008;
constexpr sim::PhysAddr kEnable = 0x20000ff0;
constexpr std::uint32_t kDone = 0x04;
constexpr std::uint32_t kReady = 0x80;
constexpr unsigned kPollLimit = 100000;

sim::BoardOptions unconfigured() {
    sim::BoardOptions options;
    options.fpga_configured = false;
    return options;
}

class FpgaConfig : public ::testing::Test {
  protected:
    sim::Board board{unconfigured()};
    sim::FpgaConfigLogic &fpga = board.fpga();

    void set_up_lines_and_port() {
        write32(board, kPortADir, 0x0A);
        write32(board, kPortA, 0x08);
        write32(board, 0x808A0000, 0x07);
        write32(board, 0x808A0004, 0x10);
        write32(board, 0x808A0010, 0x02);
        write32(board, 0x808A0014, 0x00);
    }
    void pulse() {
        write32(board, kPortA, 0x0A);
        board.clock().advance(1 * kMicrosecond);
        write32(board, kPortA, 0x08);
    }
    std::uint32_t port_a() { return read32(board, kPortA); }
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
        for (unsigned i = 0; i < kPollLimit; ++i) {
            if (!(read32(board, kSspStatus) & 0x10))
                return;
        }
        FAIL() << "the serial port never went idle";
    }
    // Sends bytes as the program does, stopping once ready is low after a byte.
    // Returns how many bytes went out before ready fell, or nullopt if it stayed up.
    std::optional<std::size_t> send_checked(const Bytes &bytes) {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            send(bytes[i]);
            if (!(port_a() & kReady))
                return i + 1;
        }
        return std::nullopt;
    }
    void trailing(unsigned count) {
        for (unsigned i = 0; i < count; ++i)
            send(0xFF);
    }
    void start() {
        set_up_lines_and_port();
        pulse();
        ASSERT_TRUE(wait_ready());
        ASSERT_EQ(port_a() & kDone, 0u) << "done cleared by the pulse";
    }
};

const Bytes kDesign = {0x00, 0xFF, 0xAA, 0x99, 0x55, 0x66, 'M', 'I', 'V', 'O', 0x12};

TEST_F(FpgaConfig, UnconfiguredWindowsFloatAndTheTimerDoesNotRun) {
    EXPECT_EQ(read16(board, kTiming), 0xFFFF);
    EXPECT_EQ(read16(board, kEnable), 0xFFFF);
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
    sim::Nanoseconds configured_at = 10 * kMillisecond;
    board.clock().advance_to(configured_at + 1 * kMillisecond - 1);
    EXPECT_EQ(board.motor_block().edges(), 0u);
    board.clock().advance_to(configured_at + 1 * kMillisecond);
    EXPECT_EQ(board.motor_block().edges(), 1u) << "the timer starts with the configuration";
}

TEST_F(FpgaConfig, ReadyRisesFiveMicrosecondsAfterThePulse) {
    sim::Board quiet{board_test::timeless_options()};
    write32(quiet, kPortADir, 0x0A);
    write32(quiet, kPortA, 0x0A);
    EXPECT_FALSE(quiet.fpga().configured()) << "the rising start line clears the configuration";
    EXPECT_EQ(read32(quiet, kPortA) & (kReady | kDone), 0u);
    quiet.clock().advance_to(2000);
    write32(quiet, kPortA, 0x08);
    quiet.clock().advance_to(2000 + 5 * kMicrosecond - 1);
    EXPECT_EQ(read32(quiet, kPortA) & kReady, 0u);
    quiet.clock().advance_to(2000 + 5 * kMicrosecond);
    EXPECT_EQ(read32(quiet, kPortA) & kReady, kReady);
}

TEST_F(FpgaConfig, GoodImageConfiguresAfterEightTrailingBytes) {
    start();
    EXPECT_EQ(send_checked(sim::make_fpga_image(kDesign)), std::nullopt);
    trailing(7);
    EXPECT_EQ(port_a() & kDone, 0u) << "seven trailing bytes are not enough";
    EXPECT_EQ(read16(board, kTiming), 0xFFFF);
    trailing(1);
    EXPECT_EQ(port_a() & (kDone | kReady), kDone | kReady);
    EXPECT_TRUE(fpga.configured());
    EXPECT_FALSE(fpga.foreign_image());
    EXPECT_EQ(fpga.design(), kDesign);
    EXPECT_EQ(read16(board, kTiming), 0x3363) << "the motor block answers";
    trailing(2); // the program sends ten
    EXPECT_TRUE(fpga.configured());
    EXPECT_EQ(fpga.bytes_ignored(), 2u);
}

TEST_F(FpgaConfig, EmptyDesignConfiguresToo) {
    start();
    EXPECT_EQ(send_checked(sim::make_fpga_image({})), std::nullopt);
    trailing(10);
    EXPECT_TRUE(fpga.configured());
}

struct StreamCase {
    const char *name;
    Bytes stream;                       // everything after the pulse, trailing bytes included
    std::optional<std::size_t> fell_at; // bytes out when ready fell
    bool configured;
};

Bytes with_bad_crc() {
    Bytes image = sim::make_fpga_image(kDesign);
    image.back() ^= 0x01;
    return image;
}
Bytes with_bad_design_byte() {
    Bytes image = sim::make_fpga_image(kDesign);
    image[30] ^= 0x80;
    return image;
}
Bytes without_padding() {
    Bytes image = sim::make_fpga_image(kDesign);
    return Bytes(image.begin() + 16, image.end());
}
Bytes cut_short() {
    Bytes image = sim::make_fpga_image(kDesign);
    image.pop_back();
    return image;
}
Bytes cat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
const Bytes kTen = Bytes(10, 0xFF);
constexpr std::size_t kImageBytes = 16 + 4 + 4 + 4 + 11 + 4;

class FpgaConfigStream : public FpgaConfig, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(FpgaConfigStream, ChecksTheImageAsItArrives) {
    const StreamCase &c = GetParam();
    start();
    EXPECT_EQ(send_checked(c.stream), c.fell_at);
    EXPECT_EQ(fpga.configured(), c.configured);
    EXPECT_EQ((port_a() & kDone) != 0, c.configured);
    EXPECT_EQ(read16(board, kEnable), c.configured ? 0x0000 : 0xFFFF);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, FpgaConfigStream,
    ::testing::Values(
        StreamCase{"bad_crc", cat(with_bad_crc(), kTen), kImageBytes, false},
        StreamCase{"bad_design_byte", cat(with_bad_design_byte(), kTen), kImageBytes, false},
        StreamCase{"no_padding", cat(without_padding(), kTen), std::nullopt, true},
        StreamCase{"missing_sync", {0xFF, 0xFF, 0xFF, 0x12, 0xAA, 0x99, 0x55, 0x66}, 4, false},
        StreamCase{"broken_sync_second_byte", {0xFF, 0xAA, 0x98}, 3, false},
        StreamCase{"broken_sync_last_byte", {0xFF, 0xAA, 0x99, 0x55, 0x67}, 5, false},
        StreamCase{"foreign_sixteen_bit_sync", cat({0xFF, 0xFF, 0xAA, 0x99, 0x30, 0x01, 0x20}, kTen),
                   std::nullopt, true},
        StreamCase{"foreign_thirty_two_bit_sync", cat({0xFF, 0xAA, 0x99, 0x55, 0x66, 0x30, 0x00}, kTen),
                   std::nullopt, true},
        StreamCase{"foreign_after_part_of_the_tag", cat({0xAA, 0x99, 0x55, 0x66, 'M', 'I', 'X', 0x00}, kTen),
                   std::nullopt, true},
        StreamCase{"foreign_without_its_trailing_clocks",
                   {0xAA, 0x99, 0x55, 0x66, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02},
                   std::nullopt,
                   false},
        StreamCase{"our_image_without_its_last_byte", cut_short(), std::nullopt, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(FpgaConfig, CrcMismatchDropsReadyOnTheLastCrcByteAndSaysWhy) {
    start();
    Bytes image = with_bad_crc();
    EXPECT_EQ(send_checked(Bytes(image.begin(), image.end() - 1)), std::nullopt);
    send(image.back());
    EXPECT_EQ(port_a() & kReady, 0u);
    EXPECT_EQ(fpga.failure(), "CRC mismatch");
    trailing(10);
    EXPECT_FALSE(fpga.configured()) << "trailing clocks do not rescue a failed image";
    EXPECT_EQ(fpga.bytes_ignored(), 10u);
}

TEST_F(FpgaConfig, ForeignImageIsFlagged) {
    start();
    send_checked(cat({0xFF, 0xAA, 0x99, 0x55, 0x66, 0x30, 0x00}, kTen));
    EXPECT_TRUE(fpga.foreign_image());
    EXPECT_TRUE(fpga.design().empty());
}

TEST_F(FpgaConfig, KnobReadyNeverRisesWhileTheWatchdogCountsPolls) {
    sim::FpgaConfigKnobs knobs;
    knobs.ready_never_rises = true;
    fpga.set_knobs(knobs);
    set_up_lines_and_port();
    read32(board, kPortA); // before the pulse: not counted
    pulse();
    EXPECT_FALSE(wait_ready());
    EXPECT_EQ(fpga.port_a_reads_since_pulse(), kPollLimit);
    board.clock().advance(1000 * kMillisecond);
    EXPECT_EQ(port_a() & kReady, 0u);
    pulse();
    EXPECT_EQ(fpga.port_a_reads_since_pulse(), 0u) << "a new pulse restarts the count";
}

TEST_F(FpgaConfig, KnobDoneAlreadyHigh) {
    sim::FpgaConfigKnobs knobs;
    knobs.done_already_high = true;
    fpga.set_knobs(knobs);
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
    EXPECT_EQ(send_checked(cat(sim::make_fpga_image(kDesign), kTen)), GetParam());
    EXPECT_FALSE(fpga.configured());
}

// The first byte, a padding byte, the last byte of the image, a trailing byte.
INSTANTIATE_TEST_SUITE_P(Bytes, FpgaConfigReadyFalls, ::testing::Values(1, 5, kImageBytes, kImageBytes + 3));

TEST_F(FpgaConfig, KnobDoneNeverRises) {
    sim::FpgaConfigKnobs knobs;
    knobs.done_never_rises = true;
    fpga.set_knobs(knobs);
    start();
    EXPECT_EQ(send_checked(sim::make_fpga_image(kDesign)), std::nullopt);
    trailing(10);
    EXPECT_EQ(port_a() & (kDone | kReady), kReady) << "ready stays up, done never comes";
    EXPECT_FALSE(fpga.configured());
    EXPECT_EQ(read16(board, kTiming), 0xFFFF);
}

TEST_F(FpgaConfig, BytesBeforeReadyAreIgnored) {
    set_up_lines_and_port();
    send(0xAA);
    pulse();
    send(0x12); // right after the pulse, before ready rises
    ASSERT_TRUE(wait_ready());
    EXPECT_EQ(fpga.bytes_ignored(), 2u);
    EXPECT_EQ(send_checked(cat(sim::make_fpga_image(kDesign), kTen)), std::nullopt);
    EXPECT_TRUE(fpga.configured());
}

class ConfiguredBoard : public FpgaConfig {
  protected:
    ConfiguredBoard() { fpga.configure_directly(); }
};

TEST_F(ConfiguredBoard, StartPulseClearsTheConfigurationAndDropsTheLine) {
    EXPECT_EQ(port_a() & (kDone | kReady), kDone | kReady);
    write16(board, kEnable, 0x0001);
    board.fpga_irq().raise(0);
    ASSERT_TRUE(board.irq_lines().high(32));
    write16(board, kTiming, 0x3300);

    set_up_lines_and_port();
    write32(board, kPortA, 0x0A);
    EXPECT_FALSE(board.irq_lines().high(32));
    EXPECT_EQ(read16(board, kEnable), 0xFFFF);
    EXPECT_FALSE(board.motor_block().timer_running());
    write32(board, kPortA, 0x08);
    ASSERT_TRUE(wait_ready());
    EXPECT_EQ(port_a() & kDone, 0u);

    send_checked(cat(sim::make_fpga_image(kDesign), kTen));
    ASSERT_TRUE(fpga.configured());
    EXPECT_EQ(read16(board, kTiming), 0x3363) << "a new configuration starts from power-on values";
    EXPECT_EQ(read16(board, kEnable), 0x0000);
}

TEST_F(ConfiguredBoard, ConfigureDirectlyTwiceChangesNothing) {
    write16(board, kTiming, 0x3301);
    fpga.configure_directly();
    EXPECT_EQ(read16(board, kTiming), 0x3301);
}

TEST_F(ConfiguredBoard, StartLineCountsOnlyWhenDriven) {
    write32(board, kPortA, 0x02); // latch high, but the line is an input
    EXPECT_TRUE(fpga.configured());
    EXPECT_EQ(fpga.pulses(), 0u);
    write32(board, kPortADir, 0x02); // now it drives high
    EXPECT_FALSE(fpga.configured());
    EXPECT_EQ(fpga.pulses(), 1u);
}

} // namespace
