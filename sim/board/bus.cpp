/*
 * Routes bus accesses to the device whose window holds the address, and lends out device memory
 * that can skip the bus. Attaching keeps the windows disjoint, so the first match in a lookup is
 * the only one. The plain lookups turn a device's own offsets into physical addresses and attach
 * the window's access cost, since such accesses bypass the clock advance in read() and write().
 */
#include "bus.h"

#include <algorithm>
#include <stdexcept>

namespace sim {

void Bus::attach(PhysAddr base, std::uint32_t length, Device &device, Nanoseconds access_cost) {
    std::uint64_t end = std::uint64_t(base) + length;
    for (const Range &r : ranges_) {
        // Windows are half-open: 0x1000 with length 0x100 and a next one at 0x1100 may touch. The
        // 64-bit sums keep a window that ends at the top of the address space from wrapping to 0.
        if (base < std::uint64_t(r.base) + r.length && r.base < end)
            throw std::invalid_argument(device.name() + " overlaps " + r.device->name() + " on the bus");
    }
    ranges_.push_back({base, length, &device, access_cost});
    // push_back may move the ranges, which would leave the cached pointer dangling.
    last_ = nullptr;
    device.bus_ = this;
    plain_words_changed();
}

// The device whose window holds [base, base + length), for the plain words
// and stores: none while the trace is on, since those take no bus access.
const Bus::Range *Bus::plain_range(PhysAddr base, std::uint32_t length) const {
    if (tracing_)
        return nullptr;
    std::uint64_t end = std::uint64_t(base) + length;
    for (const Range &r : ranges_) {
        if (base >= r.base && end <= std::uint64_t(r.base) + r.length)
            return &r;
    }
    return nullptr;
}

PlainRead Bus::plain_read(PhysAddr base, std::uint32_t length) const {
    const Range *r = plain_range(base, length);
    if (!r)
        return {};
    std::uint64_t end = std::uint64_t(base) + length;
    PlainWords plain = r->device->plain_words();
    // Whole words inside both the device's plain run and the asked range.
    std::uint64_t from = std::max<std::uint64_t>(std::uint64_t(r->base) + plain.first, base);
    std::uint64_t to = std::min<std::uint64_t>(std::uint64_t(r->base) + plain.first + plain.bytes, end);
    // Rounds up to a word boundary of the run: with the run at 0x1000 and 0x1001 to 0x1007 asked,
    // from becomes 0x1002 and 4 bytes remain.
    from += (from - r->base - plain.first) % 2;
    if (plain.bytes == 0 || to < from + 2)
        return {};
    std::uint32_t bytes = std::uint32_t(to - from) & ~1u;
    return {plain.words + (from - r->base - plain.first) / 2, PhysAddr(from), bytes, plain.cleared_by_read,
            r->cost};
}

PlainWrite Bus::plain_write(PhysAddr base, std::uint32_t length) const {
    const Range *r = plain_range(base, length);
    if (!r)
        return {};
    PlainStores plain = r->device->plain_stores();
    std::uint64_t from = std::uint64_t(r->base) + plain.first;
    // All or nothing, unlike the clipping in plain_read: a run that reaches outside the asked
    // range gives no stores.
    if (plain.bytes == 0 || from < base || from + plain.bytes > std::uint64_t(base) + length)
        return {};
    plain.first = PhysAddr(from);
    return {plain, r->cost};
}

const Bus::Range *Bus::find_other(PhysAddr address, Width width) const {
    for (const Range &r : ranges_) {
        if (inside(r, address, width))
            return last_ = &r;
    }
    return nullptr;
}

void Bus::append_trace(PhysAddr address, Width width, bool is_write, std::uint32_t value, bool answered) {
    // Stamped before record's caller adds the access cost.
    trace_.push_back({clock_.now(), address, width, is_write, value, answered});
}

void Device::plain_words_changed() {
    if (bus_)
        bus_->plain_words_changed();
}

} // namespace sim
