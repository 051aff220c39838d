#include "coroutine.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>
#include <vector>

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
#endif

namespace sim {

struct Coroutine::Context {
    ucontext_t self;
    ucontext_t caller;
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
    getcontext(&context_->self);
    context_->self.uc_stack.ss_sp = static_cast<char *>(stack_) + page;
    context_->self.uc_stack.ss_size = stack_size_;
    context_->self.uc_link = nullptr;
    makecontext(&context_->self, &Coroutine::trampoline, 0);
}

Coroutine::~Coroutine() {
    if (running_) {
        std::fprintf(stderr, "sim: a coroutine was destroyed while it ran\n");
        std::abort();
    }
    stack_pool().give(stack_, stack_size_ + sysconf(_SC_PAGESIZE));
}

void Coroutine::trampoline() {
    Coroutine *self = starting;
    finish_switch(nullptr, &self->context_->caller_bottom, &self->context_->caller_size);
    self->body_();
    self->finished_ = true;
    self->running_ = false;
    ++switches_;
    // Leaving for good: ASan may drop this stack's fake frames.
    start_switch(nullptr, self->context_->caller_bottom, self->context_->caller_size);
    setcontext(&self->context_->caller);
    std::abort(); // not reached
}

void Coroutine::resume() {
    if (finished_ || running_)
        throw std::logic_error("resume of a finished or running coroutine");
    running_ = true;
    starting = this;
    ++switches_;
    void *fake = nullptr;
    start_switch(&fake, static_cast<char *>(context_->self.uc_stack.ss_sp), stack_size_);
    swapcontext(&context_->caller, &context_->self);
    finish_switch(fake, nullptr, nullptr);
}

void Coroutine::suspend() {
    running_ = false;
    ++switches_;
    start_switch(&context_->fake_stack, context_->caller_bottom, context_->caller_size);
    swapcontext(&context_->self, &context_->caller);
    finish_switch(context_->fake_stack, &context_->caller_bottom, &context_->caller_size);
    running_ = true;
}

} // namespace sim
