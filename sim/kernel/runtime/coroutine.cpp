#include "coroutine.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#if !defined(__arm__)
#include <ucontext.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
#define MIVO_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MIVO_ASAN 1
#endif
#endif

#ifdef MIVO_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>
#endif

namespace sim {

namespace {

#if defined(__arm__)
// ARM has a switch of its own: the board's C library (musl) has no ucontext,
// and glibc's costs a signal-mask system call each way. A switch saves the
// registers that a call must preserve (r4-r11 and the return address; soft
// float, so no floating-point registers) on the stack it leaves, stores that
// stack pointer and loads the other's.
#if !defined(__SOFTFP__)
#error "the coroutine switch saves no floating-point registers: build with -mfloat-abi=soft"
#endif
extern "C" void sim_switch_stack(void **save_sp, void *load_sp);
asm(R"(
    .text
    .arm
    .align 2
    .global sim_switch_stack
    .hidden sim_switch_stack
    .type sim_switch_stack, %function
sim_switch_stack:
    stmfd sp!, {r4-r11, lr}
    str sp, [r0]
    mov sp, r1
    ldmfd sp!, {r4-r11, lr}
    bx lr
    .size sim_switch_stack, .-sim_switch_stack
)");

struct MachineContext {
    void *sp = nullptr;
};

// A new stack holds the frame that the switch pops: r4-r11 and, as the
// return address, the entry; the stack pointer after the pop is 8-byte
// aligned, as the ABI wants at a call.
void prepare(MachineContext &context, void *stack, std::size_t size, void (*entry)()) {
    constexpr std::size_t kFrameWords = 9; // r4-r11, lr
    auto top = (reinterpret_cast<std::uintptr_t>(stack) + size) & ~std::uintptr_t(7);
    auto *frame = reinterpret_cast<std::uintptr_t *>(top - 8) - kFrameWords;
    for (std::size_t i = 0; i + 1 < kFrameWords; ++i)
        frame[i] = 0;
    frame[kFrameWords - 1] = reinterpret_cast<std::uintptr_t>(entry);
    context.sp = frame;
}

void switch_to(MachineContext &from, MachineContext &to) {
    sim_switch_stack(&from.sp, to.sp);
}
#else
struct MachineContext {
    ucontext_t context;
};

void prepare(MachineContext &context, void *stack, std::size_t size, void (*entry)()) {
    getcontext(&context.context);
    context.context.uc_stack.ss_sp = stack;
    context.context.uc_stack.ss_size = size;
    context.context.uc_link = nullptr;
    makecontext(&context.context, entry, 0);
}

void switch_to(MachineContext &from, MachineContext &to) {
    swapcontext(&from.context, &to.context);
}
#endif

} // namespace

struct Coroutine::Context {
    MachineContext self;
    MachineContext caller;
    void *stack_bottom = nullptr;        // of this coroutine, above the guard page
    void *fake_stack = nullptr;          // ASan's bookkeeping of the side being left
    const void *caller_bottom = nullptr; // the scheduler's stack, for switching back
    std::size_t caller_size = 0;
};

namespace {
Coroutine *starting = nullptr; // one context at a time, so a plain global will do

// Stacks of finished coroutines, kept for the next ones: a sweep starts
// thousands of processes, and a fresh mapping for each wears out a 32-bit
// address space whose allocator does not hand freed ranges back soon (qemu-arm's).
struct StackPool {
    static constexpr std::size_t kKept = 32;
    std::vector<std::pair<void *, std::size_t>> free; // base and length, guard page included
    ~StackPool() {
        for (auto [base, length] : free)
            munmap(base, length);
    }
    void *take(std::size_t length) {
        for (std::size_t i = 0; i < free.size(); ++i) {
            if (free[i].second == length) {
                void *base = free[i].first;
                free.erase(free.begin() + std::ptrdiff_t(i));
#ifdef MIVO_ASAN
                // Frames that never returned (the last switch away) may have
                // left their poison behind.
                std::size_t guard = std::size_t(sysconf(_SC_PAGESIZE));
                __asan_unpoison_memory_region(static_cast<char *>(base) + guard, length - guard);
#endif
                return base;
            }
        }
        void *base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED)
            throw std::runtime_error("cannot map a coroutine stack");
        mprotect(base, std::size_t(sysconf(_SC_PAGESIZE)), PROT_NONE); // an overflow faults
        return base;
    }
    void give(void *base, std::size_t length) {
        if (free.size() < kKept)
            free.emplace_back(base, length);
        else
            munmap(base, length);
    }
};
StackPool &stack_pool() {
    static StackPool pool;
    return pool;
}

// Stacks of abandoned coroutines: mapped until the program ends, each a root
// of the leak check, since the frames left on them still own what they
// allocated.
void keep_abandoned_stack(void *bottom, std::size_t size) {
    static std::vector<std::pair<void *, std::size_t>> kept;
    kept.emplace_back(bottom, size);
#ifdef MIVO_ASAN
    __lsan_register_root_region(bottom, size);
#endif
}

void start_switch(void **fake_stack, const void *bottom, std::size_t size) {
#ifdef MIVO_ASAN
    __sanitizer_start_switch_fiber(fake_stack, bottom, size);
#else
    (void)fake_stack, (void)bottom, (void)size;
#endif
}

void finish_switch(void *fake_stack, const void **bottom_old, std::size_t *size_old) {
#ifdef MIVO_ASAN
    __sanitizer_finish_switch_fiber(fake_stack, bottom_old, size_old);
#else
    (void)fake_stack, (void)bottom_old, (void)size_old;
#endif
}
} // namespace

Coroutine::Coroutine(std::function<void()> body, std::size_t stack_size)
    : body_(std::move(body)), context_(std::make_unique<Context>()), stack_size_(stack_size) {
    long page = sysconf(_SC_PAGESIZE);
    // One inaccessible page below the stack turns an overflow into a fault.
    stack_ = stack_pool().take(stack_size_ + page);
    context_->stack_bottom = static_cast<char *>(stack_) + page;
    prepare(context_->self, context_->stack_bottom, stack_size_, &Coroutine::trampoline);
}

Coroutine::~Coroutine() {
    if (running_) {
        std::fprintf(stderr, "sim: a coroutine was destroyed while it ran\n");
        std::abort();
    }
    if (abandoned_)
        keep_abandoned_stack(context_->stack_bottom, stack_size_);
    else
        stack_pool().give(stack_, stack_size_ + sysconf(_SC_PAGESIZE));
}

void Coroutine::trampoline() {
    Coroutine *self = starting;
    finish_switch(nullptr, &self->context_->caller_bottom, &self->context_->caller_size);
    self->body_();
    self->leave();
}

void Coroutine::abandon() {
    abandoned_ = true;
    leave();
}

void Coroutine::leave() {
    finished_ = true;
    running_ = false;
    ++switches_;
    // Leaving for good: ASan may drop this stack's fake frames.
    start_switch(nullptr, context_->caller_bottom, context_->caller_size);
    MachineContext left;
    switch_to(left, context_->caller);
    std::abort(); // not reached
}

void Coroutine::resume() {
    if (finished_ || running_)
        throw std::logic_error("resume of a finished or running coroutine");
    running_ = true;
    starting = this;
    ++switches_;
    void *fake = nullptr;
    start_switch(&fake, context_->stack_bottom, stack_size_);
    switch_to(context_->caller, context_->self);
    finish_switch(fake, nullptr, nullptr);
}

void Coroutine::suspend() {
    running_ = false;
    ++switches_;
    start_switch(&context_->fake_stack, context_->caller_bottom, context_->caller_size);
    switch_to(context_->self, context_->caller);
    finish_switch(context_->fake_stack, &context_->caller_bottom, &context_->caller_size);
    running_ = true;
}

} // namespace sim
