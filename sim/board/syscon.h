// The SoC's system controller: the device configuration register behind the
// software lock.
//
// Modelled: device configuration (offset 0x80, 32-bit, locked) and the software
// lock (offset 0xC0). Writing 0xAA to the lock opens the block for its next write;
// that write, whatever register it goes to, closes it again, and so does a write
// of any other value to the lock. Reads do not close it, so a program can unlock,
// read-modify-write the locked register and have its write taken. A write to the
// locked register while the block is closed is ignored and counted. The lock reads
// 1 while open, 0 while closed.
// Not modelled: the other registers of the 196-byte window (clocks, power, the
// chip's identification); their offsets read 0 and are reported, and no bit of
// device configuration has an effect here.
// Settled here: device configuration powers on at 0x00840000, what this board's
// boot loader leaves in it (bits 23 and 18); the model gives no bit a meaning, the
// value is there so that a read-modify-write that drops bits shows. Only 32-bit
// accesses are taken; others are reported, read 0 and write nothing (a write of
// the wrong width still closes an open lock).
#pragma once

#include "model.h"

#include <cstdint>

namespace sim {

class SystemController : public DeviceModel {
  public:
    static constexpr std::uint32_t kWindowBytes = 196;
    static constexpr PhysAddr kDeviceConfig = 0x80;
    static constexpr PhysAddr kSoftwareLock = 0xC0;
    static constexpr std::uint32_t kUnlockKey = 0xAA;
    static constexpr std::uint32_t kDeviceConfigPowerOn = 0x00840000;

    SystemController() = default;

    std::string name() const override { return "system controller"; }
    bool read(PhysAddr offset, Width width, std::uint32_t &value) override;
    bool write(PhysAddr offset, Width width, std::uint32_t value) override;

    std::uint32_t device_config() const { return device_config_; }
    bool unlocked() const { return unlocked_; }
    // Writes to a locked register that were ignored, since power-on.
    std::uint64_t locked_writes() const { return locked_writes_; }

    void reset();

  private:
    std::uint32_t device_config_ = kDeviceConfigPowerOn;
    bool unlocked_ = false;
    std::uint64_t locked_writes_ = 0;
};

} // namespace sim
