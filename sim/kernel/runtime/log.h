// The kernel stand-in's log (log.cpp).
#pragma once

#include "kernel/runtime/kapi_types.h"
#include "kernel/runtime/kernel.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

namespace sim {

// The log's ring: whole lines, oldest first, at most kBytes of text with their
// newlines; the lines that made room for newer ones are counted.
struct Log {
    static constexpr std::size_t kBytes = 16 * 1024;
    std::deque<std::string> lines;
    std::size_t bytes = 0;
    std::uint64_t lines_lost = 0;
    std::string open_line;
    bool at_line_start = true;
    std::function<void(const std::string &)> listener;
};

} // namespace sim
