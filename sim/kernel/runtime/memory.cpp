// Memory: kmalloc's blocks with their accounting, the kernel's copies, and
// the copies between kernel and user memory (the pages: user_memory.cpp).
#include "kernel/runtime/kernel_state.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace sim {

std::size_t Kernel::kmalloc_bytes() const {
    return s_->memory.bytes;
}
std::size_t Kernel::kmalloc_blocks() const {
    return s_->memory.blocks.size();
}
std::uint64_t Kernel::kmalloc_calls() const {
    return s_->faults.of(KernelFault::Kmalloc).calls;
}

} // namespace sim

namespace k {
extern "C" {

void *kmalloc(size_t size, gfp_t flags) {
    sim::KernelState &s = sim::kstate();
    if ((flags & GFP_KERNEL) == GFP_KERNEL)
        s.might_sleep("kmalloc(GFP_KERNEL)");
    s.interrupt_point();
    if (s.faults.fail_now(sim::KernelFault::Kmalloc))
        return nullptr;
    void *block = std::malloc(size ? size : 1);
    if (!block)
        return nullptr;
    std::memset(block, 0xa5, size); // kmalloc does not clear: make stale bytes visible
    s.memory.blocks[block] = size;
    s.memory.bytes += size;
    return block;
}

void kfree(const void *block) {
    if (!block)
        return;
    sim::KernelState &s = sim::kstate();
    auto it = s.memory.blocks.find(block);
    if (it == s.memory.blocks.end())
        sim::fatal("kfree(%p) of a block that kmalloc did not give, or freed twice", block);
    s.memory.bytes -= it->second;
    s.memory.blocks.erase(it);
    std::free(const_cast<void *>(block));
    s.interrupt_point();
}

// The instrumented build copies word by word, as the board's memcpy does, with
// an interrupt point and a noted access at each word; otherwise a copy is one
// interrupt point.
static void copy_words(char *to, const char *from, int fill, size_t n, const void *code, bool backwards) {
    sim::KernelState &s = sim::kstate();
    if (n == 0)
        s.interrupt_point();
    for (size_t done = 0; done < n;) {
        size_t piece = std::min<size_t>(4, n - done);
        size_t at = backwards ? n - done - piece : done;
        s.recorder.at_access = done > 0; // the first word's point is the copy's own
        s.interrupt_point();
        s.recorder.at_access = false;
        if (from)
            s.note_access(from + at, piece, false, code);
        s.note_access(to + at, piece, true, code);
        if (from)
            std::memmove(to + at, from + at, piece);
        else
            std::memset(to + at, fill, piece);
        done += piece;
    }
}

void *sim_kernel_memcpy(void *to, const void *from, size_t n) {
    if (sim::Kernel::instrumented_modules()) {
        copy_words(static_cast<char *>(to), static_cast<const char *>(from), 0, n,
                   __builtin_return_address(0), false);
        return to;
    }
    sim::kstate().interrupt_point();
    return std::memcpy(to, from, n);
}

void *sim_kernel_memset(void *s, int c, size_t n) {
    if (sim::Kernel::instrumented_modules()) {
        copy_words(static_cast<char *>(s), nullptr, c, n, __builtin_return_address(0), false);
        return s;
    }
    sim::kstate().interrupt_point();
    return std::memset(s, c, n);
}

void *sim_kernel_memmove(void *to, const void *from, size_t n) {
    if (sim::Kernel::instrumented_modules()) {
        copy_words(static_cast<char *>(to), static_cast<const char *>(from), 0, n,
                   __builtin_return_address(0), to > from);
        return to;
    }
    sim::kstate().interrupt_point();
    return std::memmove(to, from, n);
}

int sim_kernel_memcmp(const void *a, const void *b, size_t n) {
    return std::memcmp(a, b, n);
}
size_t sim_kernel_strlen(const char *s) {
    return std::strlen(s);
}

// --- user copies ------------------------------------------------------------------------

int __sim_access_ok(int type, const void *addr, unsigned long size) {
    (void)type;
    auto a = std::uint64_t(reinterpret_cast<std::uintptr_t>(addr));
    return a + size >= a && a + size <= TASK_SIZE;
}

// What may sleep on the board and needs a process: a user copy. Its context
// checked, the process whose memory it copies, or null where the range lies
// beyond the user's space and no byte is copied; otherwise the copy's
// interrupt point, and the access of its kernel side for the recorder.
static sim::ProcessState *user_copy(const char *what, bool in_range, const void *kernel_side, unsigned long n,
                                    bool kernel_writes, const void *code) {
    sim::KernelState &s = sim::kstate();
    s.might_sleep(what);
    sim::ProcessState &p = s.process_context(what);
    if (!in_range)
        return nullptr;
    s.interrupt_point();
    s.note_access(kernel_side, n, kernel_writes, code);
    return &p;
}

unsigned long copy_to_user(void *to, const void *from, unsigned long n) {
    sim::ProcessState *p = user_copy("copy_to_user", __sim_access_ok(VERIFY_WRITE, to, n), from, n, false,
                                     __builtin_return_address(0));
    if (!p)
        return n;
    return p->memory->copy_to(reinterpret_cast<std::uintptr_t>(to), from, n);
}

unsigned long copy_from_user(void *to, const void *from, unsigned long n) {
    sim::ProcessState *p = user_copy("copy_from_user", __sim_access_ok(VERIFY_READ, from, n), to, n, true,
                                     __builtin_return_address(0));
    unsigned long left = p ? p->memory->copy_from(to, reinterpret_cast<std::uintptr_t>(from), n) : n;
    std::memset(static_cast<char *>(to) + (n - left), 0, left);
    return left;
}

} // extern "C"
} // namespace k
