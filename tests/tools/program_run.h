// The tools as processes: run an executable with arguments and a standard
// input, and collect its standard output, standard error and exit status.
#pragma once

#include <string>
#include <vector>

namespace tools_test {

struct Outcome {
    int status = -1; // the exit status, or -1 when the process did not exit normally
    std::string out;
    std::string err;
};

Outcome RunProgram(const std::string &program, const std::vector<std::string> &args,
                   const std::string &input = "");

// A file name in the test's temporary directory that no other test process
// and no other call shares.
std::string TempPath(const std::string &name);

// One command of mivo-sim-shell's transcript: the line after "$ ", the lines
// it printed (without the "[exit N]" lines), and the status of its last
// "[exit N]" line (-1 if none).
struct Step {
    std::string command;
    std::vector<std::string> lines;
    int status = -1;
    std::string text() const; // the lines, each with its newline
};

std::vector<Step> ParseTranscript(const std::string &out);

} // namespace tools_test
