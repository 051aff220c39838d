// The configuration run: parses the bit file named by argv[1] and clocks its data
// into the FPGA. Gives 0 after a successful configuration, -1 after any failure,
// and prints exactly one result line on standard output.
#pragma once

int ConfigMain(int argc, char **argv);
