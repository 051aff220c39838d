/*
 * Wires the device models together and puts each register window on the bus. Bytes leaving the
 * serial port go to the FPGA's configuration logic, whose configured state is passed on to the
 * interrupt controller and the motor block.
 */
#include "board.h"

namespace sim {

Board::Board(const BoardOptions &options)
    : options_(options), bus_(clock_), fpga_irq_(irq_lines_, options.fpga_configured),
      motor_block_(clock_, fpga_irq_, options.fpga_configured), ssp_(clock_),
      fpga_(clock_, gpio_, options.fpga_configured, options.fpga_idcode,
            [this](bool configured) { fpga_configured(configured); }) {
    ssp_.set_sink([this](std::uint8_t byte) { fpga_.receive(byte); });
    // The motor window must end by kFpgaIrqBase, 0xff0 bytes further on, or the next attach
    // throws.
    bus_.attach(kMotorBlockBase, MotorBlock::kWindowBytes, motor_block_, options.motor_block_access_ns);
    bus_.attach(kFpgaIrqBase, FpgaInterruptController::kWindowBytes, fpga_irq_, options.fpga_irq_access_ns);
    bus_.attach(kSmcBase, StaticMemoryController::kWindowBytes, smc_, options.smc_access_ns);
    bus_.attach(kGpioBase, Gpio::kWindowBytes, gpio_, options.gpio_access_ns);
    bus_.attach(kSspBase, SerialPort::kWindowBytes, ssp_, options.ssp_access_ns);
    bus_.attach(kSysconBase, SystemController::kWindowBytes, syscon_, options.syscon_access_ns);
}

void Board::fpga_configured(bool configured) {
    fpga_irq_.set_configured(configured);
    motor_block_.set_configured(configured);
}

} // namespace sim
