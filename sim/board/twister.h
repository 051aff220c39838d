// The standard's 64-bit Mersenne twister (std::mt19937_64: the same seeding,
// the same sequence, bit for bit), its state twisted and its outputs tempered
// 312 at a time, two words side by side: the motor models' noise draws a word
// for every five converter samples.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

namespace sim {

class Twister {
  public:
    explicit Twister(std::uint64_t seed);
    std::uint64_t operator()() {
        if (next_ == kWords)
            refill();
        return out_[next_++];
    }

  private:
    static constexpr unsigned kWords = 312, kShift = 156;
    static constexpr std::uint64_t kTwist = 0xB5026F5AA96619E9ULL;
    static constexpr std::uint64_t kUpper = ~std::uint64_t(0) << 31, kLower = ~kUpper;
    void refill();

    std::array<std::uint64_t, kWords> state_;
    std::array<std::uint64_t, kWords> out_; // the tempered words of the state
    unsigned next_ = kWords;
};

} // namespace sim
