/*
 * Runs a program to completion as a child process and cuts a captured command session into steps.
 * RunProgram passes input and output through scratch files named by TempPath, waits for the child,
 * then reads the files back into an Outcome and deletes them. ParseTranscript works on plain text
 * alone, so it can take an Outcome's output or any other string.
 */
#include "program_run.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace tools_test {

namespace {

std::string Slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A sanitizer build's note that the simulated processes' coroutines are beyond
// its full support: the build's, not the program's output.
std::string WithoutSanitizerNotes(const std::string &err) {
    std::string kept;
    // Each piece keeps its own newline, so the surviving text is unchanged byte for byte, even
    // when the last line has no newline.
    std::size_t at = 0;
    while (at < err.size()) {
        std::size_t end = err.find('\n', at);
        end = end == std::string::npos ? err.size() : end + 1;
        std::string line = err.substr(at, end - at);
        if (!(line.rfind("==", 0) == 0 &&
              line.find("WARNING: ASan doesn't fully support makecontext/swapcontext") != std::string::npos))
            kept += line;
        at = end;
    }
    return kept;
}

} // namespace

// The counter makes repeated names distinct within one process: the first RunProgram call gets
// 1_stdin, 2_stdout and 3_stderr if nothing asked for a path before it.
std::string TempPath(const std::string &name) {
    static unsigned counter = 0;
    return mivo_test::scratch_path(std::to_string(++counter) + "_" + name);
}

Outcome RunProgram(const std::string &program, const std::vector<std::string> &args,
                   const std::string &input) {
    const std::string in_path = TempPath("stdin"), out_path = TempPath("stdout"),
                      err_path = TempPath("stderr");
    {
        // The inner scope closes the stream, flushing the input to disk before the child opens it.
        std::ofstream in(in_path, std::ios::binary);
        in << input;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, in_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::vector<std::string> strings;
#ifdef MIVO_TEST_EMULATOR
    // The emulator setting is split on whitespace, so its first word becomes the executable and
    // the program under test one of its arguments.
    std::istringstream emulator(MIVO_TEST_EMULATOR);
    for (std::string word; emulator >> word;)
        strings.push_back(word);
#endif
    strings.push_back(program);
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // argv points into the buffers of strings, which must not grow or change from here until the
    // spawn.
    for (std::string &s : strings)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    pid_t pid;
    // posix_spawn returns its error number instead of setting errno, and does not search PATH for
    // strings[0].
    int spawned = posix_spawn(&pid, strings[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    Outcome outcome;
    if (spawned != 0) {
        outcome.err = std::string("spawn failed: ") + std::strerror(spawned);
    } else {
        int wstatus = 0;
        // A signal can interrupt the wait, so EINTR retries.
        while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
        }
        // A child ended by a signal has no exit code and reports -1.
        outcome.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
        outcome.out = Slurp(out_path);
        outcome.err = WithoutSanitizerNotes(Slurp(err_path));
    }
    std::remove(in_path.c_str());
    std::remove(out_path.c_str());
    std::remove(err_path.c_str());
    return outcome;
}

std::string Step::text() const {
    std::string all;
    for (const std::string &line : lines)
        all += line + "\n";
    return all;
}

std::vector<Step> ParseTranscript(const std::string &out) {
    std::vector<Step> steps;
    std::size_t at = 0;
    while (at < out.size()) {
        std::size_t end = out.find('\n', at);
        std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? out.size() : end + 1;
        if (line.rfind("$ ", 0) == 0) {
            steps.push_back(Step{line.substr(2), {}, -1});
            continue;
        }
        // Status stays -1 until an exit line is seen.
        if (steps.empty())
            steps.push_back(Step{"", {}, -1}); // before the first command: the boot's output
        int status;
        char tail;
        // Requiring both conversions means "[exit 3]" sets status 3, while "[exit 3" stays an
        // ordinary output line.
        if (std::sscanf(line.c_str(), "[exit %d%c", &status, &tail) == 2 && tail == ']')
            steps.back().status = status;
        else
            steps.back().lines.push_back(line);
    }
    return steps;
}

} // namespace tools_test
