/*
 * Keeps one configuration word per chip select bank and serves it through register reads and
 * writes. Both check the access width first, then turn the offset into a bank index. The words
 * have no effect here beyond being read back and decoded for the bus width.
 */
#include "smc.h"

namespace sim {

StaticMemoryController::StaticMemoryController() {
    reset();
}

void StaticMemoryController::reset() {
    banks_.fill(kBankConfigPowerOn);
}

unsigned StaticMemoryController::bank_width_bits(unsigned bank) const {
    // The field is bits 28-29: 0x10000000 gives 1, a 16-bit bus. A bank number past 7 makes
    // bank_config throw.
    switch ((bank_config(bank) & kWidthMask) >> kWidthShift) {
    case 0:
        return 8;
    case 1:
        return 16;
    case 2:
        return 32;
    default:
        return 0;
    }
}

bool StaticMemoryController::read(PhysAddr offset, Width width, std::uint32_t &value) {
    // Cleared first so that a refused width or an unknown offset reads 0.
    value = 0;
    if (!check_width(offset, width, Width::Word, false, 0))
        return true;
    switch (offset) {
    case kBankConfig + 0x00:
    case kBankConfig + 0x04:
    case kBankConfig + 0x08:
    case kBankConfig + 0x0C:
    case kBankConfig + 0x10:
    case kBankConfig + 0x14:
    case kBankConfig + 0x18:
    case kBankConfig + 0x1C:
        // Only multiples of 4 reach this point, so offset 0x08 gives index 2; an offset such as
        // 0x02 falls to the default case.
        value = banks_[(offset - kBankConfig) / 4];
        break;
    default:
        report(offset, width, false, 0, "no register at this offset");
        break;
    }
    return true;
}

bool StaticMemoryController::write(PhysAddr offset, Width width, std::uint32_t value) {
    if (!check_width(offset, width, Width::Word, true, value))
        return true;
    switch (offset) {
    case kBankConfig + 0x00:
    case kBankConfig + 0x04:
    case kBankConfig + 0x08:
    case kBankConfig + 0x0C:
    case kBankConfig + 0x10:
    case kBankConfig + 0x14:
    case kBankConfig + 0x18:
    case kBankConfig + 0x1C:
        if (value & ~kModelledBits)
            report(offset, width, true, value, "bank configuration bits the model does not know");
        // The whole word is stored, reported bits included, so software reads back exactly what it
        // wrote.
        banks_[(offset - kBankConfig) / 4] = value;
        break;
    default:
        report(offset, width, true, value, "no register at this offset");
        break;
    }
    return true;
}

} // namespace sim
