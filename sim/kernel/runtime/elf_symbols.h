// Reads the dynamic symbol table of a module object before it is mapped, so the
// loader can refuse unknown symbols the way insmod does; and finds a module's
// variables, its own ones included, as a kernel's full symbol list does.
#pragma once

#include <cstdint>
#include <optional>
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
// The offset from the load address of the data object name (local or global)
// of the file's full symbol table; nullopt when it has none of that name.
std::optional<std::uint64_t> find_elf_object(const std::string &path, const std::string &name);

} // namespace sim
