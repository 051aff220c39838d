// The SoC's general-purpose I/O block, one model for the whole block.
//
// Modelled: ports A, B and C, eight lines each, with a data register (A 0x00,
// B 0x04, C 0x08) and a data direction register (A 0x10, B 0x14, C 0x18). A
// direction bit of 1 makes the line an output. Writing data sets the output latch
// of every line; reading data gives the latch for outputs and the external level
// for inputs. External levels are set per port by other models (the FPGA's
// configuration lines) and tests; observers hear of every change of a port's
// driven outputs (which lines drive, and at what level).
// Not modelled: the other ports of the 204-byte window, interrupts on port lines,
// debounce; their offsets read 0 and are reported.
// Settled here: power-on direction 0 (all inputs) and latch 0; undriven external
// levels read 0. Bits 8-31 of a data or direction write are reported and dropped.
// Only 32-bit accesses are taken; others are reported, read 0 and write nothing.
// Reads of each data register are counted, so that a test can tell a program kept
// polling a line.
#pragma once

#include "model.h"

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace sim {

enum class GpioPort : unsigned { A = 0, B = 1, C = 2 };

class Gpio : public DeviceModel {
  public:
    static constexpr std::uint32_t kWindowBytes = 204;
    static constexpr unsigned kPorts = 3;
    static constexpr PhysAddr kPortAData = 0x00;
    static constexpr PhysAddr kPortBData = 0x04;
    static constexpr PhysAddr kPortCData = 0x08;
    static constexpr PhysAddr kPortADirection = 0x10;
    static constexpr PhysAddr kPortBDirection = 0x14;
    static constexpr PhysAddr kPortCDirection = 0x18;
    static constexpr std::uint32_t kLineMask = 0xFF;

    // outputs: the lines that are outputs; levels: their latched levels (0 on inputs).
    using Observer = std::function<void(GpioPort port, std::uint8_t outputs, std::uint8_t levels)>;

    Gpio() = default;

    std::string name() const override { return "GPIO block"; }
    bool read(PhysAddr offset, Width width, std::uint32_t &value) override;
    bool write(PhysAddr offset, Width width, std::uint32_t value) override;

    // Sets the external level of the lines in mask to the bits of levels.
    void set_external(GpioPort port, std::uint8_t mask, std::uint8_t levels);
    void add_observer(Observer observer) { observers_.push_back(std::move(observer)); }

    std::uint8_t external(GpioPort port) const { return state(port).external; }
    std::uint8_t latch(GpioPort port) const { return state(port).latch; }
    std::uint8_t direction(GpioPort port) const { return state(port).direction; }
    // Levels of the lines that are outputs, 0 on inputs.
    std::uint8_t output_levels(GpioPort port) const { return state(port).latch & state(port).direction; }
    // What a read of the data register gives.
    std::uint8_t data(GpioPort port) const;
    std::uint64_t data_reads(GpioPort port) const { return state(port).data_reads; }

    void reset();

  private:
    struct Port {
        std::uint8_t latch = 0;
        std::uint8_t direction = 0;
        std::uint8_t external = 0;
        std::uint64_t data_reads = 0;
    };
    const Port &state(GpioPort port) const { return ports_.at(unsigned(port)); }
    void set_register(GpioPort port, bool direction, std::uint32_t value, PhysAddr offset);
    void notify(GpioPort port, std::uint8_t old_direction, std::uint8_t old_levels);

    std::array<Port, kPorts> ports_{};
    std::vector<Observer> observers_;
};

} // namespace sim
