// A stackful coroutine: the carrier of one simulated process.
//
// Only one context runs at a time, so switches are plain hand-overs between the
// scheduler (the host thread's own stack) and a coroutine. The switch is the C
// library's ucontext (a switch of our own on ARM, where the board's C library
// has none), annotated for AddressSanitizer's fiber support so that its stack
// bookkeeping stays right across switches.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace sim {

class Coroutine {
  public:
    explicit Coroutine(std::function<void()> body, std::size_t stack_size = 512 * 1024);
    ~Coroutine();
    Coroutine(const Coroutine &) = delete;
    Coroutine &operator=(const Coroutine &) = delete;

    // From the scheduler: runs the coroutine until it suspends or finishes.
    void resume();
    // From inside the coroutine: hands the CPU back to the scheduler.
    void suspend();
    // From inside the coroutine: leaves it for good, its frames not unwound
    // (as a killed process's code runs no further). Its stack stays mapped
    // for the rest of the run, a root of the leak check, so what the dead
    // frames own is still reachable rather than lost.
    [[noreturn]] void abandon();
    bool finished() const { return finished_; }
    static std::uint64_t switches() { return switches_; }

  private:
    struct Context;
    static void trampoline();
    [[noreturn]] void leave(); // the switch back for good, finished

    std::function<void()> body_;
    std::unique_ptr<Context> context_;
    void *stack_ = nullptr;
    std::size_t stack_size_;
    bool finished_ = false;
    bool running_ = false;
    bool abandoned_ = false;
    static inline std::uint64_t switches_ = 0;
};

} // namespace sim
