// The kernel stand-in's kmalloc blocks (memory.cpp).
#pragma once

#include "kernel/runtime/kapi_types.h"
#include "kernel/runtime/kernel.h"

#include <cstddef>
#include <unordered_map>

namespace sim {

struct Memory {
    std::unordered_map<const void *, std::size_t> blocks;
    std::size_t bytes = 0;
};

} // namespace sim
