// The SoC's static-memory controller: the configuration registers of its chip
// select banks.
//
// Modelled: eight 32-bit bank configuration registers, bank n at offset 4n (bank 2,
// offset 0x08, sets up the bank at physical 0x20000000 that holds the FPGA). They
// read back what was written. The fields, as the model names them: bits 0-3 idle
// cycles, bits 5-9 read wait states, bit 10 byte-lane enable, bits 11-15 write wait
// states, bits 28-29 bus width (0 8-bit, 1 16-bit, 2 32-bit). Set bits outside
// these fields are kept and reported.
// Not modelled: the timing itself. Bus access costs are fixed per device by the
// board's options, whatever the wait states say; tests read the registers to check
// the set-up a program made.
// Settled here: every bank powers on at 0x0000FBE0, the slowest timing (31 read
// and 31 write wait states, no idle cycles) on an 8-bit bus, which any device
// tolerates until software sets the bank up. Banks 4 and 5, which the SoC leaves
// without a chip select, are kept like the others. Only 32-bit accesses are taken;
// others are reported, read 0 and write nothing. Offsets past bank 7 are outside
// the window and float.
#pragma once

#include "model.h"

#include <array>
#include <cstdint>

namespace sim {

class StaticMemoryController : public DeviceModel {
  public:
    static constexpr unsigned kBanks = 8;
    static constexpr std::uint32_t kWindowBytes = 4 * kBanks;
    static constexpr PhysAddr kBankConfig = 0x00; // bank n at 0x00 + 4n
    static constexpr unsigned kFpgaBank = 2;

    static constexpr std::uint32_t kIdleCyclesMask = 0x0000000F;
    static constexpr std::uint32_t kReadWaitMask = 0x000003E0;
    static constexpr std::uint32_t kByteLaneEnable = 0x00000400;
    static constexpr std::uint32_t kWriteWaitMask = 0x0000F800;
    static constexpr unsigned kWidthShift = 28;
    static constexpr std::uint32_t kWidthMask = 0x30000000;
    static constexpr std::uint32_t kModelledBits =
        kIdleCyclesMask | kReadWaitMask | kByteLaneEnable | kWriteWaitMask | kWidthMask;
    static constexpr std::uint32_t kBankConfigPowerOn = 0x0000FBE0;

    StaticMemoryController();

    std::string name() const override { return "static-memory controller"; }
    bool read(PhysAddr offset, Width width, std::uint32_t &value) override;
    bool write(PhysAddr offset, Width width, std::uint32_t value) override;

    std::uint32_t bank_config(unsigned bank) const { return banks_.at(bank); }
    // Data bus width of a bank in bits (8, 16 or 32; 0 for the reserved encoding).
    unsigned bank_width_bits(unsigned bank) const;

    void reset();

  private:
    std::array<std::uint32_t, kBanks> banks_{};
};

} // namespace sim
