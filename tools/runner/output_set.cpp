#include "output_set.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <sys/file.h>
#include <system_error>
#include <unistd.h>

namespace mivo::runner {

namespace fs = std::filesystem;

namespace {

constexpr char kStagingPrefix[] = ".mivo-run-"; // then the six characters of mkdtemp
constexpr char kEarlierSet[] = "earlier";       // inside the staging directory, during a commit
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM};

// The staging directories of the sets alive, for the signal handler: each a
// null-ended list of paths built beforehand (its files, then itself), since a
// handler may only call what is async-signal-safe (unlink, rmdir, sigaction,
// raise) and must not allocate.
constexpr std::size_t kSlots = 8;
std::array<std::atomic<const char *const *>, kSlots> g_staging{};
std::array<struct sigaction, NSIG> g_before{};
std::mutex g_slots_mutex; // taking and giving back slots, installing and restoring the handler
unsigned g_slots_taken = 0;

// While a commit is under way a signal waits for its end, whichever thread
// it reaches: 0 no commit, -1 a commit, above 0 the signal that came meanwhile.
// (Lock-free where it matters: the host; the ARMv4T build of the test suite
// reaches its atomics through the kernel's compare-and-swap helper.)
std::atomic<int> g_commit{0};

void remove_staging_and_end(int signal) {
    for (int state = g_commit.load(); state != 0;) {
        if (state > 0 || g_commit.compare_exchange_weak(state, signal))
            return; // ~SignalsHeld raises it again
    }
    for (const auto &slot : g_staging) {
        for (const char *const *path = slot.load(); path && *path; ++path) {
            if (::unlink(*path) != 0)
                ::rmdir(*path);
        }
    }
    // The signal takes its earlier course once the handler returns.
    ::sigaction(signal, &g_before[std::size_t(signal)], nullptr);
    ::raise(signal);
}

// SIGINT and SIGTERM held off while it lives (a commit is never cut in two),
// and the one that came meanwhile raised again at its end.
class SignalsHeld {
  public:
    SignalsHeld() { g_commit.store(-1); }
    ~SignalsHeld() {
        if (int signal = g_commit.exchange(0); signal > 0)
            ::raise(signal);
    }
    SignalsHeld(const SignalsHeld &) = delete;
    SignalsHeld &operator=(const SignalsHeld &) = delete;
};

std::runtime_error failure(const std::string &what, int error) {
    return std::runtime_error(what + ": " + std::strerror(error));
}

} // namespace

// flock(2) on the directory itself: no file of ours among the user's, and the
// lock ends with the process however it ends. Close-on-exec, so that gnuplot
// does not hold it.
class OutputSet::Lock {
  public:
    explicit Lock(const std::string &dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (fd_ < 0)
            throw failure("cannot open the output directory " + dir, errno);
        if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            int error = errno;
            ::close(fd_);
            if (error == EWOULDBLOCK)
                throw std::runtime_error("the output directory " + dir +
                                         " is in use by another run; give each run a directory of its own");
            throw failure("cannot lock the output directory " + dir, error);
        }
    }
    ~Lock() { ::close(fd_); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;

  private:
    int fd_;
};

// This set's slot in g_staging, and the handler installed while any slot is
// taken (not for a signal that was ignored: a run started in the background
// keeps ignoring SIGINT).
class OutputSet::SignalCleanup {
  public:
    explicit SignalCleanup(const std::string &staging) {
        for (const std::string &name : names())
            paths_.push_back((fs::path(staging) / name).string());
        paths_.push_back(staging);
        for (const std::string &p : paths_)
            list_.push_back(p.c_str());
        list_.push_back(nullptr);
        std::lock_guard lock(g_slots_mutex);
        for (auto &slot : g_staging) {
            const char *const *none = nullptr;
            if (slot.compare_exchange_strong(none, list_.data())) {
                slot_ = &slot;
                break;
            }
        }
        if (slot_ && g_slots_taken++ == 0)
            install();
    }
    ~SignalCleanup() {
        if (!slot_)
            return;
        std::lock_guard lock(g_slots_mutex);
        slot_->store(nullptr);
        if (--g_slots_taken == 0)
            restore();
    }
    SignalCleanup(const SignalCleanup &) = delete;
    SignalCleanup &operator=(const SignalCleanup &) = delete;

  private:
    static void install() {
        for (int s : kCleanupSignals) {
            struct sigaction cleanup {};
            cleanup.sa_handler = remove_staging_and_end;
            sigemptyset(&cleanup.sa_mask);
            for (int other : kCleanupSignals)
                sigaddset(&cleanup.sa_mask, other);
            struct sigaction before {};
            ::sigaction(s, nullptr, &before);
            g_before[std::size_t(s)] = before;
            if (before.sa_handler != SIG_IGN)
                ::sigaction(s, &cleanup, nullptr);
        }
    }
    static void restore() {
        for (int s : kCleanupSignals)
            ::sigaction(s, &g_before[std::size_t(s)], nullptr);
    }

    std::vector<std::string> paths_;
    std::vector<const char *> list_;
    std::atomic<const char *const *> *slot_ = nullptr;
};

// A new output file has to be added here: path() refuses other names, and commit() neither clears
// nor moves them.
const std::vector<std::string> &OutputSet::names() {
    static const std::vector<std::string> all = {
        "axis0.csv",      "axis1.csv",      "axis2.csv", "axis3.csv",      "axis0.png",
        "axis1.png",      "axis2.png",      "axis3.png", "axis0-step.png", "axis1-step.png",
        "axis2-step.png", "axis3-step.png", "report.txt"};
    return all;
}

OutputSet::OutputSet(const std::string &dir, Rename rename)
    : dir_(dir), rename_(rename ? std::move(rename) : Rename(::rename)) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        throw std::runtime_error("cannot make the output directory " + dir + ": " + ec.message());
    lock_ = std::make_unique<Lock>(dir);
    sweep_stale();
    refuse_directories(); // before the run, so that it is not made in vain
    std::string pattern = (fs::path(dir) / (std::string(kStagingPrefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw failure("cannot write in the output directory " + dir, errno);
    staging_ = pattern;
    cleanup_ = std::make_unique<SignalCleanup>(staging_);
}

OutputSet::~OutputSet() {
    cleanup_.reset();
    std::error_code ignored;
    if (!staging_.empty() && !keep_staging_)
        fs::remove_all(staging_, ignored);
}

std::string OutputSet::path(const std::string &name) {
    if (std::find(names().begin(), names().end(), name) == names().end())
        throw std::logic_error("not a file of the runner's: " + name);
    return (fs::path(staging_) / name).string();
}

void OutputSet::refuse_directories() const {
    for (const std::string &name : names()) {
        std::error_code ec;
        fs::path old = fs::path(dir_) / name;
        if (fs::is_directory(fs::symlink_status(old, ec)))
            throw std::runtime_error("cannot replace " + old.string() + ": it is a directory");
    }
}

// Under the lock no other run is alive here: every staging directory is a dead run's.
void OutputSet::sweep_stale() const {
    std::error_code ec;
    for (const fs::directory_entry &entry : fs::directory_iterator(dir_, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() == std::strlen(kStagingPrefix) + 6 && name.starts_with(kStagingPrefix) &&
            entry.is_directory(ec) && !entry.is_symlink(ec))
            fs::remove_all(entry.path(), ec);
    }
}

void OutputSet::commit() {
    SignalsHeld held;
    refuse_directories();
    const fs::path dir(dir_), staging(staging_), earlier = staging / kEarlierSet;
    std::error_code ec;
    fs::create_directory(earlier, ec);
    if (ec)
        throw std::runtime_error("cannot write in " + staging_ + ": " + ec.message());
    // Each step done so far, undone in reverse when a later one fails.
    std::vector<std::pair<fs::path, fs::path>> done;
    auto step = [&](const fs::path &from, const fs::path &to, const std::string &what) {
        if (rename_(from.c_str(), to.c_str()) == 0) {
            done.emplace_back(from, to);
            return;
        }
        int error = errno;
        bool restored = true;
        for (auto back = done.rbegin(); back != done.rend(); ++back)
            restored = rename_(back->second.c_str(), back->first.c_str()) == 0 && restored;
        if (restored)
            throw failure(what, error);
        keep_staging_ = true;
        throw std::runtime_error(what + ": " + std::strerror(error) +
                                 "; what of the earlier files could not " + "be put back is in " +
                                 earlier.string());
    };
    // The earlier set aside, then the new one in; a name the new set lacks
    // (a plot of a run with --no-plots) stays away.
    for (const std::string &name : names()) {
        if (fs::exists(fs::symlink_status(dir / name, ec)))
            step(dir / name, earlier / name, "cannot replace " + (dir / name).string());
    }
    for (const std::string &name : names()) {
        if (fs::exists(fs::symlink_status(staging / name, ec)))
            step(staging / name, dir / name, "cannot move " + name + " into " + dir_);
    }
    fs::remove_all(earlier, ec);
}

void write_text_file(const std::string &path, const std::string &text) {
    std::FILE *file = std::fopen(path.c_str(), "w");
    if (file == nullptr)
        throw failure("cannot write " + path, errno);
    bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size() && std::fflush(file) == 0;
    int error = errno;
    if (std::fclose(file) != 0 && written) {
        written = false;
        error = errno;
    }
    if (!written)
        throw failure("cannot write " + path, error);
}

} // namespace mivo::runner
