// config on the host: configures a freshly made simulated board, whose FPGA
// starts unconfigured, and exits with the run's status.

#include "fpgac.h"
#include "regaccess_host.h"

#include "board/board.h"

int main(int argc, char **argv) {
    sim::BoardOptions options;
    options.fpga_configured = false;
    sim::Board board(options);
    regaccess::host::Session session(board.bus());
    return ConfigMain(argc, argv);
}
