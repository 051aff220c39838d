// The kernel stand-in's loaded modules (module_loader.cpp).
#pragma once

#include "kernel/runtime/kapi_types.h"
#include "kernel/runtime/kernel.h"

#include <set>
#include <string>

namespace sim {

struct ModuleRecord {
    std::string name;
    std::string path;
    void *handle = nullptr;
    k::module *self = nullptr;
    int (*init)() = nullptr;
    void (*exit)() = nullptr;
    const void *base = nullptr; // load address, to tell which code is the module's
    std::set<std::string> exports;
    std::set<std::string> uses; // names of modules whose symbols it binds to
    int references = 0;         // open files (try_module_get)
};

} // namespace sim
