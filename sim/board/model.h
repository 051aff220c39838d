// Common ground of the board's register models: the record of bad accesses.
//
// A model answers every access inside its window. An access that the hardware
// would not make sense of (an offset with no register, a width the register does
// not take, a write to a read-only register, set bits that the model gives no
// meaning) is still answered, as the hardware would: reads give 0 and writes are
// dropped unless the model says otherwise. Each such access is counted and kept
// in a list that tests read, so a program's stray access never goes unseen.
#pragma once

#include "bus.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct BadAccess {
    PhysAddr offset;
    Width width;
    bool is_write;
    std::uint32_t value;
    std::string what;
};

class DeviceModel : public Device {
  public:
    // The list keeps the first entries only, so a program polling a bad register
    // cannot fill the host's memory; the count covers all of them.
    static constexpr std::size_t kBadAccessListLimit = 256;

    const std::vector<BadAccess> &bad_accesses() const { return bad_accesses_; }
    std::uint64_t bad_access_count() const { return bad_access_count_; }

  protected:
    void report(PhysAddr offset, Width width, bool is_write, std::uint32_t value, std::string what);
    // Reports and returns false unless width is the register's width. Inline:
    // every register access passes here.
    bool check_width(PhysAddr offset, Width width, Width expected, bool is_write, std::uint32_t value) {
        if (width == expected)
            return true;
        report_width(offset, width, expected, is_write, value);
        return false;
    }

  private:
    void report_width(PhysAddr offset, Width width, Width expected, bool is_write, std::uint32_t value);

    std::vector<BadAccess> bad_accesses_;
    std::uint64_t bad_access_count_ = 0;
};

} // namespace sim
