// The memory accesses of module code that the instrumented build reports, the
// places in the code that made them, and the races found among them.
#pragma once

#include "kernel/runtime/process.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// One load or store of module code (or of the kernel's copies on its behalf),
// as the instrumented build of the modules reports it.
struct MemoryAccess {
    std::uintptr_t address = 0;
    std::uint32_t size = 0;
    bool write = false;
    bool in_irq = false;        // made by an interrupt handler
    bool held_off = false;      // the CPU's interrupts were off, or the recorder's own test said so
    bool handler_local = false; // on the handler's own stack: its locals, gone when it returns
    Pid pid = 0;                // the process that ran (or that the handler interrupted); 0: none
    std::uint64_t point = 0;    // the interrupt point just before it
    const void *code = nullptr; // the return address into the code that made it
};

// Where a code address lies: module (file name up to its first dot), the
// innermost function (an inlined one included) and its source line, and the
// function it is inlined into, if any. A return address names the call before
// it; otherwise code is the address of an instruction (a function's, say).
struct CodeLocation {
    std::string module, function, file, outer_function;
    unsigned line = 0;
    std::string text() const; // "module: function (file:line)[ in outer]"
};
CodeLocation code_location(const void *code, bool return_address = true);

// A data race between a process and an interrupt handler that interrupted it,
// found in one call's accesses:
//   Written: the handler wrote a location that the process touched after the
//     handler, in the same call, with that interrupt not held off;
//   Torn: the handler read a location that the process wrote both before and
//     after the handler in the same call, neither write held off: it saw a
//     value half way;
//   TornGroup: the handler read two locations of which the process wrote one
//     before the handler and the other after it in the same call, neither
//     write held off: it saw a group of values (gains, say) half updated.
struct Race {
    enum class Kind { Written, Torn, TornGroup } kind = Kind::Written;
    MemoryAccess handler, process;
    std::string text() const; // both source lines
};
// The races of process pid against the handlers that interrupted it, one per
// pair of code addresses. A handler's own locals are no shared data: its
// accesses to its own stack frames are left out.
std::vector<Race> find_races(const std::vector<MemoryAccess> &accesses, Pid pid);

} // namespace sim
