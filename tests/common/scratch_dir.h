// A directory of the test process's own, under the system's temporary
// directory: made at the first call, removed with everything in it when the
// process ends, so that a test run leaves no files behind even where a test
// stops at a failed assertion before its own clean-up.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unistd.h>

namespace mivo_test {

inline const std::filesystem::path &scratch_dir() {
    struct Dir {
        std::filesystem::path path;
        Dir() {
            std::string pattern = testing::TempDir() + "mivo_" + std::to_string(::getpid()) + "_XXXXXX";
            if (::mkdtemp(pattern.data()) == nullptr)
                throw std::runtime_error("cannot make a directory like " + pattern);
            path = pattern;
        }
        ~Dir() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    };
    static const Dir dir;
    return dir.path;
}

// A path in the scratch directory.
inline std::string scratch_path(const std::string &name) {
    return (scratch_dir() / name).string();
}

} // namespace mivo_test
