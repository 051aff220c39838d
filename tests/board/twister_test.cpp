// The motor models' generator against the standard library's: the noise of a
// seeded run must stay the same bit for bit.
#include "board/twister.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>

namespace {

TEST(Twister, GivesTheStandardSequenceOfEverySeed) {
    // Seeds at the ends of the range and between; a million words cross
    // thousands of twists of the 312-word state.
    for (std::uint64_t seed : {std::uint64_t(0), std::uint64_t(1), std::uint64_t(7), std::uint64_t(5489),
                               std::uint64_t(0x8000000000000000), ~std::uint64_t(0)}) {
        std::mt19937_64 standard(seed);
        sim::Twister ours(seed);
        for (int i = 0; i < 1000000; ++i) {
            std::uint64_t want = standard(), got = ours();
            if (got != want) {
                FAIL() << "seed " << seed << ", word " << i << ": " << got << " instead of " << want;
            }
        }
    }
}

} // namespace
