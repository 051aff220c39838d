// Reads the dynamic symbol table of a module object before it is mapped, so the
// loader can refuse unknown symbols the way insmod does.
#pragma once

#include <set>
#include <string>

namespace sim {

struct ElfSymbols {
    std::set<std::string> undefined; // global, non-weak references
    std::set<std::string> defined;   // global symbols of default visibility
};

// Throws std::runtime_error when the file is not an ELF shared object of this
// host's class and byte order.
ElfSymbols read_elf_symbols(const std::string &path);

} // namespace sim
