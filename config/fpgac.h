// The configuration run: parses the bit file named by argv[1] and clocks its data
// into the FPGA. Gives 0 after a successful configuration, -1 after any failure,
// and prints exactly one result line on standard output.
#pragma once

#include <cstdint>

// The largest configuration data that the run accepts, in bytes.
constexpr std::uint32_t kConfigDataRoom = 0x20000;

int ConfigMain(int argc, char **argv);
