// Bus-level helpers for the board tests: they act as the processor does, through
// the bus at physical addresses.
#pragma once

#include "board/board.h"

#include <cstdint>

namespace board_test {

inline std::uint16_t read16(sim::Board &board, sim::PhysAddr address) {
    return std::uint16_t(board.bus().read(address, sim::Width::Half));
}
inline void write16(sim::Board &board, sim::PhysAddr address, std::uint16_t value) {
    board.bus().write(address, sim::Width::Half, value);
}
inline std::uint32_t read32(sim::Board &board, sim::PhysAddr address) {
    return board.bus().read(address, sim::Width::Word);
}
inline void write32(sim::Board &board, sim::PhysAddr address, std::uint32_t value) {
    board.bus().write(address, sim::Width::Word, value);
}

// Bus accesses that cost no virtual time, for tests that step the clock exactly.
inline sim::BoardOptions timeless_options() {
    sim::BoardOptions options;
    options.motor_block_access_ns = 0;
    options.fpga_irq_access_ns = 0;
    options.smc_access_ns = 0;
    options.syscon_access_ns = 0;
    options.gpio_access_ns = 0;
    options.ssp_access_ns = 0;
    return options;
}

} // namespace board_test
