/*
 * Collects a run's output files in a temporary directory inside the output directory, then swaps
 * them in for the earlier set. The constructor makes the staging directory, path() hands out
 * places in it, commit() deletes the old files and renames the new ones, and the destructor clears
 * what is left. One fixed list of names governs both path() and commit().
 */
#include "output_set.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace mivo::runner {

namespace fs = std::filesystem;

// A new output file has to be added here: path() refuses other names, and commit() neither clears
// nor moves them.
const std::vector<std::string> &OutputSet::names() {
    static const std::vector<std::string> all = {
        "axis0.csv",      "axis1.csv",      "axis2.csv", "axis3.csv",      "axis0.png",
        "axis1.png",      "axis2.png",      "axis3.png", "axis0-step.png", "axis1-step.png",
        "axis2-step.png", "axis3-step.png", "report.txt"};
    return all;
}

OutputSet::OutputSet(const std::string &dir) : dir_(dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        throw std::runtime_error("cannot make the output directory " + dir + ": " + ec.message());
    // Staging inside dir lets commit() rename instead of copy. mkdtemp overwrites the six X's in
    // place, so the string must be writable.
    std::string pattern = (fs::path(dir) / ".mivo-run-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot write in the output directory " + dir + ": " + std::strerror(errno));
    staging_ = pattern;
}

OutputSet::~OutputSet() {
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    if (!staging_.empty())
        fs::remove_all(staging_, ignored);
}

std::string OutputSet::path(const std::string &name) {
    if (std::find(names().begin(), names().end(), name) == names().end())
        throw std::logic_error("not a file of the runner's: " + name);
    return (fs::path(staging_) / name).string();
}

void OutputSet::commit() {
    for (const std::string &name : names()) {
        std::error_code ec;
        fs::path old = fs::path(dir_) / name;
        // symlink_status does not follow links, so a link to a directory is removed as a link. A
        // real directory is refused, since fs::remove would delete an empty one.
        if (fs::is_directory(fs::symlink_status(old, ec)))
            throw std::runtime_error("cannot replace " + old.string() + ": it is a directory");
        // A name that does not exist is no error here and leaves ec clear.
        fs::remove(old, ec);
        if (ec)
            throw std::runtime_error("cannot replace " + old.string() + ": " + ec.message());
    }
    for (const std::string &name : names()) {
        std::error_code ec;
        fs::path staged = fs::path(staging_) / name;
        // A run need not write every name; the ones it left out are skipped.
        if (!fs::exists(staged, ec))
            continue;
        fs::rename(staged, fs::path(dir_) / name, ec);
        if (ec)
            throw std::runtime_error("cannot move " + name + " into " + dir_ + ": " + ec.message());
    }
}

void write_text_file(const std::string &path, const std::string &text) {
    std::FILE *file = std::fopen(path.c_str(), "w");
    if (file == nullptr)
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    // Flushing brings out errors that buffering would hide until the close; errno is saved because
    // fclose may change it.
    bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size() && std::fflush(file) == 0;
    int error = errno;
    // The file is closed in either case, but a close error counts only if nothing failed earlier,
    // so the first reason is reported.
    if (std::fclose(file) != 0 && written) {
        written = false;
        error = errno;
    }
    if (!written)
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(error));
}

} // namespace mivo::runner
