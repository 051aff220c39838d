// The files a run writes into its output directory, replaced as a set: they are
// written into a staging directory inside it first, and only when all of them
// are written does the earlier run's set go (every name the runner writes, so
// that no plot or CSV of an earlier run stays beside the new ones) and the new
// set take its place. Other files in the directory are never touched.
#pragma once

#include <string>
#include <vector>

namespace mivo::runner {

class OutputSet {
  public:
    // Creates the directory if need be and checks that files can be made in
    // it; throws std::runtime_error naming the directory and the reason.
    explicit OutputSet(const std::string &dir);
    ~OutputSet(); // removes the staging directory (and what is left in it)
    OutputSet(const OutputSet &) = delete;
    OutputSet &operator=(const OutputSet &) = delete;

    // Where to write the file of this name (one of names()) until commit().
    std::string path(const std::string &name);
    // Removes the earlier set's files and moves the ones written into place.
    void commit();

    // Every name a run may write: axis0.csv .. axis3.csv, axis0.png ..
    // axis3.png, axis0-step.png .. axis3-step.png, report.txt.
    static const std::vector<std::string> &names();

  private:
    std::string dir_, staging_;
};

// Writes text to path; throws std::runtime_error naming the path and the
// reason when any of it cannot be written (a full disk, /dev/full).
void write_text_file(const std::string &path, const std::string &text);

} // namespace mivo::runner
