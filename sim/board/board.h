// The simulated board: clock, bus, interrupt lines and every device model,
// attached at its physical address.
//
// The FPGA's configuration logic decides whether the FPGA's blocks (motor block,
// interrupt controller) answer on the bus; fixtures start configured unless the
// options say otherwise, and a board that boots as on the bench starts
// unconfigured and runs the configuration program through GPIO and the serial port.
#pragma once

#include "bus.h"
#include "clock.h"
#include "fpga_config.h"
#include "fpga_irq.h"
#include "gpio.h"
#include "irq.h"
#include "motor_block.h"
#include "smc.h"
#include "ssp.h"
#include "syscon.h"

namespace sim {

constexpr PhysAddr kMotorBlockBase = 0x20000000;
constexpr PhysAddr kFpgaIrqBase = 0x20000ff0;
constexpr PhysAddr kSmcBase = 0x80080000;
constexpr PhysAddr kGpioBase = 0x80840000;
constexpr PhysAddr kSspBase = 0x808A0000;
constexpr PhysAddr kSysconBase = 0x80930000;

struct BoardOptions {
    bool fpga_configured = true;
    // The board's FPGA, by the ID code that its bit streams write.
    std::uint32_t fpga_idcode = mivo::fpga::kSampleIdcode;
    // Virtual time that one bus access to each device costs: the FPGA sits on the
    // slow static-memory bus, the SoC's blocks on its APB.
    Nanoseconds motor_block_access_ns = 100;
    Nanoseconds fpga_irq_access_ns = 100;
    Nanoseconds smc_access_ns = 50;
    Nanoseconds syscon_access_ns = 50;
    Nanoseconds gpio_access_ns = 50;
    Nanoseconds ssp_access_ns = 50;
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
    StaticMemoryController &smc() { return smc_; }
    SystemController &syscon() { return syscon_; }
    Gpio &gpio() { return gpio_; }
    SerialPort &ssp() { return ssp_; }
    FpgaConfigLogic &fpga() { return fpga_; }
    const BoardOptions &options() const { return options_; }

  private:
    void fpga_configured(bool configured);

    BoardOptions options_;
    Clock clock_;
    Bus bus_;
    IrqLines irq_lines_;
    FpgaInterruptController fpga_irq_;
    MotorBlock motor_block_;
    StaticMemoryController smc_;
    SystemController syscon_;
    Gpio gpio_;
    SerialPort ssp_;
    FpgaConfigLogic fpga_;
};

} // namespace sim
