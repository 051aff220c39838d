// Interrupt request lines from the board's devices to the processor's interrupt
// controller. Lines are level-sensitive: a device holds its line high while it
// wants service. The kernel stand-in samples the lines at its interrupt points.
#pragma once

#include <cstdint>

namespace sim {

class IrqLines {
  public:
    static constexpr unsigned kCount = 64; // the EP93xx's two vectored controllers

    void set(unsigned line, bool high) {
        std::uint64_t bit = std::uint64_t(1) << line;
        levels_ = high ? (levels_ | bit) : (levels_ & ~bit);
    }
    bool high(unsigned line) const { return (levels_ >> line) & 1; }
    std::uint64_t levels() const { return levels_; }

  private:
    std::uint64_t levels_ = 0;
};

} // namespace sim
