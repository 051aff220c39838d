// The fuzzers' seed corpora, written by code: the edge cases of the bit file
// layout and of the device files, as inputs in each fuzzer's format.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mivo::fuzz {

struct Seed {
    std::string name;
    std::vector<std::uint8_t> bytes;
};

std::vector<Seed> bitstream_seeds();
std::vector<Seed> syscall_seeds();

} // namespace mivo::fuzz
