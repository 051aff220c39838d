// mivo-soak: the four-axis soak for as long as asked, with its figures.
//   mivo-soak [--hours H] [--seed N] [--quiet]
// Exit status 0 when nothing broke, 1 otherwise (the faults are printed); 2 for
// bad arguments.
#include "harness.h"
#include "soak.h"

#include "text.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

namespace {

// Turns the command line into soak options, runs one soak and prints its figures, followed by a
// line for each fault. main takes the arguments from left to right and returns at the first bad
// one, so no soak starts on a command line that was only partly understood. Progress and refusals
// go to standard error, which leaves standard output to the figures, the faults and the help text.
constexpr char kUsage[] = "usage: mivo-soak [--hours H] [--seed N] [--quiet]\n"
                          "  --hours H  hours of board time to run, above 0 (default 1)\n"
                          "  --seed N   seed of the run, a whole number (decimal or 0x hex) (default 1)\n"
                          "  --quiet    no progress on standard error\n";

std::optional<double> parse_hours(const char *text) {
    char *end = nullptr;
    double value = std::strtod(text, &end);
    // strtod also reads hex, inf and nan. The range is written as a negated test because a
    // comparison with nan is false, so nan is refused too. "1e6" passes; "0", "2h" and an empty
    // argument do not.
    if (end == text || *end != '\0' || !(value > 0 && value <= 1e6))
        return std::nullopt;
    return value;
}

} // namespace

int main(int argc, char **argv) {
    mivo::rel::SoakOptions options;
    options.progress = &std::cerr;
    for (int i = 1; i < argc; ++i) {
        // An option that needs a value but comes last fails the i + 1 test and drops to the final
        // branch, as an unknown argument.
        if (!std::strcmp(argv[i], "--hours") && i + 1 < argc) {
            std::optional<double> hours = parse_hours(argv[++i]);
            if (!hours) {
                std::cerr << "mivo-soak: --hours: '" << argv[i] << "' is not a number of hours above 0\n";
                return 2;
            }
            options.hours = *hours;
        } else if (!std::strcmp(argv[i], "--seed") && i + 1 < argc) {
            std::optional<std::uint64_t> seed = mivo::parse_seed(argv[++i]);
            if (!seed) {
                std::cerr << "mivo-soak: --seed: '" << argv[i] << "' is not " << mivo::kSeedRange << "\n";
                return 2;
            }
            options.seed = *seed;
        } else if (!std::strcmp(argv[i], "--quiet")) {
            options.progress = nullptr;
        } else if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            std::cout << kUsage;
            return 0;
        } else {
            std::cerr << "mivo-soak: unknown argument '" << argv[i] << "'\n" << kUsage;
            return 2;
        }
    }
    mivo::rel::SoakResult r = mivo::rel::run_soak(options);
    mivo::rel::print_figures("soak (seed " + std::to_string(options.seed) + ")", r.figures());
    for (const std::string &b : r.broken)
        std::cout << "fault: " << b << "\n";
    // A leak fails the run even where broken holds no fault.
    return r.broken.empty() && r.leaks == 0 ? 0 : 1;
}
