// The kernel stand-in's recorder of module code's memory accesses (accesses.cpp).
#pragma once

#include "kernel/runtime/kapi_types.h"
#include "kernel/runtime/kernel.h"

#include <functional>
#include <vector>

namespace sim {

struct AccessRecorder {
    bool recording = false;
    bool at_access = false; // inside a memory access's interrupt point
    std::vector<MemoryAccess> accesses;
    std::function<bool()> held_off;
};

} // namespace sim
