// Runs a fuzzer's target over inputs without libFuzzer: every file named (or
// every file in a directory named), or, with no arguments, the built-in seed
// corpus. For the builds without clang, and for replaying a crash input.
#include "seeds.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t n);

namespace {

int run_file(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) {
        std::cerr << "cannot read " << path << "\n";
        return 1;
    }
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    std::size_t runs = 0;
    if (argc == 1) {
        for (const mivo::fuzz::Seed &s : MIVO_FUZZ_SEEDS()) {
            LLVMFuzzerTestOneInput(s.bytes.data(), s.bytes.size());
            ++runs;
        }
    }
    for (int i = 1; i < argc; ++i) {
        std::filesystem::path arg = argv[i];
        if (std::filesystem::is_directory(arg)) {
            for (const auto &entry : std::filesystem::directory_iterator(arg)) {
                if (entry.is_regular_file() && run_file(entry.path()) == 0)
                    ++runs;
            }
        } else if (run_file(arg) == 0) {
            ++runs;
        }
    }
    std::cout << runs << " inputs run, none failed\n";
    return 0;
}
