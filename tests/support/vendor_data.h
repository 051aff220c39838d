// The vendor's bit files in ../shared/bitfiles (MIVO_SHARED_BITFILES), read from
// there: the tests that use them skip where the folder is absent.
#pragma once

#include "bitstream.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace vendor_data {

inline bool Absent() {
    return !std::filesystem::is_directory(MIVO_SHARED_BITFILES);
}

// The bit files in the folder, in name order.
inline std::vector<std::filesystem::path> BitFiles() {
    std::vector<std::filesystem::path> files;
    for (const auto &entry : std::filesystem::directory_iterator(MIVO_SHARED_BITFILES))
        if (entry.path().extension() == ".bit")
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

// The configuration data as config's reader takes them, in a buffer as large as
// the file (config's own holds 128 KiB: some of the files are larger).
inline std::vector<std::uint8_t> DataOf(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::in | std::ios::binary);
    const auto room = std::uint32_t(std::filesystem::file_size(path));
    std::vector<std::uint8_t> data(room);
    std::uint32_t size = room;
    SBitstreamInfo info{};
    if (CBitstream::ParseBitstream(in, data.data(), &size, &info) != 0)
        throw std::runtime_error(path.string() + ": the bit file reader refuses it");
    data.resize(size);
    return data;
}

} // namespace vendor_data

#define SKIP_WITHOUT_VENDOR_FILES()                                                                          \
    if (vendor_data::Absent())                                                                               \
    GTEST_SKIP() << "no vendor bit files here: " << MIVO_SHARED_BITFILES << " is absent"
