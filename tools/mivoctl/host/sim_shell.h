// mivo-sim-shell: the board tools on the host, against the simulated board.
//
// It boots a board as the bench does (the FPGA configured, by config from a
// bit file or directly; both modules loaded; a DC motor on every axis; the
// axes set up as mivo-run sets them up: the back-EMF wait and holding gains)
// and then runs command lines one after another, each tool in a simulated process
// of its own, so that what one command sets stays for the next, as on a board.
// Besides mivoctl and mivo-bitinfo it knows a few shell words:
//   sleep DURATION     let the board run (the servo keeps going)
//   rm PATH            remove a device node
//   kill [-SIG] %N     send a signal (INT by default) to job N
//   wait [%N]          wait for job N (or all jobs) and print its output
//   dmesg              print the kernel log lines since the last dmesg
// A line that ends with & runs in the background as a numbered job.
//
// Each command's standard output goes to out and its standard error to err;
// after it, out shows "[exit N]". A foreground command still running after
// the time-out (virtual time) gets SIGINT, as from Ctrl-C.
//
// The board's gains file (mivoctl gains) is in the directory given, or in one
// of the shell's own for its lifetime; the set-up sets the gains it records,
// or else the holding gains, and records those.
#pragma once

#include "units.h"

#include "board/dc_motor.h"
#include "packets.h"

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace sim {
class System;
}
namespace mivo::bringup {
class HostBoard;
}

namespace mivo::ctl::host {

struct ShellOptions {
    std::string bit_file;                                     // empty: the FPGA is configured directly
    std::uint32_t fpga_idcode = mivo::fpga::kSampleIdcode;    // the board's FPGA, mivo-bitinfo's default
    Nanoseconds timeout = 60 * kSecond;                       // for a foreground command
    Nanoseconds settle = 10 * kMillisecond;                   // the board runs this long after boot
    bool log = false;                                         // kernel log lines to err as they come
    std::array<sim::DcMotorParams, sim::kMotorAxes> motors{}; // --motor: each axis's DC motor
    // --gains-dir: the board's directory of the gains file; empty: one of
    // this shell's own, removed when it ends.
    std::string gains_dir;
};

// The words of a command line, split as a shell would: blanks separate words,
// quotes ('...' or "...") and backslashes keep blanks in one. Empty on a syntax
// error, which error then describes.
std::optional<std::vector<std::string>> split_words(const std::string &line, std::string &error);

class SimShell {
  public:
    SimShell(const ShellOptions &options, std::ostream &out, std::ostream &err);
    ~SimShell();
    SimShell(const SimShell &) = delete;
    SimShell &operator=(const SimShell &) = delete;

    // False, with the reason on err, when the board does not come up.
    bool boot();
    // Runs one line (empty lines and # comments are skipped); its status.
    int run_line(const std::string &line);
    // SIGINT to every job still running, then waits for them all.
    void finish();
    int last_status() const { return last_status_; }

  private:
    struct Job;
    bool set_up_axes();
    static bool is_builtin(const std::string &word);
    int run_builtin(const std::vector<std::string> &words);
    // The tool's process, started; the job must outlive it.
    std::unique_ptr<Job> start(const std::string &line, const std::vector<std::string> &words);
    int wait(Job &job);
    // Waits for the job, prints its output and "[exit N]"; its status.
    int report(Job &job);
    Job *find_job(const std::string &word);
    void print_log();

    ShellOptions options_;
    std::ostream &out_;
    std::ostream &err_;
    std::unique_ptr<bringup::HostBoard> host_;
    sim::System *system_ = nullptr;          // host_'s, once booted
    std::vector<std::unique_ptr<Job>> jobs_; // the background ones
    std::string gains_dir_;                  // the one in use
    bool own_gains_dir_ = false;             // made here, removed by the destructor
    int last_status_ = 0;
    bool exit_printed_ = false; // the line's status was printed with its jobs'
};

} // namespace mivo::ctl::host
