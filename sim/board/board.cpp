#include "board.h"

namespace sim {

Board::Board(const BoardOptions &options)
    : options_(options), bus_(clock_), fpga_irq_(irq_lines_, options.fpga_configured),
      motor_block_(clock_, fpga_irq_, options.fpga_configured) {
    bus_.attach(kMotorBlockBase, MotorBlock::kWindowBytes, motor_block_, options.motor_block_access_ns);
    bus_.attach(kFpgaIrqBase, FpgaInterruptController::kWindowBytes, fpga_irq_, options.fpga_irq_access_ns);
}

} // namespace sim
