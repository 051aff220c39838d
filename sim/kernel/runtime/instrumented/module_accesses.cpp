// The entry points that GCC's thread-sanitizer instrumentation calls from the
// instrumented build of the modules: before each load and store of module code,
// an interrupt point (taken when the CPU's interrupts are on), so that an
// interrupt can come between any two accesses, as on the board. Only the
// module objects call them; the stand-in's own code is not instrumented.
#include "kernel/runtime/kernel_state.h"

namespace {

inline void access(const void *address, std::size_t size, bool write, const void *code) {
    if (!sim::Kernel::exists())
        return; // a module's constructor, say, while it is mapped
    sim::KernelState &s = sim::kstate();
    s.recorder.at_access = true;
    s.interrupt_point();
    s.recorder.at_access = false;
    s.note_access(address, size, write, code);
}

} // namespace

#define MIVO_ACCESS(name, size, write)                                                                       \
    extern "C" __attribute__((visibility("default"))) void name(void *address) {                             \
        access(address, size, write, __builtin_return_address(0));                                           \
    }
#define MIVO_ACCESSES(prefix, write)                                                                         \
    MIVO_ACCESS(prefix##1, 1, write)                                                                         \
    MIVO_ACCESS(prefix##2, 2, write)                                                                         \
    MIVO_ACCESS(prefix##4, 4, write)                                                                         \
    MIVO_ACCESS(prefix##8, 8, write)                                                                         \
    MIVO_ACCESS(prefix##16, 16, write)

MIVO_ACCESSES(__tsan_read, false)
MIVO_ACCESSES(__tsan_write, true)
MIVO_ACCESSES(__tsan_volatile_read, false)
MIVO_ACCESSES(__tsan_volatile_write, true)
MIVO_ACCESSES(__tsan_unaligned_read, false)
MIVO_ACCESSES(__tsan_unaligned_write, true)
MIVO_ACCESSES(__tsan_unaligned_volatile_read, false)
MIVO_ACCESSES(__tsan_unaligned_volatile_write, true)

extern "C" __attribute__((visibility("default"))) void __tsan_read_range(void *address, unsigned long size) {
    access(address, size, false, __builtin_return_address(0));
}
extern "C" __attribute__((visibility("default"))) void __tsan_write_range(void *address, unsigned long size) {
    access(address, size, true, __builtin_return_address(0));
}

// Called from each module's constructor when it is mapped, before init: no
// interrupt point there, nor at function entry and exit.
extern "C" __attribute__((visibility("default"))) void __tsan_init() {}
extern "C" __attribute__((visibility("default"))) void __tsan_func_entry(void *) {}
extern "C" __attribute__((visibility("default"))) void __tsan_func_exit() {}
