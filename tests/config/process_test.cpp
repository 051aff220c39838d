// The host's config executable as a process: its standard output, standard
// error and exit status.

#include "bitfile.h"

#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// POSIX has the program declare this itself; it is the environment handed on to the child below.
extern char **environ;

namespace {

// Each test runs in a process of its own, in parallel with the others, with
// its own scratch directory.
std::string UniqueTemp(const std::string &name) {
    return mivo_test::scratch_path(name);
}

// If the process could not be started, status is -1 and err holds the reason, so the comparison of
// err prints it.
struct Outcome {
    int status; // exit status, or -1 if the process did not exit normally
    std::string out;
    std::string err;
};

// A file that cannot be opened reads as empty, the same as one with no output.
std::string Slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs config with args and MIVO_FPGA_KNOBS=knobs (unset if empty).
Outcome RunConfig(const std::vector<std::string> &args, const std::string &knobs = "") {
    // Both names are the same for every run within a test. That works because each run truncates
    // the files and they are read back before this function returns.
    const std::string out_path = UniqueTemp("config_out.txt"), err_path = UniqueTemp("config_err.txt");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);

    std::vector<std::string> env_strings;
    // An inherited setting is dropped, so knobs set in the developer's shell cannot change a
    // result. 16 is the length of the name with its equals sign, which keeps longer names with the
    // same start.
    for (char **e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "MIVO_FPGA_KNOBS=", 16) != 0)
            env_strings.emplace_back(*e);
    if (!knobs.empty())
        env_strings.push_back("MIVO_FPGA_KNOBS=" + knobs);
    // The pointers go into env_strings, so they are taken only once it is complete: a later
    // push_back could move the strings.
    std::vector<char *> env;
    for (std::string &s : env_strings)
        env.push_back(s.data());
    // The array has no length of its own; the null pointer marks its end, as it does for argv
    // below.
    env.push_back(nullptr);

    std::vector<std::string> argv_strings = {MIVO_CONFIG_EXE};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &s : argv_strings)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    pid_t pid;
    // posix_spawn returns the error number and does not set errno, hence strerror(spawned).
    int spawned = posix_spawn(&pid, MIVO_CONFIG_EXE, &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return {-1, "", std::string("spawn failed: ") + std::strerror(spawned)};
    int wstatus = 0;
    // A signal may interrupt the wait before the child has ended, so only that error is tried
    // again.
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    // An exit status keeps 8 bits, so a main that returns -1 is seen as 255. A child killed by a
    // signal gives -1, which no case expects.
    return {WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1, Slurp(out_path), Slurp(err_path)};
}

// The stream is closed on return, so the bytes are in the file before a process opens it.
std::string WriteFixture(const std::string &name, const mkbit::Bytes &bytes) {
    std::string path = UniqueTemp(name);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    return path;
}

// Only the data is replaced; the header texts are the defaults of mkbit::BitFile.
std::string BitFixture(const std::string &name, mkbit::Bytes data) {
    mkbit::BitFile file;
    file.data = std::move(data);
    return WriteFixture(name, mkbit::Serialize(file));
}

// The whole of standard output is compared, line end included; knobs may be empty, which leaves
// the variable unset.
struct ProcessCase {
    const char *name;
    std::vector<std::string> args;
    std::string knobs;
    std::string out;
    int status;
};

// The fixture files are written once, before the first test of the suite, and their paths are
// shared by the tests, which only read them.
class ConfigProcess : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        good = BitFixture("good.bit", mkbit::FpgaData(mkbit::GeneratePayload(64, 5)));
        xc3s200 = BitFixture("xc3s200.bit", PartStream("XC3S200"));
        xc3s50an = BitFixture("xc3s50an.bit", PartStream("XC3S50AN"));
        // 16-bit packets after AA995566, as a later generation writes them.
        later = BitFixture("later.bit", {0xFF, 0xFF, 0xFF, 0xFF, 0xAA, 0x99, 0x55, 0x66, 0x30, 0xA1, 0x00,
                                         0x07, 0x20, 0x00, 0x31, 0xA1, 0x04, 0x30, 0x30, 0xA1, 0x00, 0x0D});
        // 0x20001 is 131073, one byte above the largest data the program takes.
        too_long = BitFixture("too_long.bit", mkbit::Bytes(0x20001, 0xFF));
        // Written directly, since BitFixture would put a header around the empty data.
        empty = WriteFixture("empty.bit", {});
        // The header is well formed, so this gets past the parse and fails only when the data is
        // sent.
        garbage = BitFixture("garbage.bit", {0x01, 0x02, 0x03});
    }
    static mkbit::Bytes PartStream(const char *part) {
        return mkbit::PacketStream(
            mkbit::ForPart(mivo::fpga::DeviceNamed(part), mkbit::GeneratePayload(64, 5)));
    }
    static inline std::string good, too_long, empty, garbage, xc3s200, xc3s50an, later;
};

// The rows also fix the order of the checks. A missing argument and a parse error are reported
// even with devmem_fails set, so both come before /dev/mem is opened. Where fpga is given twice
// the last one counts, and its part may be written in lower case and without the leading letters.
TEST_F(ConfigProcess, OneLineOnStandardOutputNothingOnStandardError) {
    const ProcessCase cases[] = {
        {"no argument", {}, "", "Usage: config <file.bit>\n", 255},
        {"no argument, /dev/mem refused", {}, "devmem_fails", "Usage: config <file.bit>\n", 255},
        {"missing file", {UniqueTemp("no_such.bit")}, "", "Cannot open file\n", 255},
        {"empty file", {empty}, "", "Cannot parse bitstream\n", 255},
        {"data above 131072 bytes", {too_long}, "", "Cannot parse bitstream\n", 255},
        {"a file that never ends", {"/dev/zero"}, "", "Cannot parse bitstream\n", 255},
        {"parse error before /dev/mem is needed", {empty}, "devmem_fails", "Cannot parse bitstream\n", 255},
        {"/dev/mem refused", {good}, "devmem_fails", "Cannot open /dev/mem: Permission denied\n", 255},
        {"done already high", {good}, "done_already_high", "Done has not been cleared\n", 255},
        {"ready falls after byte 5", {good}, "ready_falls_after=5", "Configuration error\n", 255},
        {"data without a sync word", {garbage}, "", "Configuration failed\n", 255},
        {"done never rises", {good}, "done_never_rises", "Configuration failed\n", 255},
        {"a fixture of ours", {good}, "", "Configuration successful\n", 0},
        {"a plain XC3S part", {xc3s200}, "fpga=XC3S200", "Configuration successful\n", 0},
        {"a 16-bit part", {xc3s50an}, "done_never_rises,fpga=xc3s50an", "Configuration failed\n", 255},
        {"a 16-bit part, the last knob",
         {xc3s50an},
         "fpga=XC3S200,fpga=3s50an",
         "Configuration successful\n",
         0},
        {"another part's file", {xc3s200}, "", "Configuration error\n", 255},
        {"the other form's file, 32-bit board", {xc3s50an}, "", "Configuration failed\n", 255},
        {"the other form's file, 16-bit board", {good}, "fpga=XC3S700A", "Configuration error\n", 255},
        {"a later generation's form", {later}, "", "Configuration error\n", 255},
        {"the build's sample", {MIVO_SAMPLE_BIT}, "", "Configuration successful\n", 0},
    };
    for (const ProcessCase &c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = RunConfig(c.args, c.knobs);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.status, c.status);
    }
}

// The message has to come from the first argument, the empty file; the others name no file at all.
TEST_F(ConfigProcess, FurtherArgumentsAreIgnored) {
    Outcome o = RunConfig({empty, "extra", "more"});
    EXPECT_EQ(o.out, "Cannot parse bitstream\n");
    EXPECT_EQ(o.status, 255);
}

// Bad knobs end with status 2 and nothing on standard output, apart from the 255 of a failed
// configuration. A knob that lacks its value is reported as unknown, and one bad entry is enough
// even behind a good one.
TEST_F(ConfigProcess, BadKnobsAreRefusedOnStandardError) {
    const std::pair<const char *, const char *> cases[] = {
        {"no_such_knob", "config: MIVO_FPGA_KNOBS: unknown knob \"no_such_knob\"\n"},
        {"ready_falls_after", "config: MIVO_FPGA_KNOBS: unknown knob \"ready_falls_after\"\n"},
        {"fpga", "config: MIVO_FPGA_KNOBS: unknown knob \"fpga\"\n"},
        {"ready_falls_after=0",
         "config: MIVO_FPGA_KNOBS: ready_falls_after wants a byte count from 1, not \"0\"\n"},
        {"ready_falls_after=-3",
         "config: MIVO_FPGA_KNOBS: ready_falls_after wants a byte count from 1, not \"-3\"\n"},
        {"done_never_rises,ready_falls_after=5x",
         "config: MIVO_FPGA_KNOBS: ready_falls_after wants a byte count from 1, not \"5x\"\n"},
    };
    for (const auto &[knobs, message] : cases) {
        SCOPED_TRACE(knobs);
        Outcome o = RunConfig({good}, knobs);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, message);
        EXPECT_EQ(o.status, 2);
    }
    Outcome part = RunConfig({good}, "fpga=XC3S9");
    EXPECT_EQ(part.out, "");
    // rfind from position 0 can match only at the start, so this tests the beginning of the
    // message and leaves the rest of the part list free to change.
    EXPECT_EQ(
        part.err.rfind("config: MIVO_FPGA_KNOBS: fpga: no FPGA named XC3S9 is known (the parts: XC3S50, ", 0),
        0u)
        << part.err;
    EXPECT_EQ(part.status, 2);
    // 1 is the smallest count accepted, next to the refused 0 above.
    Outcome first = RunConfig({good}, "ready_falls_after=1");
    EXPECT_EQ(first.out, "Configuration error\n") << "ready drops after the first byte";
}

} // namespace
