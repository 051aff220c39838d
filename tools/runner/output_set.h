// The files a run writes into its output directory, replaced as a set: they are
// written into a staging directory inside it first (on the same file system
// whatever TMPDIR says, so that rename(2) can move them in), and only when all
// of them are written does the earlier run's set give way to the new one, as
// one step that either happens whole or leaves the earlier set as it was. Every
// name the runner writes is replaced, so that no plot or CSV of an earlier run
// stays beside the new ones; other files in the directory are never touched.
//
// One run at a time: the directory is locked (flock(2) on the directory
// itself) while the set lives, and a second run into it is refused. Staging
// directories that a dead run left behind are removed when the lock is taken;
// SIGINT and SIGTERM remove the live run's before they end the process.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace mivo::runner {

class OutputSet {
  public:
    // rename(2), or a stand-in (tests make it fail at a chosen step).
    using Rename = std::function<int(const char *from, const char *to)>;

    // Creates the directory if need be, locks it, sweeps stale staging
    // directories and makes this run's; throws std::runtime_error naming the
    // directory and the reason, also for a directory in the way of one of the
    // names (nothing there is changed then).
    explicit OutputSet(const std::string &dir, Rename rename = {});
    ~OutputSet(); // removes the staging directory (and what is left in it)
    OutputSet(const OutputSet &) = delete;
    OutputSet &operator=(const OutputSet &) = delete;

    // Where to write the file of this name (one of names()) until commit().
    std::string path(const std::string &name);
    // The earlier set's files make way and the ones written move into place:
    // all of it, or, when a step fails, none (the earlier set is put back and
    // std::runtime_error says what failed). SIGINT and SIGTERM wait meanwhile.
    void commit();

    // Every name a run may write: axis0.csv .. axis3.csv, axis0.png ..
    // axis3.png, axis0-step.png .. axis3-step.png, report.txt.
    static const std::vector<std::string> &names();

  private:
    class Lock;
    class SignalCleanup;

    void refuse_directories() const;
    void sweep_stale() const;

    std::string dir_, staging_;
    Rename rename_;
    bool keep_staging_ = false; // an earlier set that could not be put back lies in it
    std::unique_ptr<Lock> lock_;
    std::unique_ptr<SignalCleanup> cleanup_;
};

// Writes text to path; throws std::runtime_error naming the path and the
// reason when any of it cannot be written (a full disk, /dev/full).
void write_text_file(const std::string &path, const std::string &text);

} // namespace mivo::runner
