// Synchronous serial port at 0x808A0000, 32-bit registers. Times are in
// nanoseconds of virtual time; bus accesses cost no time here.
#include "bus_access.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using board_test::read32;
using board_test::write32;
using sim::Nanoseconds;

constexpr sim::PhysAddr kSsp = 0x808A0000;
constexpr sim::PhysAddr kCr0 = kSsp + 0x00;
constexpr sim::PhysAddr kCr1 = kSsp + 0x04;
constexpr sim::PhysAddr kData = kSsp + 0x08;
constexpr sim::PhysAddr kStatus = kSsp + 0x0C;
constexpr sim::PhysAddr kPrescale = kSsp + 0x10;
constexpr sim::PhysAddr kIcr = kSsp + 0x14;
constexpr std::uint32_t kTxEmpty = 0x01;
constexpr std::uint32_t kTxNotFull = 0x02;
constexpr std::uint32_t kBusy = 0x10;
constexpr std::uint32_t kIdle = kTxEmpty | kTxNotFull;

class Ssp : public ::testing::Test {
  protected:
    sim::Board board{board_test::timeless_options()};
    std::vector<std::pair<Nanoseconds, std::uint8_t>> received;

    Ssp() {
        // The sink runs in the middle of an advance_to call, with the clock standing at the moment
        // the byte completes, so one long advance still records separate times such as 2171 and
        // 4342.
        board.ssp().set_sink([this](std::uint8_t b) { received.emplace_back(board.clock().now(), b); });
    }
    // The configuration program's set-up, with a chosen rate.
    void set_up(std::uint32_t prescale, std::uint32_t scr) {
        // The shift binds tighter than the OR, so scr lands in bit 8 and up: scr 2 gives 0x0207.
        // The low 0x07 selects eight-bit frames.
        write32(board, kCr0, 0x07 | scr << 8);
        // Enables the port. The prescale may follow because the FIFO is still empty and nothing
        // shifts while the prescale is 0.
        write32(board, kCr1, 0x10);
        write32(board, kPrescale, prescale);
        write32(board, kIcr, 0x00);
    }
    bool tx_empty() { return (read32(board, kStatus) & kTxEmpty) != 0; }
    bool busy() { return (read32(board, kStatus) & kBusy) != 0; }
};

TEST_F(Ssp, ByteAtPrescale2TakesEightBitsAt3_6864MHz) {
    set_up(2, 0);
    board.clock().advance_to(1000);
    EXPECT_EQ(read32(board, kStatus), kIdle);
    write32(board, kData, 0x5A);
    EXPECT_EQ(read32(board, kStatus), kIdle | kBusy) << "the shifter took the byte at once: FIFO empty, busy";
    // 2170 is the last whole nanosecond before the exact end and 2171 the first one after it; the
    // model rounds up, so the pair pins the edge.
    board.clock().advance_to(1000 + 2170); // 8 / 3.6864 MHz = 2170.14 ns
    EXPECT_TRUE(busy()) << "the last bit is still going out";
    EXPECT_TRUE(received.empty());
    board.clock().advance_to(1000 + 2171);
    EXPECT_EQ(read32(board, kStatus), kIdle);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], std::make_pair(Nanoseconds(3171), std::uint8_t(0x5A)));
    ASSERT_EQ(board.ssp().sent().size(), 1u);
    EXPECT_EQ(board.ssp().sent()[0].time, 3171u);
}

struct RateCase {
    std::uint32_t prescale;
    std::uint32_t scr;
    // Example: prescale 6 and SCR 2 give 144e9 / 7372800 = 19531.25, so 19532.
    Nanoseconds byte_time; // 8e9 x prescale x (1 + SCR) / 7372800, rounded up
};

class SspRate : public Ssp, public ::testing::WithParamInterface<RateCase> {};

TEST_P(SspRate, ByteTimeFromPrescaleAndClockRateFactor) {
    const RateCase &c = GetParam();
    set_up(c.prescale, c.scr);
    EXPECT_EQ(board.ssp().byte_time(), c.byte_time);
    write32(board, kData, 0xC3);
    // The clock has not moved since power-on, so the byte started at 0 and its byte time is also
    // the absolute time of its end.
    board.clock().advance_to(c.byte_time - 1);
    EXPECT_TRUE(busy());
    EXPECT_TRUE(received.empty());
    board.clock().advance_to(c.byte_time);
    EXPECT_FALSE(busy());
    EXPECT_EQ(received.size(), 1u);
}

// Prescale 2 with SCR 1 and prescale 4 with SCR 0 both divide by 4 and must agree; the last row
// has the largest divisor, 254 x 256 = 65024.
INSTANTIATE_TEST_SUITE_P(Rates, SspRate,
                         ::testing::Values(RateCase{2, 0, 2171}, RateCase{2, 1, 4341}, RateCase{4, 0, 4341},
                                           RateCase{6, 2, 19532}, RateCase{254, 255, 70555556}));

TEST_F(Ssp, BytesGoOutInOrderBackToBack) {
    set_up(2, 0);
    for (std::uint8_t b : {0xFF, 0xAA, 0x00})
        write32(board, kData, b);
    EXPECT_EQ(read32(board, kStatus), 0x12u) << "busy, not full, not empty";
    board.clock().advance_to(10000);
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0], std::make_pair(Nanoseconds(2171), std::uint8_t(0xFF)));
    // Each byte takes the rounded 2171 ns, so the rounding adds up: 2 x 2171 = 4342, where two
    // exact byte times would round to 4341.
    EXPECT_EQ(received[1], std::make_pair(Nanoseconds(4342), std::uint8_t(0xAA)));
    EXPECT_EQ(received[2], std::make_pair(Nanoseconds(6513), std::uint8_t(0x00)));
    EXPECT_EQ(read32(board, kStatus), 0x03u) << "empty and not full, idle";
    EXPECT_EQ(board.ssp().sent().size(), 3u);

    board.ssp().set_recording(false);
    write32(board, kData, 0x42);
    board.clock().advance_to(20000);
    EXPECT_EQ(received.size(), 4u) << "the sink still gets it";
    EXPECT_EQ(board.ssp().sent().size(), 3u) << "but it is not recorded";
}

// A writer that refills the FIFO whenever it reads empty keeps the line busy:
// the FIFO hands each byte over the instant the shifter is free, so the bytes
// leave one byte time apart with no gap, and the empty bit tells of the FIFO,
// not of the byte on the wire.
TEST_F(Ssp, FifoHandsOverWhenTheShifterIsFreeSoTheLineStaysBusy) {
    set_up(2, 0);
    const Nanoseconds byte = 2171;
    write32(board, kData, 0x10);
    EXPECT_TRUE(tx_empty()) << "in the shifter, not the FIFO";
    write32(board, kData, 0x11);
    EXPECT_EQ(read32(board, kStatus), kTxNotFull | kBusy) << "one shifting, one waiting";
    EXPECT_EQ(board.ssp().pending(), 2u);
    board.clock().advance_to(byte - 1);
    EXPECT_FALSE(tx_empty());
    board.clock().advance_to(byte);
    EXPECT_TRUE(tx_empty()) << "handed over as the first byte's last bit left";
    EXPECT_TRUE(busy());
    // Written at the very instant 0x11 entered the shifter, so the FIFO has a byte again long
    // before 0x11 ends at 2 x 2171.
    write32(board, kData, 0x12);
    board.clock().advance_to(10 * byte);
    ASSERT_EQ(received.size(), 3u);
    for (unsigned i = 0; i < 3; ++i)
        EXPECT_EQ(received[i], std::make_pair((i + 1) * byte, std::uint8_t(0x10 + i))) << "byte " << i;
    EXPECT_EQ(read32(board, kStatus), kIdle);
    EXPECT_EQ(board.ssp().pending(), 0u);
}

TEST_F(Ssp, NothingMovesWhileDisabledOrBeforeThePrescaleIsSet) {
    write32(board, kCr0, 0x07);
    write32(board, kCr1, 0x10);
    write32(board, kData, 0x11); // prescale still 0 from power-on
    board.clock().advance_to(100000);
    EXPECT_TRUE(received.empty());
    // Disabled before the prescale becomes valid, so that the enable bit alone now holds the
    // waiting byte back.
    write32(board, kCr1, 0x00);
    write32(board, kPrescale, 2);
    board.clock().advance_to(200000);
    EXPECT_TRUE(received.empty()) << "disabled";
    EXPECT_FALSE(tx_empty());
    write32(board, kCr1, 0x10);
    // One byte time counted from the enable is enough: the byte waited in the FIFO and survived
    // the disable.
    board.clock().advance_to(200000 + 2171);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].second, 0x11);
}

TEST_F(Ssp, FullFifoDropsTheByteAndReportsIt) {
    set_up(2, 0);
    // The clock stands still during the writes, so nothing drains: the first byte goes straight to
    // the shifter and the other seven fill FIFO places.
    for (unsigned i = 0; i < 8; ++i)
        write32(board, kData, i);
    EXPECT_EQ(read32(board, kStatus) & kTxNotFull, kTxNotFull) << "one shifting, seven waiting";
    write32(board, kData, 8);
    EXPECT_EQ(read32(board, kStatus) & kTxNotFull, 0u) << "full: eight waiting";
    EXPECT_EQ(board.ssp().bad_access_count(), 0u);
    write32(board, kData, 0x99);
    EXPECT_EQ(board.ssp().bad_access_count(), 1u);
    board.clock().advance_to(100000);
    ASSERT_EQ(received.size(), 9u);
    // Nine bytes need 9 x 2171 = 19539 ns. The last is 8, so a full FIFO refuses the newcomer and
    // keeps what it holds.
    EXPECT_EQ(received.back().second, 8);
}

// Zero written to kIcr counts as no bad access, while reading that register does in the SspBad
// cases.
TEST_F(Ssp, ProgramSetUpIsClean) {
    set_up(2, 0);
    EXPECT_EQ(read32(board, kCr0), 0x07u);
    EXPECT_EQ(read32(board, kCr1), 0x10u);
    EXPECT_EQ(read32(board, kPrescale), 0x02u);
    EXPECT_EQ(board.ssp().bad_access_count(), 0u);
}

// The name becomes the test's suffix, so it must be unique in the list and made of letters, digits
// and underscores; value is ignored for reads.
struct BadCase {
    const char *name;
    sim::PhysAddr address;
    std::uint32_t value;
    bool is_write;
};

class SspBad : public Ssp, public ::testing::WithParamInterface<BadCase> {};

TEST_P(SspBad, IsReported) {
    const BadCase &c = GetParam();
    if (c.is_write)
        write32(board, c.address, c.value);
    else
        EXPECT_EQ(read32(board, c.address), 0u);
    // A fatal check, since the next line indexes the first entry. set_up is not called, so the
    // count comes from this one access.
    ASSERT_EQ(board.ssp().bad_access_count(), 1u);
    EXPECT_EQ(board.ssp().bad_accesses()[0].offset, c.address - kSsp);
}

INSTANTIATE_TEST_SUITE_P(Accesses, SspBad,
                         ::testing::Values(BadCase{"sixteen_bit_frames", kCr0, 0x0F, true},
                                           BadCase{"loop_back", kCr1, 0x18, true},
                                           BadCase{"odd_prescale", kPrescale, 0x03, true},
                                           BadCase{"prescale_zero", kPrescale, 0x00, true},
                                           BadCase{"status_write", kStatus, 0x01, true},
                                           BadCase{"interrupt_clear_read", kIcr, 0, false},
                                           BadCase{"wide_data", kData, 0x1FF, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Ssp, OddPrescaleDropsBitZeroAndNeverReceives) {
    write32(board, kPrescale, 0x03);
    // The odd value is reported in the SspBad cases yet still stored with bit 0 cleared, 3
    // becoming 2, rather than being ignored.
    EXPECT_EQ(read32(board, kPrescale), 0x02u);
    EXPECT_EQ(read32(board, kData), 0u);
    EXPECT_EQ(read32(board, kStatus) & 0x0C, 0u) << "receive FIFO empty";
}

} // namespace
