#include "bus.h"

#include <algorithm>
#include <stdexcept>

namespace sim {

namespace {
constexpr Nanoseconds kUnansweredCost = 100; // a dead window still costs a bus cycle
}

void Bus::attach(PhysAddr base, std::uint32_t length, Device &device, Nanoseconds access_cost) {
    std::uint64_t end = std::uint64_t(base) + length;
    for (const Range &r : ranges_) {
        if (base < std::uint64_t(r.base) + r.length && r.base < end)
            throw std::invalid_argument(device.name() + " overlaps " + r.device->name() + " on the bus");
    }
    ranges_.push_back({base, length, &device, access_cost});
    last_ = nullptr;
}

void Bus::detach(Device &device) {
    std::erase_if(ranges_, [&](const Range &r) { return r.device == &device; });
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

std::uint32_t Bus::read(PhysAddr address, Width width) {
    const Range *r = find(address, width);
    std::uint32_t value = floating_value(width);
    bool answered = r && r->device->read(address - r->base, width, value);
    if (!answered)
        value = floating_value(width);
    record(address, width, false, value, answered);
    clock_.advance(r ? r->cost : kUnansweredCost);
    return value;
}

void Bus::write(PhysAddr address, Width width, std::uint32_t value) {
    const Range *r = find(address, width);
    bool answered = r && r->device->write(address - r->base, width, value);
    record(address, width, true, value, answered);
    clock_.advance(r ? r->cost : kUnansweredCost);
}

} // namespace sim
