// mivo-run: the main job on the simulated board (see runner.h).
#include "runner.h"

int main(int argc, char **argv) {
    return mivo::runner::main(argc, argv);
}
