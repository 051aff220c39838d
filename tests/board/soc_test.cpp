// The SoC's register blocks: static-memory controller (0x80080000), system
// controller (0x80930000) and GPIO (0x80840000), all 32-bit registers.
#include "bus_access.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace {

using board_test::read32;
using board_test::write32;

constexpr sim::PhysAddr kSmc = 0x80080000;
constexpr sim::PhysAddr kSyscon = 0x80930000;
// Writable only while the lock register below is open, and each opening lasts for one write.
constexpr sim::PhysAddr kDeviceCfg = kSyscon + 0x80;
constexpr sim::PhysAddr kSwLock = kSyscon + 0xC0;
constexpr sim::PhysAddr kGpio = 0x80840000;

class Soc : public ::testing::Test {
  protected:
    sim::Board board;
};

// Static-memory controller

TEST_F(Soc, BankConfigurationsPowerOnSlowAndEightBitWide) {
    // Bank n has its register at offset 4 * n, so the loop covers offsets 0x00 to 0x1C.
    for (unsigned bank = 0; bank < 8; ++bank) {
        EXPECT_EQ(read32(board, kSmc + 4 * bank), 0x0000FBE0u) << "bank " << bank;
        EXPECT_EQ(board.smc().bank_width_bits(bank), 8u);
    }
}

TEST_F(Soc, FpgaBankSetUpAtOffset8TouchesOnlyBank2) {
    // Offset 8 is bank 2. The new value also changes the width that the controller reports for the
    // bank from 8 to 16 bits.
    write32(board, kSmc + 8, 0x10000440);
    EXPECT_EQ(board.smc().bank_config(2), 0x10000440u);
    EXPECT_EQ(read32(board, kSmc + 8), 0x10000440u);
    EXPECT_EQ(board.smc().bank_width_bits(2), 16u);
    // Checks both neighbours of bank 2 and the first and last bank, where a wrong offset
    // calculation would most likely show.
    for (unsigned bank : {0u, 1u, 3u, 7u})
        EXPECT_EQ(board.smc().bank_config(bank), 0x0000FBE0u) << "bank " << bank;
    EXPECT_EQ(board.smc().bad_access_count(), 0u);
}

TEST_F(Soc, BankBitsOutsideTheFieldsAreKeptAndReported) {
    // This is the power-on value of bank 7 with bit 31 added. The write is stored whole, and the
    // extra bit causes one report.
    write32(board, kSmc + 0x1C, 0x8000FBE0);
    EXPECT_EQ(board.smc().bank_config(7), 0x8000FBE0u);
    EXPECT_EQ(board.smc().bad_access_count(), 1u);
}

TEST_F(Soc, BankRegistersTakeOnly32BitAccesses) {
    // The 16-bit write is dropped and not merged into the low half, so the register keeps its
    // power-on value.
    board.bus().write(kSmc + 8, sim::Width::Half, 0x0440);
    EXPECT_EQ(board.smc().bank_config(2), 0x0000FBE0u);
    EXPECT_EQ(board.bus().read(kSmc + 8, sim::Width::Byte), 0u);
    // One report for the refused write and one for the refused read, which gives 0.
    EXPECT_EQ(board.smc().bad_access_count(), 2u);
}

// System controller

TEST_F(Soc, DeviceConfigPowersOnWithTheBootLoadersBitsAndLocked) {
    EXPECT_EQ(read32(board, kDeviceCfg), 0x00840000u);
    EXPECT_EQ(read32(board, kSwLock), 0u);
}

// A step of a program on the system controller: a write, or a read when is_read.
struct Step {
    sim::PhysAddr address;
    // Not used by read steps, whose result is not checked either. They are there to show that a
    // read leaves the lock as it is.
    std::uint32_t value;
    bool is_read = false;
};

struct LockCase {
    const char *name;
    std::vector<Step> steps;
    std::uint32_t device_cfg;
    // Counts the writes to the device configuration that were ignored because the lock was closed.
    std::uint64_t locked_writes;
};

class SysconLock : public Soc, public ::testing::WithParamInterface<LockCase> {};

TEST_P(SysconLock, UnlockOpensExactlyTheNextWrite) {
    for (const Step &s : GetParam().steps) {
        if (s.is_read)
            read32(board, s.address);
        else
            write32(board, s.address, s.value);
    }
    // The outcome is checked only after the last step. Reading the register does not change the
    // lock, so the checks do not disturb one another.
    EXPECT_EQ(read32(board, kDeviceCfg), GetParam().device_cfg);
    EXPECT_EQ(board.syscon().locked_writes(), GetParam().locked_writes);
    // Each sequence ends with a write to the device configuration, which uses up an opening if
    // there was one, so the lock must be closed.
    EXPECT_FALSE(board.syscon().unlocked());
}

// In one_unlock_one_write the key lets 0x1 through and 0x2 is ignored, giving 0x00000001 and one
// locked write. The write to offset 0x84 uses up the opening just as well, so no other register
// write may come between the key and its target.
INSTANTIATE_TEST_SUITE_P(
    Sequences, SysconLock,
    ::testing::Values(
        LockCase{"locked_write_ignored", {{kDeviceCfg, 0x08000800}}, 0x00840000, 1},
        LockCase{"unlock_then_write", {{kSwLock, 0xAA}, {kDeviceCfg, 0x08840800}}, 0x08840800, 0},
        LockCase{"unlock_read_modify_write",
                 {{kSwLock, 0xAA}, {kDeviceCfg, 0, true}, {kDeviceCfg, 0x08840800}},
                 0x08840800,
                 0},
        LockCase{
            "one_unlock_one_write", {{kSwLock, 0xAA}, {kDeviceCfg, 0x1}, {kDeviceCfg, 0x2}}, 0x00000001, 1},
        LockCase{"wrong_key", {{kSwLock, 0x55}, {kDeviceCfg, 0x1}}, 0x00840000, 1},
        LockCase{"key_used_by_another_write",
                 {{kSwLock, 0xAA}, {kSyscon + 0x84, 0x0}, {kDeviceCfg, 0x1}},
                 0x00840000,
                 1},
        LockCase{"wrong_key_after_key_closes",
                 {{kSwLock, 0xAA}, {kSwLock, 0x00}, {kDeviceCfg, 0x1}},
                 0x00840000,
                 1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Soc, LockReadsOneWhileOpen) {
    write32(board, kSwLock, 0xAA);
    EXPECT_EQ(read32(board, kSwLock), 1u);
    EXPECT_EQ(read32(board, kSwLock), 1u) << "reads do not use up the opening";
    // The value does not matter here. Any accepted write closes the lock again.
    write32(board, kDeviceCfg, 0);
    EXPECT_EQ(read32(board, kSwLock), 0u);
}

TEST_F(Soc, SysconUnmodelledRegistersAreReported) {
    // Offset 0 has no modelled register. The read gives 0 and becomes the first report, so the
    // write to 0x40 is the one at index 1.
    EXPECT_EQ(read32(board, kSyscon + 0x00), 0u);
    write32(board, kSyscon + 0x40, 1);
    EXPECT_EQ(board.syscon().bad_access_count(), 2u);
    EXPECT_EQ(board.syscon().bad_accesses()[1].offset, 0x40u);
    EXPECT_EQ(board.bus().unanswered(), 0u) << "the whole 196-byte window answers";
    // 196 is 0xC4, the first address after the 32-bit lock register at 0xC0.
    board.bus().read(kSyscon + 196, sim::Width::Word);
    EXPECT_EQ(board.bus().unanswered(), 1u) << "past the window nothing answers";
}

// GPIO

struct PortCase {
    const char *name;
    sim::GpioPort port;
    sim::PhysAddr data;
    // Offsets from the GPIO base. For these three ports the direction register lies 0x10 above the
    // data register.
    sim::PhysAddr direction;
};

class GpioPorts : public Soc, public ::testing::WithParamInterface<PortCase> {};

TEST_P(GpioPorts, OutputsReadTheirLatchAndInputsTheExternalLevel) {
    const PortCase &c = GetParam();
    // The second argument is the mask of lines to set and the third their levels. Here all eight
    // lines get 0x3C.
    board.gpio().set_external(c.port, 0xFF, 0x3C);
    EXPECT_EQ(read32(board, kGpio + c.data), 0x3Cu) << "all inputs at power-on";
    write32(board, kGpio + c.direction, 0x0F);
    write32(board, kGpio + c.data, 0xA5);
    EXPECT_EQ(read32(board, kGpio + c.direction), 0x0Fu);
    // (0xA5 & 0x0F) | (0x3C & 0xF0) = 0x05 | 0x30 = 0x35. A set direction bit makes the line an
    // output.
    EXPECT_EQ(read32(board, kGpio + c.data), 0x35u) << "low nibble from the latch, high from outside";
    // Only driven lines count as output levels, so the high nibble of the latch stays hidden: 0xA5
    // & 0x0F = 0x05.
    EXPECT_EQ(board.gpio().output_levels(c.port), 0x05);

    write32(board, kGpio + c.direction, 0x00);
    EXPECT_EQ(read32(board, kGpio + c.data), 0x3Cu) << "an input shows the outside again";
    write32(board, kGpio + c.direction, 0xFF);
    EXPECT_EQ(read32(board, kGpio + c.data), 0xA5u) << "the latch was kept while the lines were inputs";

    for (sim::GpioPort other : {sim::GpioPort::A, sim::GpioPort::B, sim::GpioPort::C}) {
        if (other != c.port) {
            EXPECT_EQ(board.gpio().direction(other), 0) << "other ports untouched";
            EXPECT_EQ(board.gpio().latch(other), 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Ports, GpioPorts,
                         ::testing::Values(PortCase{"A", sim::GpioPort::A, 0x00, 0x10},
                                           PortCase{"B", sim::GpioPort::B, 0x04, 0x14},
                                           PortCase{"C", sim::GpioPort::C, 0x08, 0x18}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Soc, GpioExternalLevelsChangeOnlyTheMaskedLines) {
    board.gpio().set_external(sim::GpioPort::B, 0xF0, 0xFF);
    board.gpio().set_external(sim::GpioPort::B, 0x81, 0x01);
    EXPECT_EQ(read32(board, kGpio + 0x04), 0x71u);
}

TEST_F(Soc, GpioObserversHearChangesOfDrivenOutputsOnly) {
    std::vector<std::tuple<sim::GpioPort, std::uint8_t, std::uint8_t>> heard;
    // Observers get the port, the mask of its output lines and the levels on those lines. The
    // lambda holds heard by reference, so heard must outlive its use.
    board.gpio().add_observer([&](sim::GpioPort port, std::uint8_t outputs, std::uint8_t levels) {
        heard.emplace_back(port, outputs, levels);
    });
    write32(board, kGpio + 0x00, 0x02); // port A latch, but every line is an input
    EXPECT_TRUE(heard.empty());
    write32(board, kGpio + 0x10, 0x0A); // lines 1 and 3 drive: line 1 high
    write32(board, kGpio + 0x00, 0x02); // the same again
    // 0x06 & 0x0A is still 0x02, so the latch changes but observers are not called.
    write32(board, kGpio + 0x00, 0x06); // line 2 is an input: nothing driven changes
    write32(board, kGpio + 0x00, 0x08); // line 1 low, line 3 high
    board.gpio().set_external(sim::GpioPort::A, 0xFF, 0xFF);
    // The driven level is 0, yet a call is made, because the set of output lines itself has
    // changed.
    write32(board, kGpio + 0x18, 0x01); // port C line 0 drives low
    using T = std::tuple<sim::GpioPort, std::uint8_t, std::uint8_t>;
    EXPECT_EQ(heard, (std::vector<T>{T{sim::GpioPort::A, 0x0A, 0x02}, T{sim::GpioPort::A, 0x0A, 0x08},
                                     T{sim::GpioPort::C, 0x01, 0x00}}));
}

TEST_F(Soc, GpioBoardSetUpOfPortCLine0) {
    board.gpio().set_external(sim::GpioPort::C, 0xFF, 0x80);
    write32(board, kGpio + 0x18, read32(board, kGpio + 0x18) | 1);
    write32(board, kGpio + 0x08, read32(board, kGpio + 0x08) | 1);
    EXPECT_EQ(board.gpio().direction(sim::GpioPort::C), 0x01);
    EXPECT_EQ(board.gpio().output_levels(sim::GpioPort::C), 0x01);
    EXPECT_EQ(board.gpio().latch(sim::GpioPort::C), 0x81) << "the input level read back lands in the latch";
}

TEST_F(Soc, GpioCountsDataReadsPerPort) {
    for (int i = 0; i < 3; ++i)
        read32(board, kGpio + 0x00);
    read32(board, kGpio + 0x08);
    read32(board, kGpio + 0x10); // a direction read is not a data read
    EXPECT_EQ(board.gpio().data_reads(sim::GpioPort::A), 3u);
    EXPECT_EQ(board.gpio().data_reads(sim::GpioPort::B), 0u);
    EXPECT_EQ(board.gpio().data_reads(sim::GpioPort::C), 1u);
}

TEST_F(Soc, GpioReportsWideValuesBadWidthsAndOtherPorts) {
    // Bit 8 has no line. The write is reported, but the low eight bits still take effect.
    write32(board, kGpio + 0x10, 0x1FF);
    EXPECT_EQ(board.gpio().direction(sim::GpioPort::A), 0xFF) << "the eight lines are taken";
    // A wrong width is treated more strictly than a wide value: nothing is written and port B
    // keeps direction 0.
    board.bus().write(kGpio + 0x14, sim::Width::Byte, 0xFF);
    EXPECT_EQ(board.gpio().direction(sim::GpioPort::B), 0x00);
    EXPECT_EQ(read32(board, kGpio + 0x0C), 0u); // a port the model does not have
    // One report each for the wide value, the byte write and the read at offset 0x0C.
    EXPECT_EQ(board.gpio().bad_access_count(), 3u);
}

} // namespace
