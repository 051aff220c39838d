// The SoC's synchronous serial port, as a transmitter.
//
// Modelled: control 0 (0x00; bits 8-15 the serial clock rate factor SCR), control 1
// (0x04; bit 4 enables the port), data (0x08), status (0x0C), clock prescale (0x10;
// CPSDVSR, an even divisor from 2 to 254) and interrupt clear (0x14, write-only).
// A byte written to data enters an 8-deep transmit FIFO. While the port is
// enabled, the FIFO hands its first byte to the shift register as soon as the
// shifter is free (at once when it is idle), and the shifter sends it in 8 bit
// times at 7.3728 MHz / (CPSDVSR x (1 + SCR)); the byte time is rounded up to a
// whole nanosecond and taken from the settings when the byte starts. When its
// last bit is out the byte goes to the sink (the FPGA's configuration logic) and
// is recorded with the time, and the next byte starts in the same instant, so a
// writer that keeps the FIFO from running dry keeps the line busy.
// Status: bit 0 transmit FIFO empty (the FIFO only: a byte in the shifter does
// not count); bit 1 transmit FIFO not full; bit 4 busy, while a byte shifts or
// the FIFO holds one. The port never receives: bits 2 and 3 (receive FIFO) read 0
// and a read of data gives 0.
// Not modelled: frame formats other than 8-bit SPI (other data sizes and formats
// in control 0 are reported and still send 8 bits), loop-back, slave mode and the
// port's interrupts (setting their bits in control 1 is reported), the receive
// side of the wire.
// Settled here: everything powers on at 0, so no byte moves before the prescale is
// set; a prescale below 2 is reported and holds the bytes back until a valid one
// is written; its bit 0 is dropped (reads 0) and reported. Clearing the enable bit
// lets the shifting byte finish and holds the rest. A byte written to a full FIFO
// is dropped and reported. Only 32-bit accesses are taken; others are reported,
// read 0 and write nothing.
#pragma once

#include "clock.h"
#include "model.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

namespace sim {

struct SentByte {
    Nanoseconds time; // when its last bit went out
    std::uint8_t byte;
};

class SerialPort : public DeviceModel {
  public:
    static constexpr std::uint32_t kWindowBytes = 24;
    static constexpr PhysAddr kControl0 = 0x00;
    static constexpr PhysAddr kControl1 = 0x04;
    static constexpr PhysAddr kData = 0x08;
    static constexpr PhysAddr kStatus = 0x0C;
    static constexpr PhysAddr kPrescale = 0x10;
    static constexpr PhysAddr kInterruptClear = 0x14;

    static constexpr std::uint64_t kInputClockHz = 7372800;
    static constexpr unsigned kBitsPerFrame = 8;
    static constexpr std::size_t kFifoDepth = 8;

    static constexpr std::uint32_t kControl0DataSizeMask = 0x000F; // frame bits - 1
    static constexpr std::uint32_t kControl0DataSize8 = 0x0007;
    static constexpr std::uint32_t kControl0FormatMask = 0x0030; // 0: SPI
    static constexpr std::uint32_t kControl0ClockMask = 0x00C0;  // polarity, phase: no effect here
    static constexpr unsigned kControl0ScrShift = 8;
    static constexpr std::uint32_t kControl0ScrMask = 0xFF00;
    static constexpr std::uint32_t kControl0Bits = 0xFFFF;

    static constexpr std::uint32_t kControl1Enable = 0x0010;
    static constexpr std::uint32_t kControl1Unmodelled = 0x006F; // interrupts, loop-back, slave
    static constexpr std::uint32_t kControl1Bits = kControl1Enable | kControl1Unmodelled;

    static constexpr std::uint32_t kStatusTxEmpty = 0x0001;
    static constexpr std::uint32_t kStatusTxNotFull = 0x0002;
    static constexpr std::uint32_t kStatusBusy = 0x0010;

    static constexpr std::uint32_t kPrescaleMask = 0x00FE;
    static constexpr std::uint32_t kPrescaleMin = 2;

    static constexpr std::uint32_t kInterruptClearOverrun = 0x0001;

    using Sink = std::function<void(std::uint8_t)>;

    explicit SerialPort(Clock &clock);
    ~SerialPort() override;
    SerialPort(const SerialPort &) = delete;
    SerialPort &operator=(const SerialPort &) = delete;

    std::string name() const override { return "synchronous serial port"; }
    bool read(PhysAddr offset, Width width, std::uint32_t &value) override;
    bool write(PhysAddr offset, Width width, std::uint32_t value) override;

    void set_sink(Sink sink) { sink_ = std::move(sink); }

    std::uint32_t status() const;
    bool enabled() const { return (control1_ & kControl1Enable) != 0; }
    // Time one byte takes with the current settings (0 while the prescale is invalid).
    Nanoseconds byte_time() const;
    // Bytes written and not yet out, the shifting one included.
    std::size_t pending() const { return fifo_.size() + (shifting_ ? 1 : 0); }

    // Every byte sent while recording is on (the default).
    const std::vector<SentByte> &sent() const { return sent_; }
    void set_recording(bool on) { recording_ = on; }

    void reset();

  private:
    void push(std::uint32_t value);
    void start_next();
    void byte_done();

    Clock &clock_;
    Sink sink_;
    std::uint32_t control0_ = 0;
    std::uint32_t control1_ = 0;
    std::uint32_t prescale_ = 0;
    std::deque<std::uint8_t> fifo_;        // waiting for the shifter
    std::optional<std::uint8_t> shifting_; // in the shift register until shift_event_
    std::optional<Clock::EventId> shift_event_;
    std::vector<SentByte> sent_;
    bool recording_ = true;
};

} // namespace sim
