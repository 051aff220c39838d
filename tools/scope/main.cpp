// mivo-scope: on the board the C library's calls on /dev/mivo_motor0..3, the
// engine in a thread of its own; in the host build also --sim.
#include "scope.h"

#include <chrono>
#include <iostream>
#include <thread>

int main(int argc, char **argv) {
    using namespace mivo::scope;
    Options options;
    if (int parsed = parse_options(argc, argv, options, std::cout, std::cerr); parsed != 0)
        return parsed == 1 ? 0 : 2;
#ifdef MIVO_SCOPE_SIM
    if (options.sim.enabled)
        return run_sim(options, std::cout, std::cerr);
#endif
    return serve(options, std::cout, std::cerr, [](Engine &engine) {
        int status = 0;
        std::thread axes([&] {
            mivo::PosixSystemCalls calls;
            try {
                engine.run(calls);
            } catch (const std::exception &e) {
                std::cerr << "mivo-scope: " << e.what() << std::endl;
                status = 1;
                g_stop = true;
            }
        });
        while (!g_stop)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        engine.stop();
        axes.join();
        return status;
    });
}
