/*
 * Records accesses that a model could not make sense of, counting each one but keeping details
 * only until the list is full.
 */
#include "model.h"

namespace sim {

void DeviceModel::report(PhysAddr offset, Width width, bool is_write, std::uint32_t value, std::string what) {
    ++bad_access_count_;
    if (bad_accesses_.size() < kBadAccessListLimit)
        bad_accesses_.push_back({offset, width, is_write, value, std::move(what)});
}

void DeviceModel::report_width(PhysAddr offset, Width width, Width expected, bool is_write,
                               std::uint32_t value) {
    // Width's numeric value serves as a byte count, so 2 is shown as 16 bits.
    report(offset, width, is_write, value,
           "bad width " + std::to_string(unsigned(width) * 8) + " bits, register takes " +
               std::to_string(unsigned(expected) * 8));
}

} // namespace sim
