// Interrupt request lines from the board's devices to the processor's interrupt
// controller. Lines are level-sensitive: a device holds its line high while it
// wants service. The kernel stand-in samples the lines at its interrupt points.
#pragma once

#include <cstdint>
#include <functional>

namespace sim {

class IrqLines {
  public:
    static constexpr unsigned kCount = 64; // the EP93xx's two vectored controllers

    void set(unsigned line, bool high) {
        std::uint64_t bit = std::uint64_t(1) << line;
        std::uint64_t levels = high ? (levels_ | bit) : (levels_ & ~bit);
        if (levels == levels_)
            return;
        levels_ = levels;
        if (listener_)
            listener_();
    }
    bool high(unsigned line) const { return (levels_ >> line) & 1; }
    std::uint64_t levels() const { return levels_; }
    // Called after every change of a level (the kernel stand-in's).
    void set_listener(std::function<void()> listener) { listener_ = std::move(listener); }

  private:
    std::uint64_t levels_ = 0;
    std::function<void()> listener_;
};

} // namespace sim
