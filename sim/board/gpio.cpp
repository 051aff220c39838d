/*
 * Derives what each line reads from a port's latch, direction mask and external level. Register
 * writes go through set_register and a reset through its own loop; both save the old direction and
 * driven levels for notify, which calls the observers only if what the port drives has changed.
 * External levels take no part in that comparison, so set_external calls no observer.
 */
#include "gpio.h"

namespace sim {

std::uint8_t Gpio::data(GpioPort port) const {
    const Port &p = state(port);
    // With latch 0x0F, direction 0x3C and external 0xC1, the outputs give 0x0C and the inputs
    // 0xC1, so the result is 0xCD.
    return std::uint8_t((p.latch & p.direction) | (p.external & ~p.direction));
}

// External levels and read counts are kept. Ports are reset one at a time, so an observer called
// for port A still finds B and C at their old values.
void Gpio::reset() {
    for (unsigned i = 0; i < kPorts; ++i) {
        Port &p = ports_[i];
        std::uint8_t old_direction = p.direction;
        std::uint8_t old_levels = p.latch & p.direction;
        p.latch = 0;
        p.direction = 0;
        notify(GpioPort(i), old_direction, old_levels);
    }
}

void Gpio::set_external(GpioPort port, std::uint8_t mask, std::uint8_t levels) {
    Port &p = ports_.at(unsigned(port));
    p.external = std::uint8_t((p.external & ~mask) | (levels & mask));
}

bool Gpio::read(PhysAddr offset, Width width, std::uint32_t &value) {
    value = 0;
    if (!check_width(offset, width, Width::Word, false, 0))
        return true;
    switch (offset) {
    case kPortAData:
    case kPortBData:
    case kPortCData: {
        GpioPort port = GpioPort((offset - kPortAData) / 4);
        // Only bus reads count; the data() accessor leaves the counter alone.
        ++ports_[unsigned(port)].data_reads;
        value = data(port);
        break;
    }
    case kPortADirection:
    case kPortBDirection:
    case kPortCDirection:
        value = state(GpioPort((offset - kPortADirection) / 4)).direction;
        break;
    default:
        report(offset, width, false, 0, "port not modelled");
        break;
    }
    return true;
}

bool Gpio::write(PhysAddr offset, Width width, std::uint32_t value) {
    if (!check_width(offset, width, Width::Word, true, value))
        return true;
    switch (offset) {
    case kPortAData:
    case kPortBData:
    case kPortCData:
        set_register(GpioPort((offset - kPortAData) / 4), false, value, offset);
        break;
    case kPortADirection:
    case kPortBDirection:
    case kPortCDirection:
        set_register(GpioPort((offset - kPortADirection) / 4), true, value, offset);
        break;
    default:
        report(offset, width, true, value, "port not modelled");
        break;
    }
    return true;
}

void Gpio::set_register(GpioPort port, bool direction, std::uint32_t value, PhysAddr offset) {
    // The write still goes ahead with the low eight bits: 0x1FF is reported and stores 0xFF.
    if (value & ~kLineMask)
        report(offset, Width::Word, true, value, "bits 8-31 of an eight-line port");
    Port &p = ports_[unsigned(port)];
    std::uint8_t old_direction = p.direction;
    std::uint8_t old_levels = p.latch & p.direction;
    (direction ? p.direction : p.latch) = std::uint8_t(value & kLineMask);
    notify(port, old_direction, old_levels);
}

void Gpio::notify(GpioPort port, std::uint8_t old_direction, std::uint8_t old_levels) {
    const Port &p = state(port);
    std::uint8_t levels = p.latch & p.direction;
    // Latching a 1 on an input line is silent here; making that line an output later is what
    // reports it.
    if (p.direction == old_direction && levels == old_levels)
        return;
    for (const Observer &observer : observers_)
        observer(port, p.direction, levels);
}

} // namespace sim
