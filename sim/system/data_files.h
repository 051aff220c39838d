// Where the host programs find the files they need besides themselves: the
// modules built for the kernel stand-in and the sample bit file. No build
// directory is compiled in, so that an installed program works wherever the
// installation is put. In this order:
//   1. set_module_dir / set_sample_bit_file (a program's --module-dir, --bit);
//   2. the environment: MIVO_MODULE_DIR, MIVO_SAMPLE_BIT;
//   3. a build tree: the first directory above the executable that holds a
//      CMakeCache.txt, with <tree>/modules and <tree>/sample.bit;
//   4. the installed layout, relative to <prefix>/bin: <prefix>/lib/mivo/modules
//      and <prefix>/share/mivo/sample.bit.
#pragma once

#include <filesystem>
#include <string>

namespace sim {

// The directory that holds mivointerrupt.ko.so and mivomotor.ko.so. Throws
// std::runtime_error naming the places it looked and how to name another.
std::string module_dir();
// The sample bit file; throws as module_dir does.
std::string sample_bit_file();

void set_module_dir(const std::string &dir);
void set_sample_bit_file(const std::string &file);

// The running program's own path (/proc/self/exe); empty if it cannot be read.
std::filesystem::path executable_path();

} // namespace sim
