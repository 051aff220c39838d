// mivo-soak: the four-axis soak for as long as asked, with its figures.
//   mivo-soak [--hours H] [--seed N] [--quiet]
// Exit status 0 when nothing broke, 1 otherwise (the faults are printed).
#include "harness.h"
#include "soak.h"

#include <cstdlib>
#include <cstring>
#include <iostream>

int main(int argc, char **argv) {
    mivo::rel::SoakOptions options;
    options.progress = &std::cerr;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--hours") && i + 1 < argc) {
            options.hours = std::atof(argv[++i]);
        } else if (!std::strcmp(argv[i], "--seed") && i + 1 < argc) {
            options.seed = std::strtoull(argv[++i], nullptr, 0);
        } else if (!std::strcmp(argv[i], "--quiet")) {
            options.progress = nullptr;
        } else {
            std::cerr << "usage: mivo-soak [--hours H] [--seed N] [--quiet]\n";
            return 2;
        }
    }
    if (options.hours <= 0) {
        std::cerr << "mivo-soak: --hours must be above 0\n";
        return 2;
    }
    mivo::rel::SoakResult r = mivo::rel::run_soak(options);
    mivo::rel::print_figures("soak (seed " + std::to_string(options.seed) + ")", r.figures());
    for (const std::string &b : r.broken)
        std::cout << "fault: " << b << "\n";
    return r.broken.empty() && r.leaks == 0 ? 0 : 1;
}
