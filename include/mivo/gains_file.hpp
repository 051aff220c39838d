// mivo/gains_file.hpp -- the gains that the control library last set on each
// axis, kept in a small file, since the module has no command that reports its
// gains and starts every load with 0 0 0 0.
//
// The file is DIRECTORY/gains (DIRECTORY is /var/lib/mivo on the board), text,
// one line per axis that has a record, in axis order:
//
//     # mivo gains: axis P I D V max-integral
//     0 3913 0 65280 0 0
//     2 2048 12 16384 0 4000
//
// Each line is an axis (0 to 3) and the five signed 32-bit values of commands
// 16 (P, I, D, V) and 18 (max-integral), separated by blanks. Lines that begin
// with '#' and blank lines are comments; an axis has at most one line. A file
// that is missing records nothing. The file is replaced as a whole (written
// beside it, then renamed over it), so a reader sees the old or the new one.
#pragma once

#include "mivo/axis.hpp"

#include <array>
#include <optional>
#include <stdexcept>
#include <string>

namespace mivo {

constexpr const char *kGainsDirectory = "/var/lib/mivo";

// What the file records, per axis; none for an axis without a line.
using RecordedGains = std::array<std::optional<LoopGains>, kAxes>;

// A file that cannot be read or written, or a line that is not a record;
// what() names the file (and the line).
class GainsFileError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class GainsFile {
  public:
    explicit GainsFile(std::string directory = kGainsDirectory);
    const std::string &path() const { return path_; }

    RecordedGains read() const;
    std::optional<LoopGains> read(unsigned axis) const;
    // Replaces the axis's record (the others stay), creating the directory
    // and the file where they are missing.
    void record(unsigned axis, const LoopGains &gains) const;

  private:
    std::string directory_, path_;
};

// Sets the gains and the integral bound on the axis (commands 16 and 18),
// then records them for the axis.
void set_and_record(Axis &axis, const LoopGains &gains, const GainsFile &file);

// "P 3913, I 0, D 65280, V 0, max-integral 0"
std::string describe(const LoopGains &gains);

} // namespace mivo
