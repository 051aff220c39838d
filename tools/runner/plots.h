// The runner's plots: PNGs drawn by gnuplot from the CSV files, one gnuplot
// process per plot, all at once. Each is started before the run, with the part
// of its script that needs no data (the terminal, the output file, the layout),
// so that its own start-up (loading its libraries, fonts and terminal: about a
// third of a plot's host time) overlaps the simulation; the part that reads the
// CSV file is sent once that file is complete.
#pragma once

#include <csignal>
#include <string>
#include <sys/types.h>

namespace mivo::runner {

struct PlotScript {
    std::string png;   // the file it draws
    std::string setup; // what needs no data: sent as gnuplot starts
    std::string draw;  // what reads the data: sent once the CSV file is complete
};

// One axis (set-point and position above, PWM below) from its CSV.
PlotScript axis_plot(const std::string &csv, const std::string &png, const std::string &title);

// A gnuplot string of text.
std::string quoted(const std::string &text);

// The opening that every plot's setup shares: a PNG of the size given ("1200,800")
// into png, comma-separated data, a grid and the key where given ("top right").
std::string png_setup(const std::string &png, const char *size, const char *key);

// Whether an executable gnuplot is on the PATH.
bool gnuplot_found();

// Whether the file is a whole PNG: its signature first, its IEND chunk last.
bool png_complete(const std::string &path);

// One gnuplot process drawing one PNG. The writes into its input happen on the
// thread that calls the constructor and draw().
class Gnuplot {
  public:
    // Starts gnuplot (from the PATH) and sends it the setup. A gnuplot that
    // cannot start is reported by wait().
    explicit Gnuplot(const PlotScript &script);
    // One that was not waited for: its input ended (it draws nothing more) and
    // the process waited for.
    ~Gnuplot();
    Gnuplot(const Gnuplot &) = delete;
    Gnuplot &operator=(const Gnuplot &) = delete;

    // Sends the rest of the script and ends gnuplot's input.
    void draw();
    // Waits until gnuplot has ended; throws std::runtime_error when it could
    // not start, stopped reading its script, failed or left its PNG incomplete.
    void wait();

  private:
    void send(const std::string &text);
    void end_input();

    std::string png_, draw_;
    pid_t pid_ = -1;      // -1: it could not start
    bool waited_ = false; // the process has ended and been reaped
    int input_ = -1;      // the writing end of its standard input
    bool lost_ = false;   // a write found gnuplot gone
};

// While it lives, a write into a pipe whose reader has gone (a gnuplot that
// ended early) fails with EPIPE instead of ending the process with SIGPIPE.
// Process-wide: Gnuplot holds one only around each write.
class PipeSignalIgnored {
  public:
    PipeSignalIgnored();
    ~PipeSignalIgnored();
    PipeSignalIgnored(const PipeSignalIgnored &) = delete;
    PipeSignalIgnored &operator=(const PipeSignalIgnored &) = delete;

  private:
    struct sigaction before_ {};
};

} // namespace mivo::runner
