// One row of the table that scripts/bench.sh prints at the end: each bench
// program prints its own figures in detail, and one summary line per headline
// figure, which the script gathers.
#pragma once

#include <cstdio>
#include <string>

namespace bench {

// "=|figure|value|goal|verdict", on standard output.
inline void summary(const std::string &figure, const std::string &value, const std::string &goal,
                    const std::string &verdict) {
    std::printf("=|%s|%s|%s|%s\n", figure.c_str(), value.c_str(), goal.c_str(), verdict.c_str());
    std::fflush(stdout);
}

} // namespace bench
