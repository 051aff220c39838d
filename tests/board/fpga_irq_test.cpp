// FPGA interrupt controller at 0x20000ff0: enable at +0x0, status at +0x2, both
// 16-bit; output on IRQ line 32.
#include "bus_access.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using board_test::read16;
using board_test::write16;

constexpr sim::PhysAddr kEnable = 0x20000ff0;
constexpr sim::PhysAddr kStatus = 0x20000ff2;
constexpr unsigned kLine = 32;

// Uses a default board, whose FPGA is already configured, so the controller answers at once. intc
// reaches the same controller from the inside: raise() plays the part of an interrupt source,
// while enable and status are driven over the bus as software would. The board has to be declared
// before the reference bound to it.
class FpgaIrq : public ::testing::Test {
  protected:
    sim::Board board;
    sim::FpgaInterruptController &intc = board.fpga_irq();
};

TEST_F(FpgaIrq, EnableReadsBackTheLastWrite) {
    for (std::uint16_t mask : {0x0000, 0xFFFF, 0x8001, 0x0021}) {
        write16(board, kEnable, mask);
        EXPECT_EQ(read16(board, kEnable), mask);
    }
}

TEST_F(FpgaIrq, StatusWriteClearsOnlyTheBitsWrittenAsOne) {
    // Bits 0, 3, 5 and 15 are 0x0001, 0x0008, 0x0020 and 0x8000, together 0x8029.
    for (unsigned s : {0u, 3u, 5u, 15u})
        intc.raise(s);
    ASSERT_EQ(read16(board, kStatus), 0x8029);

    write16(board, kStatus, 0x0008);
    EXPECT_EQ(read16(board, kStatus), 0x8021) << "a 1 clears its bit, the 0 bits keep theirs";
    write16(board, kStatus, 0x0000);
    EXPECT_EQ(read16(board, kStatus), 0x8021) << "writing 0 clears nothing";
    write16(board, kStatus, 0x0102);
    EXPECT_EQ(read16(board, kStatus), 0x8021) << "a 1 on a bit that is not pending sets nothing";
    write16(board, kStatus, 0xFFFF);
    EXPECT_EQ(read16(board, kStatus), 0x0000);
}

TEST_F(FpgaIrq, WritingEnableDoesNotTouchStatus) {
    intc.raise(2);
    write16(board, kEnable, 0x0000);
    write16(board, kEnable, 0xFFFF);
    EXPECT_EQ(read16(board, kStatus), 0x0004);
}

struct LineCase {
    const char *name;
    std::uint16_t enable;
    std::vector<unsigned> raised;
    bool line;
};

class FpgaIrqLine : public FpgaIrq, public ::testing::WithParamInterface<LineCase> {};

TEST_P(FpgaIrqLine, HighWhileAnEnabledSourceIsPending) {
    const LineCase &c = GetParam();
    // Enable is written before the raises here; LineFollowsEveryChangeOfEnableAndStatus takes the
    // opposite order.
    write16(board, kEnable, c.enable);
    for (unsigned s : c.raised)
        intc.raise(s);
    EXPECT_EQ(board.irq_lines().high(kLine), c.line);
    EXPECT_EQ(board.irq_lines().levels() & ~(std::uint64_t(1) << kLine), 0u) << "no other line is driven";
}

INSTANTIATE_TEST_SUITE_P(Cases, FpgaIrqLine,
                         ::testing::Values(LineCase{"nothing_pending", 0xFFFF, {}, false},
                                           LineCase{"pending_but_disabled", 0x0000, {0, 7}, false},
                                           LineCase{"other_source_enabled", 0x0002, {0}, false},
                                           LineCase{"enabled_and_pending", 0x0001, {0}, true},
                                           LineCase{"one_of_several", 0x8000, {3, 15}, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(FpgaIrq, LineFollowsEveryChangeOfEnableAndStatus) {
    // The source is raised while still masked and stays pending, so the line must follow the
    // enable writes alone, without a second raise.
    intc.raise(4);
    EXPECT_FALSE(board.irq_lines().high(kLine));
    write16(board, kEnable, 0x0010);
    EXPECT_TRUE(board.irq_lines().high(kLine)) << "enabling a pending source raises the line";
    write16(board, kEnable, 0x0000);
    EXPECT_FALSE(board.irq_lines().high(kLine)) << "masking it drops the line";
    write16(board, kEnable, 0x0010);
    write16(board, kStatus, 0x0010);
    EXPECT_FALSE(board.irq_lines().high(kLine)) << "acknowledging it drops the line";
    EXPECT_EQ(read16(board, kEnable), 0x0010);
}

TEST_F(FpgaIrq, DisabledSourceShowsInStatusAndIsAcknowledgedLikeAnother) {
    write16(board, kEnable, 0x0001);
    intc.raise(9);
    EXPECT_EQ(read16(board, kStatus), 0x0200);
    EXPECT_FALSE(board.irq_lines().high(kLine));
    write16(board, kStatus, 0x0200);
    EXPECT_EQ(read16(board, kStatus), 0x0000);
    // The acknowledgement is counted although source 9 was never enabled.
    EXPECT_EQ(intc.acknowledgements(9), 1u);
}

TEST_F(FpgaIrq, StuckSourceKeepsItsBitWhenAcknowledged) {
    write16(board, kEnable, 0x0003);
    intc.raise(0);
    intc.raise(1);
    intc.set_stuck(1, true);
    // One write acknowledges both sources, and it is the first of the three acknowledgements
    // counted for source 1 below.
    write16(board, kStatus, 0x0003);
    EXPECT_EQ(read16(board, kStatus), 0x0002) << "source 0 clears, stuck source 1 does not";
    EXPECT_TRUE(board.irq_lines().high(kLine));
    write16(board, kStatus, 0x0002);
    write16(board, kStatus, 0x0002);
    EXPECT_EQ(intc.acknowledgements(1), 3u) << "every acknowledgement is counted, cleared or not";

    intc.set_stuck(1, false);
    // Once the source is no longer stuck, an ordinary acknowledgement clears the bit that survived
    // the earlier ones.
    write16(board, kStatus, 0x0002);
    EXPECT_EQ(read16(board, kStatus), 0x0000);
    EXPECT_FALSE(board.irq_lines().high(kLine));
}

// Two sources that raise each other at every acknowledgement: a storm that
// goes on until one of them is masked and left pending.
TEST_F(FpgaIrq, AnAcknowledgementRaisesThePairedSource) {
    intc.set_raise_on_ack(3, 7);
    intc.set_raise_on_ack(7, 3);
    write16(board, kEnable, 0x0088);
    intc.raise(3);
    // Clears bit 3 and raises source 7 in the same step, so status goes from 0x0008 to 0x0080. The
    // next write does the reverse. Source 3 thus ends with two raises, one direct and one from the
    // pairing, and source 7 with one.
    write16(board, kStatus, 0x0008);
    EXPECT_EQ(read16(board, kStatus), 0x0080);
    write16(board, kStatus, 0x0080);
    EXPECT_EQ(read16(board, kStatus), 0x0008);
    EXPECT_EQ(intc.raises(7), 1u);
    EXPECT_EQ(intc.raises(3), 2u);
    EXPECT_TRUE(board.irq_lines().high(kLine));

    // Pairing a source with itself switches the effect off for that source. Source 7 keeps its
    // pairing, but is not acknowledged again.
    intc.set_raise_on_ack(3, 3);
    write16(board, kStatus, 0x0008);
    EXPECT_EQ(read16(board, kStatus), 0x0000) << "switched off, an acknowledgement raises nothing";
    EXPECT_FALSE(board.irq_lines().high(kLine));
}

// Status has 16 bits, so 15 is the highest source. The limit also holds for the source that an
// acknowledgement would raise.
TEST_F(FpgaIrq, RaiseRefusesSourcesAbove15) {
    EXPECT_THROW(intc.raise(16), std::out_of_range);
    EXPECT_THROW(intc.set_stuck(16, true), std::out_of_range);
    EXPECT_THROW(intc.set_raise_on_ack(3, 16), std::out_of_range);
}

struct BadCase {
    const char *name;
    sim::PhysAddr address;
    sim::Width width;
    bool is_write;
};

class FpgaIrqBadAccess : public FpgaIrq, public ::testing::WithParamInterface<BadCase> {};

// Enable and status both start with some bits set and some clear, so an all-ones write that got
// through would show, either as enable bits set or as the pending bit cleared.
TEST_P(FpgaIrqBadAccess, IsReportedAndChangesNothing) {
    const BadCase &c = GetParam();
    write16(board, kEnable, 0x00F0);
    intc.raise(4);
    if (c.is_write) {
        board.bus().write(c.address, c.width, 0xFFFFFFFF);
    } else {
        EXPECT_EQ(board.bus().read(c.address, c.width), 0u) << "a bad read gives 0, not a floating bus";
    }
    ASSERT_EQ(intc.bad_access_count(), 1u);
    const sim::BadAccess &bad = intc.bad_accesses().front();
    // The recorded offset is relative to the controller's base: 0x20000ffe is reported as 0xE.
    EXPECT_EQ(bad.offset, c.address - 0x20000ff0);
    EXPECT_EQ(bad.width, c.width);
    EXPECT_EQ(bad.is_write, c.is_write);
    // Read through intc and not over the bus, so the checks themselves add no accesses.
    EXPECT_EQ(intc.enable(), 0x00F0);
    EXPECT_EQ(intc.status(), 0x0010);
    // A badly sized or placed access is thus kept apart from one that nobody answers, as happens
    // while the FPGA is unconfigured.
    EXPECT_EQ(board.bus().unanswered(), 0u) << "the controller still answers";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FpgaIrqBadAccess,
    ::testing::Values(BadCase{"write_32_bit_enable", kEnable, sim::Width::Word, true},
                      BadCase{"write_byte_status", kStatus, sim::Width::Byte, true},
                      BadCase{"read_32_bit_enable", kEnable, sim::Width::Word, false},
                      BadCase{"write_unused_offset_4", 0x20000ff4, sim::Width::Half, true},
                      BadCase{"read_unused_offset_e", 0x20000ffe, sim::Width::Half, false}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
