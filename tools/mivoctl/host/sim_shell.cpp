/*
 * Boots a simulated board and runs command lines on it, keeping the board's state from one line to
 * the next. boot() must succeed before run_line(), and finish() comes last to collect the
 * background jobs. run_line() splits a line and either starts a tool as a simulated process or
 * runs a builtin; a tool's output gathers in its Job until report() waits for the process and
 * prints it. Simulated time moves only while the kernel is run, so waiting, sleeping and
 * signalling all go through system_->kernel. Jobs stay in jobs_ after they are reported, which
 * keeps their numbers valid.
 */
#include "sim_shell.h"

#include "bitinfo.h"
#include "host_board.h"
#include "libc/process_calls.h"
#include "mivoctl.h"
#include "process_environment.h"

#include "mivo/gains_file.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

namespace mivo::ctl::host {

namespace {

// After SIGINT a command gets this long to end before SIGKILL.
constexpr Nanoseconds kGrace = kSecond;

struct Signal {
    const char *name;
    int number;
};
constexpr Signal kSignals[] = {{"INT", SIGINT}, {"TERM", SIGTERM}, {"KILL", SIGKILL}, {"HUP", SIGHUP}};

// Takes the word with its dash: -SIGTERM and -TERM both give SIGTERM, and -9 is read as a number.
// Names must be in capitals. The word must not be empty, which the caller's test for the dash
// ensures.
std::optional<int> parse_signal(const std::string &word) {
    std::string name = word.substr(1);
    if (name.rfind("SIG", 0) == 0)
        name = name.substr(3);
    for (const Signal &s : kSignals)
        if (name == s.name)
            return s.number;
    std::optional<std::int64_t> number = parse_integer(name, 1, 63);
    if (number)
        return int(*number);
    return std::nullopt;
}

bool is_tool(const std::string &word) {
    return word == "mivoctl" || word == "mivo-bitinfo";
}

} // namespace

// Quotes and backslashes join what they touch, so a'b c'd is the one word ab cd. On a syntax error
// the words found so far are dropped.
std::optional<std::vector<std::string>> split_words(const std::string &line, std::string &error) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    char quote = 0;
    for (std::size_t k = 0; k < line.size(); ++k) {
        char c = line[k];
        if (quote) {
            if (c == quote)
                quote = 0;
            else if (c == '\\' && quote == '"' && k + 1 < line.size())
                word += line[++k];
            else
                word += c;
        } else if (c == '\'' || c == '"') {
            quote = c;
            // Set at the opening quote and not at the first character, so that '' counts as an
            // empty word and is not lost.
            in_word = true;
        } else if (c == '\\') {
            if (k + 1 == line.size()) {
                error = "a backslash ends the line";
                return std::nullopt;
            }
            word += line[++k];
            in_word = true;
        } else if (c == ' ' || c == '\t') {
            // in_word, and not the length of word, decides whether there is something to store; a
            // run of blanks therefore adds no empty words.
            if (in_word)
                words.push_back(word);
            word.clear();
            in_word = false;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (quote) {
        error = std::string("unmatched ") + quote;
        return std::nullopt;
    }
    if (in_word)
        words.push_back(word);
    return words;
}

// One started tool. Its process writes to out and err through a plain pointer, so the Job must
// stay at one address until the process has ended; the unique_ptr may be moved, the object may
// not. A foreground job keeps number 0.
struct SimShell::Job {
    unsigned number = 0; // background jobs from 1
    std::string line;
    std::vector<std::string> words;
    sim::Pid pid = 0;
    std::ostringstream out, err;
    bool reported = false;
};

// The options are copied, but the two streams are held by reference and must outlive the shell.
SimShell::SimShell(const ShellOptions &options, std::ostream &out, std::ostream &err)
    : options_(options), out_(out), err_(err) {}

SimShell::~SimShell() {
    // A directory that the user named is never removed, since own_gains_dir_ is set only for one
    // made in boot(). Errors go to the error_code, so the destructor does not throw for them.
    if (own_gains_dir_) {
        std::error_code ignored;
        std::filesystem::remove_all(gains_dir_, ignored);
    }
}

// The order matters: the gains directory is needed by set_up_axes(), and the FPGA is configured
// before the modules load. A false return can leave a partly built shell, which finish() and the
// destructor accept.
bool SimShell::boot() {
    gains_dir_ = options_.gains_dir;
    if (gains_dir_.empty()) {
        std::string name = (std::filesystem::temp_directory_path() / "mivo-sim-shell-XXXXXX").string();
        // mkdtemp replaces the six X's in place, so name holds the real path only after this call.
        if (!::mkdtemp(name.data())) {
            err_ << "mivo-sim-shell: cannot make a directory for the gains file: " << std::strerror(errno)
                 << '\n';
            return false;
        }
        gains_dir_ = name;
        own_gains_dir_ = true;
    }
    bringup::HostBoardOptions host_options;
    host_options.fpga_idcode = options_.fpga_idcode;
    host_options.motors = options_.motors;
    if (options_.log)
        host_options.log = [this](sim::Nanoseconds now, const std::string &line) {
            err_ << bringup::dmesg_line(now, line) << std::flush;
        };
    host_ = std::make_unique<bringup::HostBoard>(host_options);
    system_ = &host_->system();

    if (options_.bit_file.empty()) {
        host_->configure_directly();
    } else {
        // config itself, on this board's bus: its one result line goes to out.
        out_ << std::flush;
        int status = host_->configure(options_.bit_file);
        // An exit status of 0 is not enough; the FPGA itself must also show as configured.
        if (status != 0 || !host_->board().fpga().configured()) {
            err_ << "mivo-sim-shell: config " << options_.bit_file << " did not configure the FPGA\n";
            return false;
        }
    }
    if (int r = host_->load_modules(); r != 0) {
        err_ << "mivo-sim-shell: insmod " << host_->failed_module() << " failed (" << r << ")\n";
        return false;
    }
    if (!set_up_axes())
        return false;
    system_->kernel.run_for(sim::Nanoseconds(options_.settle));
    return true;
}

// The runner's set-up of a fresh board, in a process of its own: the back-EMF
// wait and on every axis its recorded gains, or else the holding gains, which
// are then recorded (the values stay after the files close).
bool SimShell::set_up_axes() {
    sim::Kernel &kernel = system_->kernel;
    // The process writes to this local by reference. That holds because run_until() below waits
    // for the process to exit before the function goes on.
    std::string failure;
    sim::Pid pid = kernel.spawn("set-up", [this, &failure](sim::Process &p) {
        mivo::host::ProcessCalls calls(p);
        try {
            const GainsFile file(gains_dir_);
            const RecordedGains recorded = file.read();
            // The back-EMF wait is set once, through axis 0, while the gains are set and recorded
            // for every axis. An exception on one axis ends the loop and leaves the later ones
            // alone.
            for (unsigned a = 0; a < mivo::kAxes; ++a) {
                mivo::Axis axis(calls, a);
                if (a == 0)
                    axis.set_bemf_timing(mivo::kBemfWaitMicroseconds);
                set_and_record(axis, recorded[a].value_or(LoopGains{mivo::kHoldingGains, 0}), file);
            }
        } catch (const std::exception &e) {
            failure = e.what();
        }
        p.exit(failure.empty() ? 0 : 1);
    });
    sim::Process *p = kernel.process(pid);
    kernel.run_until([p] { return p->exited(); });
    if (!failure.empty()) {
        err_ << "mivo-sim-shell: setting the axes up failed: " << failure << '\n';
        return false;
    }
    return true;
}

// Only creates the process; the caller has to run the kernel, through wait() or a sleep, for it to
// get anywhere.
std::unique_ptr<SimShell::Job> SimShell::start(const std::string &line,
                                               const std::vector<std::string> &words) {
    auto job = std::make_unique<Job>();
    job->line = line;
    job->words = words;
    // The process uses the copies in the Job and not the parameters, which may be gone by the time
    // it runs. The pointer stays good when the unique_ptr moves into jobs_.
    Job *j = job.get();
    j->pid = system_->kernel.spawn(words[0], [this, j](sim::Process &p) {
        int status;
        if (j->words[0] == "mivoctl") {
            mivo::host::ProcessCalls calls(p);
            ProcessEnvironment env(p, gains_dir_);
            status = run(j->words, calls, env, j->out, j->err);
        } else {
            status = bitinfo::run(j->words, j->out, j->err, options_.fpga_idcode);
        }
        p.exit(status);
    });
    return job;
}

// The time-out counts from this call, not from the start of the process. With the default 60 s, a
// wait that begins at 5 s sends SIGINT at 65 s and SIGKILL at 66 s of virtual time, and then waits
// without a limit.
int SimShell::wait(Job &job) {
    sim::Kernel &kernel = system_->kernel;
    sim::Process *p = kernel.process(job.pid);
    auto exited = [p] { return p->exited(); };
    auto now = [this] { return Nanoseconds(system_->board.clock().now()); };
    try {
        if (!kernel.run_until(exited, sim::Nanoseconds(now() + options_.timeout))) {
            // The notice goes into the job's own err, so it is printed along with that job's
            // output and not ahead of it.
            job.err << "mivo-sim-shell: still running after " << format_seconds(options_.timeout)
                    << " s: SIGINT\n";
            kernel.send_signal(job.pid, SIGINT);
            if (!kernel.run_until(exited, sim::Nanoseconds(now() + kGrace))) {
                job.err << "mivo-sim-shell: still running " << format_seconds(kGrace)
                        << " s after SIGINT: SIGKILL\n";
                kernel.send_signal(job.pid, SIGKILL);
                kernel.run_until(exited);
            }
        }
    } catch (const std::exception &e) {
        // An exception out of the simulation counts as status 1, and the process's own exit status
        // is not read.
        job.err << "mivo-sim-shell: the process failed: " << e.what() << '\n';
        return 1;
    }
    return p->exit_status();
}

// Output first, then errors, then the status line, with a flush between so that the order holds
// when both streams share a terminal. Setting reported keeps wait and finish() from printing the
// job again.
int SimShell::report(Job &job) {
    int status = wait(job);
    out_ << job.out.str() << std::flush;
    err_ << job.err.str() << std::flush;
    out_ << "[exit " << status << "]\n";
    job.reported = true;
    return status;
}

SimShell::Job *SimShell::find_job(const std::string &word) {
    if (word.size() < 2 || word[0] != '%')
        return nullptr;
    // Numbers are positions in jobs_ plus one, so %2 is jobs_[1]. This depends on jobs_ never
    // shrinking. Jobs already reported are found too, and the callers check for that.
    std::optional<std::int64_t> n = parse_integer(word.substr(1), 1, std::int64_t(jobs_.size()));
    return n ? jobs_[std::size_t(*n - 1)].get() : nullptr;
}

void SimShell::print_log() {
    for (const std::string &line : system_->kernel.dmesg())
        out_ << line << (line.empty() || line.back() != '\n' ? "\n" : "");
    // Clearing the log is what makes the next dmesg start after the lines just printed.
    system_->kernel.clear_log();
}

bool SimShell::is_builtin(const std::string &word) {
    return word == "sleep" || word == "rm" || word == "kill" || word == "wait" || word == "dmesg";
}

// Expects at least one word. A builtin with the wrong number of words matches none of the branches
// and ends at the bad arguments message.
int SimShell::run_builtin(const std::vector<std::string> &words) {
    const std::string &word = words[0];
    if (word == "sleep" && words.size() == 2) {
        std::optional<Nanoseconds> duration = parse_duration(words[1]);
        if (!duration) {
            err_ << "sleep: bad duration '" << words[1] << "'\n";
            return 1;
        }
        // Background jobs also advance during this time.
        system_->kernel.run_for(sim::Nanoseconds(*duration));
        return 0;
    }
    if (word == "rm" && words.size() == 2) {
        // The kernel returns a negative errno, hence the sign change for strerror.
        if (int r = system_->kernel.unlink(words[1]); r != 0) {
            err_ << "rm: cannot remove '" << words[1] << "': " << std::strerror(-r) << '\n';
            return 1;
        }
        return 0;
    }
    if (word == "kill" && (words.size() == 2 || words.size() == 3)) {
        // SIGINT stands when no signal is given. A middle word without a dash, or with an unknown
        // name, empties the optional and leads to the usage message.
        std::optional<int> signal = SIGINT;
        if (words.size() == 3)
            signal = words[1][0] == '-' ? parse_signal(words[1]) : std::nullopt;
        Job *job = find_job(words.back());
        if (!signal || !job) {
            err_ << "kill: usage: kill [-SIGNAL] %JOB\n";
            return 1;
        }
        if (system_->kernel.process(job->pid)->exited()) {
            err_ << "kill: job " << job->number << " has ended\n";
            return 1;
        }
        system_->kernel.send_signal(job->pid, *signal);
        return 0;
    }
    if (word == "wait" && words.size() <= 2) {
        std::vector<Job *> waited;
        if (words.size() == 2) {
            Job *job = find_job(words[1]);
            // A job's output is printed once, so a reported job is treated like an unknown one.
            if (!job || job->reported) {
                err_ << "wait: no such job: " << words[1] << '\n';
                return 1;
            }
            waited.push_back(job);
        } else {
            for (auto &job : jobs_)
                if (!job->reported)
                    waited.push_back(job.get());
        }
        // Each job's own status line stands for this one.
        int status = 0;
        // The status is that of the last job waited for: jobs ending with 1 and then 0 give 0.
        for (Job *job : waited) {
            out_ << "[" << job->number << "] " << job->line << '\n';
            status = report(*job);
        }
        // With nothing to wait for this stays false, and run_line() prints the usual exit line.
        exit_printed_ = !waited.empty();
        return status;
    }
    if (word == "dmesg" && words.size() == 1) {
        print_log();
        return 0;
    }
    err_ << word << ": bad arguments\n";
    return 1;
}

int SimShell::run_line(const std::string &line) {
    std::size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#')
        return last_status_;
    // Carriage returns are trimmed as well, so input with CRLF line ends works.
    std::string text = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
    out_ << "$ " << text << '\n';
    std::string error;
    std::optional<std::vector<std::string>> words = split_words(text, error);
    bool background = false;
    // The & must be a word by itself: in hold 0& it remains part of the argument.
    if (words && !words->empty() && words->back() == "&") {
        background = true;
        words->pop_back();
        // Cuts the & from the text kept for the job list. For a line of just &, find_last_not_of
        // gives npos, and adding 1 wraps to 0, which leaves an empty text.
        text = text.substr(0, text.find_last_not_of(" \t&") + 1);
    }
    int status = 1;
    exit_printed_ = false;
    if (!words || words->empty()) {
        err_ << "mivo-sim-shell: " << (words ? "nothing to run before &" : error) << '\n';
    } else if (is_tool(words->front())) {
        std::unique_ptr<Job> job = start(text, *words);
        // report() has already printed the exit line, so this returns before the one at the end.
        if (!background)
            return last_status_ = report(*job);
        // Must be taken before the push_back below, so that the number matches what find_job()
        // expects.
        job->number = unsigned(jobs_.size() + 1);
        out_ << "[" << job->number << "] started\n";
        jobs_.push_back(std::move(job));
        // A successful start counts as 0; the tool's own status comes when the job is reported.
        return last_status_ = 0;
    } else if (background) {
        err_ << "mivo-sim-shell: only the tools run in the background\n";
    } else if (is_builtin(words->front())) {
        status = run_builtin(*words);
    } else {
        err_ << "mivo-sim-shell: unknown command '" << words->front()
             << "' (mivoctl, mivo-bitinfo, sleep, rm, kill, wait, dmesg)\n";
        // The status shells use for a command that is not found.
        status = 127;
    }
    if (!exit_printed_)
        out_ << "[exit " << status << "]\n";
    return last_status_ = status;
}

// Does nothing if the board was never created, as after a failed mkdtemp.
void SimShell::finish() {
    if (!system_)
        return;
    bool any = false;
    for (auto &job : jobs_) {
        if (!job->reported && !system_->kernel.process(job->pid)->exited()) {
            // All running jobs get the signal before any is waited for, so they wind down during
            // the same stretch of virtual time.
            system_->kernel.send_signal(job->pid, SIGINT);
            any = true;
        }
    }
    bool header = false;
    for (auto &job : jobs_) {
        if (job->reported)
            continue;
        if (!header) {
            out_ << "$ " << (any ? "(end of input: SIGINT to the jobs still running)" : "(end of input)")
                 << '\n';
            header = true;
        }
        out_ << "[" << job->number << "] " << job->line << '\n';
        // The last job reported here sets the final status, in place of that of the last line.
        last_status_ = report(*job);
    }
}

} // namespace mivo::ctl::host
