/*
 * Locates the module directory and the sample bit file with one shared search, find(), called with
 * different arguments. An override or a non-empty environment variable is final: if nothing is
 * there, the search throws instead of trying the next place. Only without either are the build
 * tree and the installed layout tried, and each miss is kept for the error text. The overrides are
 * read anew on each lookup, so a setter affects only the lookups that follow it.
 */
#include "system/data_files.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace sim {

namespace {

namespace fs = std::filesystem;

// Returned by reference so that the setter and the lookup share one string, which is constructed
// on first use.
std::string &module_dir_override() {
    static std::string dir;
    return dir;
}
std::string &sample_bit_override() {
    static std::string file;
    return file;
}

bool present(const fs::path &path) {
    // With the error_code overload, a path that cannot be examined counts as absent instead of
    // throwing.
    std::error_code ec;
    return fs::exists(path, ec);
}

// The build tree the executable lies in, or empty.
fs::path build_tree(const fs::path &exe) {
    for (fs::path dir = exe.parent_path(); !dir.empty(); dir = dir.parent_path()) {
        if (present(dir / "CMakeCache.txt"))
            return dir;
        // The parent of the root is the root itself, so without this stop the loop would never
        // end.
        if (dir == dir.root_path())
            break;
    }
    return {};
}

// Finds `what` (a directory holding `probe`, or a file when probe is empty):
// the override, the environment variable, the build tree, the installed layout
// (`installed` is relative to the executable's directory).
std::string find(const std::string &what, const std::string &override_value, const char *variable,
                 const fs::path &in_build_tree, const fs::path &installed, const std::string &probe,
                 const std::string &option) {
    auto found = [&](const fs::path &p) { return present(probe.empty() ? p : p / probe); };
    std::vector<std::string> looked;
    const char *from_env = std::getenv(variable);
    // The override wins over the environment, and a variable set to an empty string counts as
    // unset.
    std::string chosen = !override_value.empty() ? override_value : from_env && *from_env ? from_env : "";
    if (!chosen.empty()) {
        if (found(chosen))
            return chosen;
        throw std::runtime_error(
            what + ": " + (probe.empty() ? chosen : (fs::path(chosen) / probe).string()) +
            " does not exist (from " + (!override_value.empty() ? option : std::string(variable)) + ")");
    }
    fs::path exe = executable_path();
    if (!exe.empty()) {
        if (fs::path tree = build_tree(exe); !tree.empty()) {
            if (found(tree / in_build_tree))
                return (tree / in_build_tree).string();
            looked.push_back((tree / in_build_tree).string());
        }
        // Folds any ".." textually, so /opt/bin joined with ../lib becomes /opt/lib in the result
        // and in the message.
        fs::path beside = (exe.parent_path() / installed).lexically_normal();
        if (found(beside))
            return beside.string();
        looked.push_back(beside.string());
    }
    std::string text = what + " not found";
    if (!probe.empty())
        text += " (" + probe + ")";
    text += ": looked in";
    for (const std::string &place : looked)
        text += " " + place;
    // The installed place is recorded whenever the executable's path is known, so the list is
    // empty only when it is not.
    if (looked.empty())
        text += " no place (the program's own path is unknown)";
    throw std::runtime_error(text + "; name it with " + option + " or " + variable);
}

} // namespace

fs::path executable_path() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe;
}

std::string module_dir() {
    return find("the simulated board's modules", module_dir_override(), "MIVO_MODULE_DIR", "modules",
                MIVO_INSTALLED_MODULE_DIR, "mivointerrupt.ko.so", "--module-dir");
}

std::string sample_bit_file() {
    // The empty probe makes find() test the path itself, not a file inside it.
    return find("the sample bit file", sample_bit_override(), "MIVO_SAMPLE_BIT", "sample.bit",
                MIVO_INSTALLED_SAMPLE_BIT, "", "--bit");
}

// An empty string removes the override, since find() tests it for emptiness.
void set_module_dir(const std::string &dir) {
    module_dir_override() = dir;
}
void set_sample_bit_file(const std::string &file) {
    sample_bit_override() = file;
}

} // namespace sim
