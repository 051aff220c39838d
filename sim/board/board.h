// The simulated board: clock, bus, interrupt lines and every device model,
// attached at its physical address.
#pragma once

#include "bus.h"
#include "clock.h"
#include "fpga_irq.h"
#include "irq.h"
#include "motor_block.h"

namespace sim {

constexpr PhysAddr kMotorBlockBase = 0x20000000;
constexpr PhysAddr kFpgaIrqBase = 0x20000ff0;

struct BoardOptions {
    // Fixtures start with a configured FPGA; a board that boots as on the bench
    // sets this false and runs the configuration program.
    bool fpga_configured = true;
    // Virtual time that one bus access to each device costs.
    Nanoseconds motor_block_access_ns = 100; // FPGA on the static-memory bus
    Nanoseconds fpga_irq_access_ns = 100;
};

class Board {
  public:
    explicit Board(const BoardOptions &options = {});
    Board(const Board &) = delete;
    Board &operator=(const Board &) = delete;

    Clock &clock() { return clock_; }
    Bus &bus() { return bus_; }
    IrqLines &irq_lines() { return irq_lines_; }
    FpgaInterruptController &fpga_irq() { return fpga_irq_; }
    MotorBlock &motor_block() { return motor_block_; }
    const BoardOptions &options() const { return options_; }

  private:
    BoardOptions options_;
    Clock clock_;
    Bus bus_;
    IrqLines irq_lines_;
    FpgaInterruptController fpga_irq_;
    MotorBlock motor_block_;
};

} // namespace sim
