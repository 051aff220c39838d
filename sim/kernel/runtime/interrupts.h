// The kernel stand-in's interrupt state: handlers, 2.6's accounting of the lines,
// the interrupt points and the injections (interrupts.cpp).
#pragma once

#include "kernel/runtime/kapi_types.h"
#include "kernel/runtime/kernel.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace sim {

struct IrqAction {
    k::irqreturn_t (*handler)(int, void *, k::pt_regs *) = nullptr;
    unsigned long flags = 0;
    std::string name;
    void *dev_id = nullptr;
};

// The interrupt state itself (the CPU's flag and depth, the requested and
// switched-off lines) is kept in k::__sim_io.irq, where the modules' inlined
// masking reads it, and changes only through set(), the one setter that the
// inlined masking calls too (kernel/inline/io.h).
struct Interrupts {
    std::array<IrqAction, IrqLines::kCount> actions{};
    // 2.6's accounting per line: interrupts in the present window of
    // kIrqWindow, and how many of them no handler claimed.
    std::array<unsigned, IrqLines::kCount> count{}, unhandled{};
    // Since when the CPU has done nothing but interrupt handling (a handler
    // entered again and again with no process and no idle time between).
    bool streak = false;
    Nanoseconds streak_start = 0;
    // Where the stack stood when the handler was entered: below it lie the
    // handler's own frames (for the race report).
    std::uintptr_t frame = 0;
    std::uint64_t taken = 0;
    // Kept where the modules' inlined accesses count them.
    std::uint64_t &points = k::__sim_io.points;
    std::multimap<std::uint64_t, std::function<void()>> injections; // by interrupt point

    static const k::__sim_irq_state &state() { return k::__sim_io.irq; }
    static void set(k::__sim_irq_state next) { k::__sim_set_irq_state(&k::__sim_io, next); }

    static bool enabled() { return state().enabled; }
    static int depth() { return state().depth; }
    static bool requested(unsigned irq) { return state().requested >> irq & 1; }
    static void set_enabled(bool on) {
        k::__sim_irq_state next = state();
        next.enabled = on;
        set(next);
    }
    // No nesting: handlers run with the CPU's interrupts off.
    static void enter_handler() {
        k::__sim_irq_state next = state();
        ++next.depth;
        next.enabled = false;
        set(next);
    }
    static void leave_handler() {
        k::__sim_irq_state next = state();
        --next.depth;
        next.enabled = true;
        set(next);
    }
    static void set_requested(unsigned irq, bool on) {
        k::__sim_irq_state next = state();
        next.requested = with_bit(next.requested, irq, on);
        set(next);
    }
    // A line switched off for a storm, or on again by its next request.
    static void set_disabled(unsigned irq, bool on) {
        k::__sim_irq_state next = state();
        next.disabled = with_bit(next.disabled, irq, on);
        set(next);
    }

  private:
    static std::uint64_t with_bit(std::uint64_t bits, unsigned bit, bool on) {
        return on ? bits | std::uint64_t(1) << bit : bits & ~(std::uint64_t(1) << bit);
    }
};

} // namespace sim
