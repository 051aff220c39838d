/*
 * Builds the gnuplot scripts as text, feeds them through a pipe to a spawned gnuplot, and judges
 * how that process ended. The constructor sends a script's setup, draw() sends the rest and closes
 * the pipe, and wait() reaps the process and checks the PNG. A failed start or a broken pipe is
 * only recorded, in pid_ and lost_, until wait() turns it into an exception. The destructor covers
 * a plot that nobody waited for, so no child process is left behind.
 */
#include "plots.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace mivo::runner {

std::string quoted(const std::string &text) {
    std::string out = "'";
    for (char c : text) {
        // Inside gnuplot's single quotes a doubled quote stands for one: it's becomes 'it''s'.
        if (c == '\'')
            out += "''";
        else
            out += c;
    }
    return out + "'";
}

std::string png_setup(const std::string &png, const char *size, const char *key) {
    return std::string("set terminal pngcairo size ") + size + "\nset output " + quoted(png) +
           "\nset datafile separator ','\nset grid\nset key " + key + "\n";
}

PlotScript axis_plot(const std::string &csv, const std::string &png, const std::string &title) {
    std::ostringstream setup, draw;
    setup << png_setup(png, "1200,800", "top right") << "set multiplot layout 2,1 title " << quoted(title)
          << "\n"
          << "set ylabel 'counts'\n";
    // skip 1 passes over the CSV's header row; the empty file name in the second curve means the
    // file named just before it.
    draw << "plot " << quoted(csv) << " skip 1 using 1:2 with lines lw 2 title 'set-point', "
         << "'' skip 1 using 1:3 with lines title 'position'\n"
         << "set ylabel 'PWM drive'\nset xlabel 'time (s)'\nset yrange [-270:270]\n"
         << "plot " << quoted(csv) << " skip 1 using 1:5 with lines title 'PWM'\n"
         << "unset multiplot\nset output\n";
    return {png, setup.str(), draw.str()};
}

bool gnuplot_found() {
    const char *path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    std::size_t from = 0;
    // <= rather than <, so that an empty entry at the end is visited too: "/bin:" has size 5, and
    // the second round starts at 5 with an empty dir, which stands for the current directory.
    while (from <= dirs.size()) {
        std::size_t colon = dirs.find(':', from);
        std::string dir = dirs.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
        if (::access(((dir.empty() ? std::string(".") : dir) + "/gnuplot").c_str(), X_OK) == 0)
            return true;
        if (colon == std::string::npos)
            break;
        from = colon + 1;
    }
    return false;
}

Gnuplot::Gnuplot(const PlotScript &script) : png_(script.png), draw_(script.draw) {
    // Both ends close on exec: another gnuplot started later must not hold
    // this one's input open. The child's standard input is a copy.
    int ends[2];
    // On failure pid_ stays -1, which wait() reports as a gnuplot that could not start.
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The pipe gets descriptor 0 when the runner itself was started with its standard input
    // closed.
    if (ends[0] == STDIN_FILENO)
        ::fcntl(ends[0], F_SETFD, 0); // a dup2 onto itself would keep close-on-exec
    else
        posix_spawn_file_actions_adddup2(&actions, ends[0], STDIN_FILENO);
    char program[] = "gnuplot";
    char *argv[] = {program, nullptr};
    pid_t pid = -1;
    int started = posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
    // The parent gives up its reading end as well: with it open, a write after gnuplot's death
    // would not fail with EPIPE, but could fill the pipe and block.
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[0]);
    if (started != 0) {
        ::close(ends[1]);
        return;
    }
    pid_ = pid;
    input_ = ends[1];
    send(script.setup);
}

Gnuplot::~Gnuplot() {
    // The input must end first: gnuplot reads until end of file, so waitpid would otherwise block
    // for good.
    end_input();
    if (pid_ > 0 && !waited_) {
        int status;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

void Gnuplot::send(const std::string &text) {
    PipeSignalIgnored pipe_signal_ignored;
    // A write may take only part of the text, so the loop goes on from sent. Once lost_ is set,
    // later calls write nothing.
    for (std::size_t sent = 0; sent < text.size() && !lost_;) {
        ssize_t n = ::write(input_, text.data() + sent, text.size() - sent);
        if (n > 0)
            sent += std::size_t(n);
        else if (errno != EINTR)
            lost_ = true;
    }
}

void Gnuplot::end_input() {
    if (input_ >= 0)
        ::close(input_);
    // Makes a repeated call harmless: draw(), wait() and the destructor all come here, and a
    // second close could hit a descriptor that was reused since.
    input_ = -1;
}

void Gnuplot::draw() {
    if (input_ >= 0)
        send(draw_);
    end_input();
}

void Gnuplot::wait() {
    end_input();
    if (pid_ < 0)
        throw std::runtime_error("cannot start gnuplot (Debian package gnuplot-nox)");
    int status = 0;
    while (!waited_ && ::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR)
            throw std::runtime_error("cannot wait for gnuplot drawing " + png_);
    }
    waited_ = true;
    // A spawn whose exec fails after the fork (always so under an emulator
    // such as qemu-user, where the spawn is a plain fork) leaves a child that
    // exits 127, as a shell does for a program it cannot run.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
        throw std::runtime_error("cannot start gnuplot (Debian package gnuplot-nox)");
    // This is the raw wait status, not the exit code: an exit with 1 shows as 256, a death by
    // signal 9 as 9.
    if (status != 0 || lost_)
        throw std::runtime_error("gnuplot failed drawing " + png_ + " (status " + std::to_string(status) +
                                 ")");
    // gnuplot ends with 0 also when its writes failed (a full disk): the file
    // tells.
    if (!png_complete(png_))
        throw std::runtime_error("gnuplot left " + png_ + " incomplete (is the disk full?)");
}

bool png_complete(const std::string &path) {
    static constexpr unsigned char kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // The IEND chunk: length 0, its type, its CRC.
    static constexpr unsigned char kEnd[] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
    std::ifstream in(path, std::ios::binary);
    unsigned char start[sizeof kSignature], end[sizeof kEnd];
    // A file shorter than the 12 bytes of the end chunk fails at the seek, an empty or missing one
    // at the first read.
    if (!in.read(reinterpret_cast<char *>(start), sizeof start) ||
        !in.seekg(-std::streamoff(sizeof end), std::ios::end) ||
        !in.read(reinterpret_cast<char *>(end), sizeof end))
        return false;
    return std::equal(std::begin(start), std::end(start), kSignature) &&
           std::equal(std::begin(end), std::end(end), kEnd);
}

PipeSignalIgnored::PipeSignalIgnored() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &before_);
}

PipeSignalIgnored::~PipeSignalIgnored() {
    sigaction(SIGPIPE, &before_, nullptr);
}

} // namespace mivo::runner
