// Interrupts and masking: the lines that handlers are requested for, 2.6's
// accounting of them, the CPU's interrupt flag, and the interrupt points where
// an interrupt is taken.
#include "kernel/runtime/kernel_state.h"

#include <cstdio>

namespace sim {

namespace {
// 2.6's spurious-interrupt accounting: of every window of 100,000
// interrupts on a line, more than 99,900 answered "not mine" switch it off.
constexpr unsigned kIrqWindow = 100000;
constexpr unsigned kIrqUnhandledLimit = 99900;
// The CPU in interrupt handling for longer than this with no process running
// is a livelock, which the board would not survive.
constexpr Nanoseconds kLivelockLimit = kSecond;

k::irqreturn_t dummy_handler(int, void *, k::pt_regs *) {
    return IRQ_NONE;
}
} // namespace

void KernelState::take_interrupt() {
    std::uint64_t pending = irqs_pending();
    if (!pending)
        return;
    unsigned line = unsigned(__builtin_ctzll(pending));
    IrqAction &action = irq.actions[line];
    if (!irq.streak) {
        irq.streak = true;
        irq.streak_start = clock.now();
    } else if (clock.now() - irq.streak_start > kLivelockLimit) {
        fatal("interrupt livelock on IRQ %u: handler %s of \"%s\" answered \"handled\" while the CPU did "
              "nothing but interrupt handling for %.3f s with no process running",
              line, code_location(reinterpret_cast<const void *>(action.handler), false).function.c_str(),
              action.name.c_str(), double(clock.now() - irq.streak_start) / double(kSecond));
    }
    irq.enter_handler();
    clock.advance(costs.interrupt_entry);
    k::pt_regs regs{};
    irq.frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    k::irqreturn_t answer = action.handler(int(line), action.dev_id, &regs);
    irq.leave_handler();
    ++irq.taken;
    // As 2.6 does: a line is switched off only when nearly every one of a
    // window of interrupts was answered "not mine"; a handler that answers
    // "handled" keeps its line on, whatever the line does.
    irq.unhandled[line] += (answer & IRQ_HANDLED) == 0;
    if (++irq.count[line] < kIrqWindow)
        return;
    if (irq.unhandled[line] > kIrqUnhandledLimit) {
        char text[96];
        std::snprintf(text, sizeof text, "<0>irq %u: nobody cared, disabling it\n", line);
        log_text(text);
        irq.set_disabled(line, true);
    }
    irq.count[line] = irq.unhandled[line] = 0;
}

void KernelState::run_injections() {
    while (!irq.injections.empty() && irq.injections.begin()->first <= irq.points) {
        auto action = std::move(irq.injections.begin()->second);
        irq.injections.erase(irq.injections.begin());
        action();
    }
    if (irq.injections.empty())
        resolve_plain_windows();
}

void Kernel::interrupt_point() {
    s_->interrupt_point();
}

void Kernel::inject_at_point(std::uint64_t n, std::function<void()> action) {
    s_->irq.injections.emplace(s_->irq.points + (n ? n : 1), std::move(action));
    s_->resolve_plain_windows();
}

bool Kernel::irqs_enabled() const {
    return s_->irq.enabled();
}
bool Kernel::in_irq() const {
    return s_->irq.depth() > 0;
}
std::uint64_t Kernel::interrupt_points() const {
    return s_->irq.points;
}
std::uint64_t Kernel::interrupts_taken() const {
    return s_->irq.taken;
}

std::vector<unsigned> Kernel::requested_irqs() const {
    std::vector<unsigned> out;
    for (unsigned i = 0; i < IrqLines::kCount; ++i) {
        if (s_->irq.requested(i))
            out.push_back(i);
    }
    return out;
}

bool Kernel::hold_irq(unsigned line, const std::string &name) {
    if (line >= IrqLines::kCount || s_->irq.requested(line))
        return false;
    s_->irq.actions[line] = {dummy_handler, 0, name, nullptr};
    s_->irq.set_requested(line, true);
    return true;
}

} // namespace sim

namespace k {
extern "C" {

int request_irq(unsigned int irq, irqreturn_t (*handler)(int, void *, struct pt_regs *),
                unsigned long irqflags, const char *devname, void *dev_id) {
    sim::KernelState &s = sim::kstate();
    s.interrupt_point();
    if (irq >= sim::IrqLines::kCount || !handler)
        return -EINVAL;
    if (s.faults.fail_now(sim::KernelFault::RequestIrq))
        return -ENOMEM;
    if (s.irq.requested(irq))
        return -EBUSY;
    s.irq.actions[irq] = {handler, irqflags, devname ? devname : "", dev_id};
    s.irq.set_requested(irq, true);
    s.irq.set_disabled(irq, false);
    s.irq.count[irq] = s.irq.unhandled[irq] = 0;
    return 0;
}

void free_irq(unsigned int irq, void *dev_id) {
    sim::KernelState &s = sim::kstate();
    if (irq >= sim::IrqLines::kCount || !s.irq.requested(irq) || s.irq.actions[irq].dev_id != dev_id) {
        printk("<3>Trying to free free IRQ%u\n", irq);
        return;
    }
    s.irq.actions[irq] = {};
    s.irq.set_requested(irq, false);
    s.interrupt_point();
}

unsigned long __sim_local_irq_save(void) {
    sim::KernelState &s = sim::kstate();
    unsigned long flags = s.irq.enabled();
    s.irq.set_enabled(false);
    return flags;
}

void __sim_local_irq_restore(unsigned long flags) {
    sim::KernelState &s = sim::kstate();
    if (s.irq.depth() == 0)
        s.irq.set_enabled(flags != 0);
    s.interrupt_point();
}

// A kernel with spin lock debugging stops at a lock that spin_lock_init never saw.
void __sim_spin_lock_check(struct __sim_spinlock *lock) {
    if (!lock->__sim_initialised)
        sim::fatal("spin lock at %s used before spin_lock_init",
                   sim::code_location(__builtin_return_address(0)).text().c_str());
}

// What the modules' inlined accesses and masking need (kernel/inline/io.h).
struct __sim_io_fast __sim_io;

void __sim_io_point_work(void) {
    sim::kstate().point_work();
}

void __sim_irq_state_changed(void) {
    sim::kstate().follow_irq_state();
}

} // extern "C"
} // namespace k
