// The page's files, built into the program (page/ and the chart library from
// the npm registry, embedded at build time by cmake/embed_page.cmake).
#pragma once

#include <cstddef>
#include <span>

namespace mivo::scope {

struct Asset {
    const char *path; // "/index.html", "/app.js", ...
    const char *type; // its Content-Type
    const unsigned char *data;
    std::size_t size;
};

std::span<const Asset> page_assets();

} // namespace mivo::scope
