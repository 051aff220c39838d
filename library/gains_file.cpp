/*
 * Keeps the gains of the axes in one text file, a line per axis, and puts them in force on an
 * axis. Reading turns the file into an array indexed by axis, with an empty entry where there is
 * no record. Recording reads that array, changes one entry and writes the whole file anew beside
 * the old one, then renames it into place. What cannot be read or parsed ends in GainsFileError,
 * so a damaged file is not overwritten.
 */
#include "mivo/gains_file.hpp"

#include "text.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <sys/stat.h>
#include <vector>

namespace mivo {

namespace {

constexpr const char *kFileName = "/gains";
constexpr const char *kHeader = "# mivo gains: axis P I D V max-integral\n";

// Takes the reason from errno, so it has to be called before another library call can change it.
[[noreturn]] void fail(const std::string &what) {
    throw GainsFileError(what + ": " + std::strerror(errno));
}

// Creates the directory and its parents where they are missing.
void make_directories(const std::string &directory) {
    // Stops at each '/' after the first character and at the end: "/a/b" makes "/a", then "/a/b".
    // Starting at 1 keeps a leading '/' from giving an empty name.
    for (std::size_t at = 1; at <= directory.size(); ++at) {
        if (at < directory.size() && directory[at] != '/')
            continue;
        const std::string part = directory.substr(0, at);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            fail("cannot create " + part);
    }
}

RecordedGains parse(std::istream &in, const std::string &path) {
    RecordedGains recorded;
    std::string line;
    // Blank and comment lines are counted too, so the number in a message is the one an editor
    // shows.
    for (unsigned number = 1; std::getline(in, line); ++number) {
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string w; words >> w;)
            fields.push_back(w);
        if (fields.empty() || fields[0][0] == '#')
            continue;
        const std::string where = path + ":" + std::to_string(number) + ": ";
        if (fields.size() != 6)
            throw GainsFileError(where + std::to_string(fields.size()) +
                                 " fields, where a record has 6: axis P I D V max-integral");
        std::optional<std::int64_t> axis = parse_integer(fields[0], 0, kAxes - 1);
        if (!axis)
            throw GainsFileError(where + "'" + fields[0] + "' is not an axis, 0 to 3");
        // A duplicate is refused, since nothing tells which of the two records is meant.
        if (recorded[*axis])
            throw GainsFileError(where + "a second record of axis " + fields[0]);
        std::int32_t values[5];
        for (unsigned k = 0; k < 5; ++k) {
            std::optional<std::int64_t> v =
                parse_integer(fields[k + 1], std::numeric_limits<std::int32_t>::min(),
                              std::numeric_limits<std::int32_t>::max());
            if (!v)
                throw GainsFileError(where + "'" + fields[k + 1] + "' is not a 32-bit integer");
            values[k] = std::int32_t(*v);
        }
        recorded[*axis] = LoopGains{{values[0], values[1], values[2], values[3]}, values[4]};
    }
    // getline ends the loop alike at the end of the file and on a read error; without this check a
    // partial read would pass as complete.
    if (in.bad())
        fail("cannot read " + path);
    return recorded;
}

} // namespace

GainsFile::GainsFile(std::string directory)
    : directory_(std::move(directory)), path_(directory_ + kFileName) {}

RecordedGains GainsFile::read() const {
    std::ifstream in(path_);
    if (!in) {
        // No file yet means that no axis has a record, which is not an error.
        if (errno == ENOENT)
            return {};
        fail("cannot open " + path_);
    }
    return parse(in, path_);
}

std::optional<LoopGains> GainsFile::read(unsigned axis) const {
    return axis < kAxes ? read()[axis] : std::nullopt;
}

void GainsFile::record(unsigned axis, const LoopGains &gains) const {
    if (axis >= kAxes)
        throw GainsFileError(path_ + ": no axis " + std::to_string(axis) + " (axes are 0 to 3)");
    // The other axes' records are carried over from here. Comments added to the file by hand are
    // not: the header and the records are all that is written back.
    RecordedGains recorded = read();
    recorded[axis] = gains;
    make_directories(directory_);
    std::string text = kHeader;
    for (unsigned a = 0; a < kAxes; ++a) {
        if (const std::optional<LoopGains> &g = recorded[a])
            text += format("%u %d %d %d %d %d\n", a, int(g->gains.p), int(g->gains.i), int(g->gains.d),
                           int(g->gains.v), int(g->max_integral));
    }
    // In the same directory, so that the rename stays within one file system and swaps the files
    // in one step.
    const std::string next = path_ + ".new";
    {
        std::ofstream out(next, std::ios::trunc);
        if (!out)
            fail("cannot create " + next);
        out << text;
        // Pushes the buffered text out now, so that a full disk shows here and not in the
        // destructor, which would hide it.
        out.flush();
        if (!out)
            fail("cannot write " + next);
    }
    if (std::rename(next.c_str(), path_.c_str()) != 0) {
        // remove() may change errno, and fail() has to report the rename's.
        const int error = errno;
        std::remove(next.c_str());
        errno = error;
        fail("cannot replace " + path_);
    }
}

// The axis comes first: if setting the gains throws, the file keeps its old record.
void set_and_record(Axis &axis, const LoopGains &gains, const GainsFile &file) {
    axis.set_gains(gains.gains);
    axis.set_max_integral(gains.max_integral);
    file.record(axis.number(), gains);
}

std::string describe(const LoopGains &g) {
    return format("P %d, I %d, D %d, V %d, max-integral %d", int(g.gains.p), int(g.gains.i), int(g.gains.d),
                  int(g.gains.v), int(g.max_integral));
}

} // namespace mivo
