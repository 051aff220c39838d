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
        std::uint64_t levels = high ? (levels_ | bit) : (levels_ & ~bit);
        if (levels == levels_)
            return;
        levels_ = levels;
        if (listener_)
            listener_(listener_data_);
    }
    bool high(unsigned line) const { return (levels_ >> line) & 1; }
    std::uint64_t levels() const { return levels_; }
    // Called with data after every change of a level (the kernel stand-in's,
    // on the path of most register writes: a plain function).
    using Listener = void (*)(void *data);
    void set_listener(Listener listener, void *data) {
        listener_ = listener;
        listener_data_ = data;
    }

  private:
    std::uint64_t levels_ = 0;
    Listener listener_ = nullptr;
    void *listener_data_ = nullptr;
};

} // namespace sim
