#include "bus.h"

#include <algorithm>
#include <stdexcept>

namespace sim {

void Bus::attach(PhysAddr base, std::uint32_t length, Device &device, Nanoseconds access_cost) {
    std::uint64_t end = std::uint64_t(base) + length;
    for (const Range &r : ranges_) {
        if (base < std::uint64_t(r.base) + r.length && r.base < end)
            throw std::invalid_argument(device.name() + " overlaps " + r.device->name() + " on the bus");
    }
    ranges_.push_back({base, length, &device, access_cost});
    last_ = nullptr;
}

const Bus::Range *Bus::find_other(PhysAddr address, Width width) const {
    for (const Range &r : ranges_) {
        if (inside(r, address, width))
            return last_ = &r;
    }
    return nullptr;
}

void Bus::append_trace(PhysAddr address, Width width, bool is_write, std::uint32_t value, bool answered) {
    trace_.push_back({clock_.now(), address, width, is_write, value, answered});
}

} // namespace sim
