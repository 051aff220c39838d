#include "twister.h"

namespace sim {

namespace {

// Two words side by side (an SSE2 register where there is one), in locals
// only: no function takes or gives one, whatever the target's vector ABI.
using Pair = std::uint64_t __attribute__((vector_size(2 * sizeof(std::uint64_t))));

} // namespace

Twister::Twister(std::uint64_t seed) {
    state_[0] = seed;
    for (unsigned i = 1; i < kWords; ++i)
        state_[i] = 6364136223846793005ULL * (state_[i - 1] ^ (state_[i - 1] >> 62)) + i;
}

void Twister::refill() {
    std::uint64_t *x = state_.data();
    // Word k from its own upper bit, the next word's lower bits and the word
    // kShift on, which the first half reads before and the second half after
    // its twist; the last word pairs with the new first.
    auto twist_two = [x](unsigned k, const std::uint64_t *far) {
        Pair here, next, ahead;
        std::memcpy(&here, x + k, sizeof here);
        std::memcpy(&next, x + k + 1, sizeof next);
        std::memcpy(&ahead, far, sizeof ahead);
        Pair y = (here & kUpper) | (next & kLower);
        Pair twisted = ahead ^ (y >> 1) ^ (-(y & 1) & kTwist);
        std::memcpy(x + k, &twisted, sizeof twisted);
    };
    unsigned k = 0;
    for (; k < kWords - kShift; k += 2)
        twist_two(k, x + k + kShift);
    for (; k < kWords - 2; k += 2)
        twist_two(k, x + k + kShift - kWords);
    for (; k < kWords; ++k) {
        std::uint64_t y = (x[k] & kUpper) | (x[(k + 1) % kWords] & kLower);
        x[k] = x[k + kShift - kWords] ^ (y >> 1) ^ ((y & 1) ? kTwist : 0);
    }
    for (k = 0; k < kWords; k += 2) {
        Pair z;
        std::memcpy(&z, x + k, sizeof z);
        z ^= (z >> 29) & 0x5555555555555555ULL;
        z ^= (z << 17) & 0x71D67FFFEDA60000ULL;
        z ^= (z << 37) & 0xFFF7EEE000000000ULL;
        z ^= z >> 43;
        std::memcpy(out_.data() + k, &z, sizeof z);
    }
    next_ = 0;
}

} // namespace sim
