// An example control program of one's own: jogs axis 0 out by 1000 counts and
// back, and prints where it got to. The program itself sees only the control
// library, so the same function runs
//   - on the host, inside mivo-run's bring-up (this file's default main), and
//   - on the board, built with -DMIVO_ON_BOARD against mivo_control alone,
//     after config and the board's load script.
#include "mivo/axis.hpp"

#include <cstdio>
#include <vector>

#ifndef MIVO_ON_BOARD
#include "runner.h"
#endif

int jog(mivo::SystemCalls &calls) {
    mivo::Axis axis(calls, 0);
    axis.set_bemf_timing(100); // microseconds for the current to die out before back-EMF samples
    axis.set_gains({2048, 0, 16384, 0});
    axis.set_position(0);
    std::vector<std::int32_t> setpoints;
    for (int k = 0; k <= 500; ++k) // 0.5 s out, at 1 kHz
        setpoints.push_back(2 * k);
    for (int k = 500; k >= 0; --k) // and back
        setpoints.push_back(2 * k);
    setpoints.insert(setpoints.end(), 300, 0); // rest at 0
    axis.write_setpoints(setpoints);
    while (!axis.done())
        axis.read_samples(1);
    std::printf("jog: axis 0 at %d counts, servo at %d Hz\n", int(axis.position()), int(axis.frequency()));
    return 0;
}

#ifdef MIVO_ON_BOARD
int main() {
    mivo::PosixSystemCalls calls;
    try {
        return jog(calls);
    } catch (const mivo::AxisError &e) {
        std::fprintf(stderr, "jog: %s\n", e.what());
        return 1;
    }
}
#else
int main(int argc, char **argv) {
    return mivo::runner::main(argc, argv, jog);
}
#endif
