/*
 * Sends bytes written to the data register one at a time in simulated time. A write queues the
 * byte, start_next moves the oldest into the shifter and schedules byte_done on the clock, and
 * byte_done delivers it and calls start_next again. At most one clock event is outstanding, and it
 * exists exactly while a byte is shifting.
 */
#include "ssp.h"

namespace sim {

SerialPort::SerialPort(Clock &clock) : clock_(clock) {}

// The scheduled callback holds this, so it must not outlive the port. The clock in turn must
// outlive the port.
SerialPort::~SerialPort() {
    if (shift_event_)
        clock_.cancel(*shift_event_);
}

// A byte in the shifter is dropped without reaching the sink. The sink, the recorded bytes and the
// recording switch are kept.
void SerialPort::reset() {
    if (shift_event_)
        clock_.cancel(*shift_event_);
    shift_event_.reset();
    shifting_.reset();
    fifo_.clear();
    control0_ = 0;
    control1_ = 0;
    prescale_ = 0;
}

// A result of 0 means the port cannot shift, and start_next relies on that. With prescale 2 and
// SCR 0 it is 16e9 / 7372800 = 2170.1, rounded up to 2171 ns.
Nanoseconds SerialPort::byte_time() const {
    if (prescale_ < kPrescaleMin)
        return 0;
    std::uint64_t scr = (control0_ & kControl0ScrMask) >> kControl0ScrShift;
    std::uint64_t numerator = kBitsPerFrame * std::uint64_t(kSecond) * prescale_ * (1 + scr);
    return (numerator + kInputClockHz - 1) / kInputClockHz;
}

std::uint32_t SerialPort::status() const {
    std::uint32_t value = 0;
    if (fifo_.empty())
        value |= kStatusTxEmpty;
    if (fifo_.size() < kFifoDepth)
        value |= kStatusTxNotFull;
    if (shifting_ || !fifo_.empty())
        value |= kStatusBusy;
    return value;
}

bool SerialPort::read(PhysAddr offset, Width width, std::uint32_t &value) {
    value = 0;
    if (!check_width(offset, width, Width::Word, false, 0))
        return true;
    switch (offset) {
    case kControl0:
        value = control0_;
        break;
    case kControl1:
        value = control1_;
        break;
    case kData:
        value = 0; // nothing is ever received
        break;
    case kStatus:
        value = status();
        break;
    case kPrescale:
        value = prescale_;
        break;
    case kInterruptClear:
        report(offset, width, false, 0, "read of the write-only interrupt clear register");
        break;
    default:
        report(offset, width, false, 0, "no register at this offset");
        break;
    }
    return true;
}

bool SerialPort::write(PhysAddr offset, Width width, std::uint32_t value) {
    if (!check_width(offset, width, Width::Word, true, value))
        return true;
    switch (offset) {
    case kControl0:
        if ((value & ~kControl0Bits) || (value & kControl0DataSizeMask) != kControl0DataSize8 ||
            (value & kControl0FormatMask) != 0)
            report(offset, width, true, value, "frame other than 8-bit SPI");
        // No start_next is needed here: no value of this register can hold a byte back.
        control0_ = value & kControl0Bits;
        break;
    case kControl1:
        if (value & ~kControl1Enable)
            report(offset, width, true, value, "control 1 bits the model does not take");
        control1_ = value & kControl1Bits;
        // Bytes queued while the port was disabled start moving now.
        start_next();
        break;
    case kData:
        push(value);
        break;
    case kStatus:
        report(offset, width, true, value, "write to the read-only status register");
        break;
    case kPrescale:
        if ((value & ~kPrescaleMask) || (value & kPrescaleMask) < kPrescaleMin)
            report(offset, width, true, value, "prescale not an even divisor from 2 to 254");
        // Bit 0 is dropped, so 3 is stored as 2, while 1 becomes 0 and stops further bytes from
        // starting.
        prescale_ = value & kPrescaleMask;
        start_next();
        break;
    case kInterruptClear:
        if (value & ~kInterruptClearOverrun)
            report(offset, width, true, value, "interrupt clear bits the model does not take");
        break;
    default:
        report(offset, width, true, value, "no register at this offset");
        break;
    }
    return true;
}

void SerialPort::push(std::uint32_t value) {
    if (value & ~std::uint32_t(0xFF))
        report(kData, Width::Word, true, value, "data wider than the 8-bit frame");
    // The shifting byte has left the FIFO, so an enabled, idle port takes nine bytes in a row
    // before one is dropped.
    if (fifo_.size() >= kFifoDepth) {
        report(kData, Width::Word, true, value, "transmit FIFO full, byte dropped");
        return;
    }
    fifo_.push_back(std::uint8_t(value));
    start_next();
}

// Safe to call after any change, since it does nothing unless a byte can start. The time is fixed
// here, so later register writes affect only the next byte.
void SerialPort::start_next() {
    if (shifting_ || fifo_.empty() || !enabled() || byte_time() == 0)
        return;
    shifting_ = fifo_.front();
    fifo_.pop_front();
    shift_event_ = clock_.schedule_in(byte_time(), [this] { byte_done(); });
}

void SerialPort::byte_done() {
    // The event has fired, so its id is forgotten before reset or the destructor could cancel it.
    // The shifter is also freed before the sink runs: a byte the sink writes may start at once,
    // and the last start_next then finds the shifter taken.
    shift_event_.reset();
    std::uint8_t byte = *shifting_;
    shifting_.reset();
    if (recording_)
        sent_.push_back({clock_.now(), byte});
    if (sink_)
        sink_(byte);
    start_next();
}

} // namespace sim
