// mivo-fuzz-seeds DIR: writes the seed corpora to DIR/bitstream and
// DIR/syscalls, one file per seed, for the libFuzzer runs.
#include "seeds.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

namespace {

// Goes to standard output when asked for, and to standard error after a wrong call.
constexpr char kUsage[] = "usage: mivo-fuzz-seeds DIR\n"
                          "Writes the fuzzers' seed corpora, one file per seed, to DIR/bitstream and "
                          "DIR/syscalls.\n";

} // namespace

int main(int argc, char **argv) {
    if (argc == 2 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h"))) {
        std::cout << kUsage;
        return 0;
    }
    // A directory whose name starts with a dash has to be given as ./-name.
    if (argc != 2 || argv[1][0] == '-') {
        std::cerr << (argc == 2 ? "mivo-fuzz-seeds: unknown option '" + std::string(argv[1]) + "'\n" : "")
                  << kUsage;
        return 2;
    }
    const std::filesystem::path root = argv[1];
    // Stops at the first file that cannot be written and leaves the earlier ones in place.
    // Existing files of the same name are replaced, others in the directory stay. A failing
    // create_directories throws instead of returning false.
    auto write = [&](const char *sub, const std::vector<mivo::fuzz::Seed> &seeds) {
        std::filesystem::create_directories(root / sub);
        for (const mivo::fuzz::Seed &s : seeds) {
            std::ofstream out(root / sub / s.name, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char *>(s.bytes.data()), std::streamsize(s.bytes.size()));
            if (!out) {
                std::cerr << "mivo-fuzz-seeds: cannot write " << (root / sub / s.name) << "\n";
                return false;
            }
        }
        std::cout << seeds.size() << " seeds in " << (root / sub).string() << "\n";
        return true;
    };
    // The && keeps the system-call seeds from being built or written once the bit file seeds have
    // failed.
    return write("bitstream", mivo::fuzz::bitstream_seeds()) && write("syscalls", mivo::fuzz::syscall_seeds())
               ? 0
               : 1;
}
