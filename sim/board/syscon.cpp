/*
 * Serves 32-bit bus accesses to two registers, with unlocked_ carrying state from one write to the
 * next. A write takes its copy of that flag and clears it before any check, while a read leaves it
 * alone. Both return true even for refused or unmodelled accesses.
 */
#include "syscon.h"

namespace sim {

// locked_writes_ keeps its count across a reset.
void SystemController::reset() {
    device_config_ = kDeviceConfigPowerOn;
    unlocked_ = false;
}

bool SystemController::read(PhysAddr offset, Width width, std::uint32_t &value) {
    // Set first, so that refused and unmodelled reads give 0.
    value = 0;
    if (!check_width(offset, width, Width::Word, false, 0))
        return true;
    switch (offset) {
    case kDeviceConfig:
        value = device_config_;
        break;
    case kSoftwareLock:
        value = unlocked_ ? 1 : 0;
        break;
    default:
        report(offset, width, false, 0, "register not modelled");
        break;
    }
    return true;
}

bool SystemController::write(PhysAddr offset, Width width, std::uint32_t value) {
    bool was_unlocked = unlocked_;
    unlocked_ = false; // any write uses up the opening
    if (!check_width(offset, width, Width::Word, true, value))
        return true;
    switch (offset) {
    case kDeviceConfig:
        if (was_unlocked)
            device_config_ = value;
        else
            ++locked_writes_;
        break;
    case kSoftwareLock:
        unlocked_ = value == kUnlockKey;
        break;
    default:
        report(offset, width, true, value, "register not modelled");
        break;
    }
    return true;
}

} // namespace sim
