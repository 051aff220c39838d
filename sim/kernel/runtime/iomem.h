// The kernel stand-in's claims of physical ranges, its mappings and the words
// of the inlined accesses' windows (iomem.cpp).
#pragma once

#include "kernel/runtime/kapi_types.h"
#include "kernel/runtime/kernel.h"

#include <array>
#include <cstdint>
#include <list>
#include <string>

namespace sim {

struct Claim {
    k::resource resource{};
    std::string name;
};

// One ioremap: a free slot of the cookie range has size 0.
struct Mapping {
    unsigned long phys = 0;
    std::size_t size = 0;
    std::uintptr_t cookie = 0;
    std::uint64_t serial = 0; // ioremap calls before it and it
};

struct IoMemory {
    std::list<Claim> claims;
    // By slot of the cookie range: every I/O access looks its slot up directly.
    static constexpr std::size_t kSlots = 64;
    std::array<Mapping, kSlots> mappings{};
    std::size_t live_mappings = 0;
    // The words of the inlined accesses' windows, while they are open.
    std::array<unsigned long, 2> plain_words{}, plain_stores{};
    void open_windows(bool open) {
        k::__sim_io.open = open;
        for (std::size_t i = 0; i < plain_words.size(); ++i) {
            k::__sim_io.window[i].span.words = open ? plain_words[i] : 0;
            k::__sim_io.stores[i].span.words = open ? plain_stores[i] : 0;
        }
    }
};

} // namespace sim
