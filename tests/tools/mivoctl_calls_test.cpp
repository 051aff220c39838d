// mivoctl's command lines down to the device calls they make, against a
// recording stand-in for the system calls: which file, which command, which
// words; and that a bad word makes no call at all.

#include "mivoctl.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace {

// Runs mivoctl's command lines inside the test process and checks the exit status, the two output
// texts and the calls that would have reached the device. RunTool hands the words to
// mivo::ctl::run together with a RecordingCalls, which answers from tables the test fills
// beforehand and logs each open and ioctl in order, and a StillEnvironment whose clock stands at
// 0. The logs are not cleared between runs, so a test that compares them starts with a fresh
// RecordingCalls. The gains-file tests also pass state from run to run through a file in a scratch
// directory, so the order of their runs matters.
struct Ioctl {
    std::string path;
    unsigned command;
    std::vector<unsigned> words; // words 0 to 3
    // The word lists compare by length as well as value, and the recorder logs four words, so an
    // expectation has to spell out the trailing zeros: {7} would not equal {7, 0, 0, 0}.
    bool operator==(const Ioctl &) const = default;
};

// Lets GoogleTest print a readable call when a comparison fails; it finds the operator because it
// sits in the same namespace as Ioctl.
std::ostream &operator<<(std::ostream &out, const Ioctl &c) {
    out << c.path << " ioctl " << c.command << " {";
    for (unsigned w : c.words)
        out << ' ' << w;
    return out << " }";
}

// Fill busy, missing, failing and answers before the run, and read opens, ioctls and open_files()
// after it. Results follow the kernel's convention: zero or a descriptor on success, a negative
// errno on failure.
class RecordingCalls : public mivo::SystemCalls {
  public:
    // Paths whose open fails. A path in both sets counts as missing, because open() looks there
    // first.
    std::set<std::string> busy, missing;
    std::map<unsigned, long> failing;         // command -> -errno
    std::map<unsigned, std::int32_t> answers; // getter command -> its 32-bit result (else 0)
    std::vector<std::string> opens;
    std::vector<Ioctl> ioctls;

    int open(const std::string &path) override {
        // Logged before the outcome is known, so an empty list proves that no open was even tried,
        // not just that none succeeded.
        opens.push_back(path);
        if (missing.count(path))
            return -ENOENT;
        if (busy.count(path))
            return -EBUSY;
        // Descriptors start above the three standard streams and are not reused, so a stale one
        // cannot pass for a file opened later.
        files_[next_] = path;
        return next_++;
    }
    // erase() returns how many entries it removed, so closing the same descriptor twice gives
    // -EBADF the second time.
    int close(int fd) override { return files_.erase(fd) ? 0 : -EBADF; }
    // Reads and writes fail here; the tune run further down depends on this to be cut off at its
    // first read.
    long read(int, void *, std::size_t) override { return -EIO; }
    long write(int, const void *, std::size_t) override { return -EIO; }
    long ioctl(int fd, unsigned command, const mivo_motor_args &args, void *result,
               std::size_t bytes) override {
        // at() throws for a descriptor that is not open, so an ioctl after close cannot slip into
        // the log under some path.
        ioctls.push_back({files_.at(fd), command, {args.word[0], args.word[1], args.word[2], args.word[3]}});
        // A getter without a prepared answer reads as zero instead of leaving the caller's buffer
        // unset. With no result bytes the pointer is not touched.
        if (bytes)
            std::memset(result, 0, bytes);
        // A prepared answer fits only a 32-bit result; a getter with a result of another size
        // keeps its zeros.
        if (auto a = answers.find(command); a != answers.end() && bytes == 4)
            std::memcpy(result, &a->second, 4);
        // Looked up last, so a failing command is still in the log and its result is still filled
        // in.
        auto f = failing.find(command);
        return f == failing.end() ? 0 : f->second;
    }
    // Files opened and not yet closed; anything but 0 after a run means the tool kept a
    // descriptor.
    std::size_t open_files() const { return files_.size(); }

  private:
    std::map<int, std::string> files_;
    int next_ = 3;
};

// Time does not advance and no interrupt arrives, so a run's outcome depends only on its words,
// the prepared answers and the gains file.
class StillEnvironment : public mivo::ctl::Environment {
  public:
    mivo::ctl::Nanoseconds now() override { return 0; }
    void catch_interrupt() override {}
    bool interrupted() override { return false; }
    // A scratch directory, so that lines setting gains without --gains-dir stay away from the
    // user's own record.
    std::string gains_directory() override { return mivo_test::scratch_path("gains-dir"); }
};

struct Result {
    int status;
    std::string out, err;
};

// Puts the program name first, as in argv, so an empty list of words stands for a bare "mivoctl".
// Output and errors go to separate streams because the tests check them apart.
Result RunTool(RecordingCalls &calls, const std::vector<std::string> &words) {
    std::vector<std::string> args = {"mivoctl"};
    args.insert(args.end(), words.begin(), words.end());
    StillEnvironment env;
    std::ostringstream out, err;
    int status = mivo::ctl::run(args, calls, env, out, err);
    return {status, out.str(), err.str()};
}

const std::string kMotor0 = "/dev/mivo_motor0", kMotor1 = "/dev/mivo_motor1", kMotor2 = "/dev/mivo_motor2",
                  kMotor3 = "/dev/mivo_motor3";

struct CallCase {
    std::vector<std::string> words;
    std::vector<Ioctl> expected;
};

// Negative values are expected as their 32-bit two's complement, so -2 becomes 0xFFFFFFFE, and
// unused words must be 0. Settings given without an axis go through motor 0, the first file that
// opens. Several settings or axes on one line keep the order typed: "stop 3 1" reaches motor 3
// before motor 1.
TEST(ToolsMivoctlCalls, EachSetterReachesItsCommandWithItsWords) {
    const CallCase cases[] = {
        {{"set", "2", "gains", "1", "-2", "3", "4"}, {{kMotor2, 16, {1, 0xFFFFFFFEu, 3, 4}}}},
        {{"set", "1", "max-integral", "1000"}, {{kMotor1, 18, {1000, 0, 0, 0}}}},
        {{"set", "1", "max-error", "-7"}, {{kMotor1, 17, {0xFFFFFFF9u, 0, 0, 0}}}},
        {{"set", "3", "bemf-offset", "-3"}, {{kMotor3, 8, {0xFFFFFFFDu, 0, 0, 0}}}},
        {{"set", "0", "bemf-calibrate", "0xffff"}, {{kMotor0, 14, {0xFFFF, 0, 0, 0}}}},
        {{"set", "0", "mode", "65535"}, {{kMotor0, 3, {0xFFFF, 0, 0, 0}}}},
        {{"set", "bemf-timing", "255"}, {{kMotor0, 15, {255, 0, 0, 0}}}},
        {{"set", "2", "period", "7"}, {{kMotor2, 0, {7, 0, 0, 0}}}},
        {{"set", "write-queue-size", "256"}, {{kMotor0, 23, {256, 0, 0, 0}}}},
        {{"set", "read-queue-size", "4"}, {{kMotor0, 25, {4, 0, 0, 0}}}},
        {{"set", "1", "mode", "1", "max-error", "2", "period", "3"},
         {{kMotor1, 3, {1, 0, 0, 0}}, {kMotor1, 17, {2, 0, 0, 0}}, {kMotor1, 0, {3, 0, 0, 0}}}},
        {{"position", "set", "1", "-1"}, {{kMotor1, 9, {0xFFFFFFFFu, 0, 0, 0}}}},
        {{"stop", "3", "1"}, {{kMotor3, 24, {0, 0, 0, 0}}, {kMotor1, 24, {0, 0, 0, 0}}}},
        {{"flush", "0"}, {{kMotor0, 22, {0, 0, 0, 0}}}},
    };
    for (const CallCase &c : cases) {
        RecordingCalls calls;
        Result r = RunTool(calls, c.words);
        std::string line = testing::PrintToString(c.words);
        EXPECT_EQ(r.status, 0) << line << '\n' << r.err;
        EXPECT_EQ(calls.ioctls, c.expected) << line;
        EXPECT_EQ(calls.open_files(), 0u) << line << ": every file is closed again";
    }
}

// Axis 0 is busy and axis 1 missing, so both settings must land on axis 2, and the output names
// the file used.
TEST(ToolsMivoctlCalls, ModuleWideSettingGoesThroughTheFirstFreeAxis) {
    RecordingCalls calls;
    calls.busy = {kMotor0};
    calls.missing = {kMotor1};
    Result r = RunTool(calls, {"set", "period", "9", "read-queue-size", "8"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(calls.ioctls, (std::vector<Ioctl>{{kMotor2, 0, {9, 0, 0, 0}}, {kMotor2, 25, {8, 0, 0, 0}}}));
    EXPECT_EQ(r.out, "all axes: period 9 (through /dev/mivo_motor2)\n"
                     "all axes: read-queue-size 8 (through /dev/mivo_motor2)\n");

    // With no axis free the tool gives up after the last one, so the error names motor 3.
    RecordingCalls all_busy;
    all_busy.busy = {kMotor0, kMotor1, kMotor2, kMotor3};
    r = RunTool(all_busy, {"set", "period", "9"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "mivoctl set: open on /dev/mivo_motor3: " + std::string(std::strerror(EBUSY)) + "\n");
}

// The whole line has to be checked before the first open: "mode 1 max-error zz" must not set the
// mode and then fail. Several values sit just past a limit, such as 65536 for a mode of at most
// 65535. The queue sizes break one rule each: 260 is a multiple of 4 but above 256, while 22 is in
// range but no multiple of 4.
TEST(ToolsMivoctlCalls, BadWordsMakeNoDeviceCall) {
    const std::vector<std::vector<std::string>> cases = {
        {"set", "0", "mode", "65536"},
        {"set", "0", "bemf-offset", "-32769"},
        {"set", "0", "bemf-calibrate", "-1"},
        {"set", "0", "gains", "1", "2", "3"},
        {"set", "0", "gains", "1", "2", "3", "x"},
        {"set", "0", "gains", "1", "2", "3", "mode", "4"},
        {"set", "0", "period", "256"},
        {"set", "0", "bemf-timing", "256"},
        {"set", "0", "write-queue-size", "0"},
        {"set", "0", "write-queue-size", "260"},
        {"set", "0", "read-queue-size", "22"},
        {"set", "0", "max-integral", "2147483648"},
        {"set", "4", "mode", "1"},
        {"set", "0", "mode", "1", "max-error", "zz"},
        {"set", "mode", "1"},
        {"set", "0"},
        {"set", "0", "nosuch", "1"},
        {"set"},
        {"pwm", "0", "256"},
        {"pwm", "0"},
        {"position", "set", "4", "0"},
        {"position", "set", "0", "1.5"},
        {"stop"},
        {"flush", "x"},
        {"status", "7"},
        {"hold", "0", "--for", "1h"},
        {"watch", "0", "--every", "-1"},
        {"move", "0"},
        {"move", "0", "--to", "5", "--file", "f"},
        {"move", "0", "--file", "f", "--speed", "5"},
        {"move", "0", "--to", "5", "--speed", "0"},
        {"frobnicate"},
        {},
    };
    for (const std::vector<std::string> &words : cases) {
        RecordingCalls calls;
        Result r = RunTool(calls, words);
        std::string line = testing::PrintToString(words);
        EXPECT_EQ(r.status, 1) << line;
        EXPECT_EQ(r.out, "") << line;
        EXPECT_NE(r.err, "") << line;
        // front() is evaluated only when the expectation fails, which is when the list has an
        // element.
        EXPECT_TRUE(calls.opens.empty()) << line << " opened " << calls.opens.front();
    }
}

TEST(ToolsMivoctlCalls, BadWordIsNamedInTheMessage) {
    struct Case {
        std::vector<std::string> words;
        std::string err;
    };
    const Case cases[] = {
        {{"set", "0", "mode", "65536"}, "mivoctl set: mode: bad value '65536' (0 to 65535)\n"},
        {{"set", "0", "read-queue-size", "22"},
         "mivoctl set: read-queue-size: bad value '22' (4 to 256, a multiple of 4)\n"},
        {{"set", "0", "gains", "1", "2", "3"}, "mivoctl set: gains takes 4 values, 3 given\n"},
        {{"set", "mode", "1"},
         "mivoctl set: mode is set per axis: give the axis first (mivoctl set AXIS mode ...)\n"},
        {{"set", "6", "mode", "1"}, "mivoctl set: axis 6: the axes are 0 to 3\n"},
        {{"hold", "0", "--for", "1h"},
         "mivoctl hold: --for: bad duration '1h' (a number with us, ms, s or min, as 2s or 500ms)\n"},
        {{"move", "0", "--to", "10", "--lead", "2s"},
         "mivoctl move: --lead: bad duration '2s' (above 0, at most 1s, as 5ms)\n"},
        {{"move", "0", "--to", "10", "--accel-lead", "0"},
         "mivoctl move: --accel-lead: bad duration '0' (above 0, at most 1s, as 5ms)\n"},
    };
    for (const Case &c : cases) {
        RecordingCalls calls;
        EXPECT_EQ(RunTool(calls, c.words).err, c.err);
    }
    RecordingCalls calls;
    Result r = RunTool(calls, {"set", "0", "gainz", "1"});
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the rest of the list of known settings is left open.
    EXPECT_EQ(r.err.rfind("mivoctl set: unknown setting 'gainz' (known: gains, ", 0), 0u) << r.err;
}

// Settings are applied one by one, without rollback: the mode is set and reported before the queue
// size fails. The file must be closed on this path too.
TEST(ToolsMivoctlCalls, DeviceErrorNamesFileCommandAndErrno) {
    RecordingCalls calls;
    calls.failing[23] = -EINVAL;
    Result r = RunTool(calls, {"set", "1", "mode", "2", "write-queue-size", "8"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "axis 1: mode 2\n");
    EXPECT_EQ(r.err, "mivoctl set: ioctl 23 (set write queue size) on /dev/mivo_motor1: " +
                         std::string(std::strerror(EINVAL)) + "\n");
    EXPECT_EQ(calls.open_files(), 0u);

    RecordingCalls missing;
    missing.missing = {kMotor2};
    r = RunTool(missing, {"position", "set", "2", "5"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "mivoctl position set: open on /dev/mivo_motor2: " + std::string(std::strerror(ENOENT)) + "\n");
}

TEST(ToolsMivoctlCalls, HelpOfEachSubcommandExitsZero) {
    const std::vector<std::vector<std::string>> cases = {
        {"--help"},
        {"status", "--help"},
        {"set", "--help"},
        {"position", "--help"},
        {"position", "get", "--help"},
        {"position", "set", "-h"},
        {"stop", "--help"},
        {"flush", "--help"},
        {"hold", "--help"},
        {"pwm", "--help"},
        {"watch", "--help"},
        {"move", "--help"},
        {"gains", "--help"},
        {"gains", "show", "--help"},
        {"gains", "save", "--help"},
        {"gains", "load", "--help"},
    };
    for (const std::vector<std::string> &words : cases) {
        RecordingCalls calls;
        Result r = RunTool(calls, words);
        // Builds the expected usage line from the words that are not options: "position set -h"
        // gives "Usage: mivoctl position set".
        std::string usage = "Usage: mivoctl";
        for (const std::string &w : words)
            if (w[0] != '-')
                usage += " " + w;
        EXPECT_EQ(r.status, 0) << testing::PrintToString(words);
        EXPECT_NE(r.out.find(usage + " "), std::string::npos) << r.out;
        EXPECT_TRUE(calls.opens.empty());
    }
}

// --- the gains file ------------------------------------------------------------

// The text of a file, or "" when it is missing.
std::string FileText(const std::string &path) {
    // A stream that failed to open inserts nothing, so a missing file and an empty one both read
    // as "".
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Creates the parent directories and replaces old contents. The temporary stream closes at the end
// of its statement, so the text is on file before the tool reads it.
void WriteFile(const std::string &path, const std::string &text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
}

TEST(ToolsMivoctlCalls, GainsSetAreRecordedAndLoadedAgain) {
    const std::string dir = mivo_test::scratch_path("recorded");
    const std::string file = dir + "/gains";
    const std::string option = "--gains-dir=" + dir;
    RecordingCalls calls;
    Result r =
        RunTool(calls, {"--gains-dir", dir, "set", "2", "gains", "1", "-2", "3", "4", "max-integral", "50"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(FileText(file), "# mivo gains: axis P I D V max-integral\n2 1 -2 3 4 50\n");
    // An integral bound alone keeps the recorded gains; one for an axis
    // without a record is set but not recorded.
    r = RunTool(calls, {option, "set", "2", "max-integral", "60"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = RunTool(calls, {option, "set", "0", "max-integral", "70"});
    EXPECT_EQ(r.out,
              "axis 0: max-integral 70 (not recorded: the axis's gains are not recorded in " + file + ")\n");
    r = RunTool(calls, {option, "gains", "save", "0", "2048", "0", "16384", "0"});
    EXPECT_EQ(r.out, "axis 0: recorded P 2048, I 0, D 16384, V 0, max-integral 0 in " + file + "\n");
    // Records are kept in axis order, not in the order written: axis 0 was saved last yet comes
    // first. Axis 2 carries the bound of 60 from the earlier set.
    EXPECT_EQ(FileText(file), "# mivo gains: axis P I D V max-integral\n0 2048 0 16384 0 0\n2 1 -2 3 4 60\n");
    // Axes are shown in the order asked for, and one without a record is reported here, not
    // treated as an error as it is by load.
    r = RunTool(calls, {option, "gains", "show", "2", "1"});
    EXPECT_EQ(r.out, "gains recorded in " + file +
                         ":\naxis 2: P 1, I -2, D 3, V 4, max-integral 60\naxis 1: none recorded\n");

    // load sets what is recorded (commands 16 and 18) on every recorded axis,
    // or on those named; a named axis without a record is an error.
    RecordingCalls load;
    r = RunTool(load, {option, "gains", "load"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(load.ioctls, (std::vector<Ioctl>{{kMotor0, 16, {2048, 0, 16384, 0}},
                                               {kMotor0, 18, {0, 0, 0, 0}},
                                               {kMotor2, 16, {1, 0xFFFFFFFEu, 3, 4}},
                                               {kMotor2, 18, {60, 0, 0, 0}}}));
    EXPECT_EQ(load.open_files(), 0u);
    RecordingCalls unrecorded;
    r = RunTool(unrecorded, {option, "gains", "load", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "mivoctl gains load: axis 1: no gains recorded in " + file + "\n");
    EXPECT_TRUE(unrecorded.opens.empty());

    // tune without --gains puts the recorded gains back, here after its first
    // read failed.
    RecordingCalls tune;
    tune.answers[MIVO_MOTOR_GET_FREQUENCY] = 1000;
    r = RunTool(tune, {option, "tune", "2"});
    EXPECT_EQ(r.status, 1);
    std::vector<Ioctl> gains_calls;
    for (const Ioctl &c : tune.ioctls)
        if (c.command == 16 || c.command == 18)
            gains_calls.push_back(c);
    // Stops the test here if it fails, since the lines below step back two elements and index the
    // first two.
    ASSERT_GE(gains_calls.size(), 2u) << r.err;
    EXPECT_EQ(std::vector<Ioctl>(gains_calls.end() - 2, gains_calls.end()),
              (std::vector<Ioctl>{{kMotor2, 16, {1, 0xFFFFFFFEu, 3, 4}}, {kMotor2, 18, {60, 0, 0, 0}}}));
    // Each call must equal the first of its command. As the last pair was just checked against the
    // record, this proves that no other values were set in between.
    for (const Ioctl &c : gains_calls)
        EXPECT_EQ(c, gains_calls[c.command == 16 ? 0 : 1]) << "no other gains were set";
}

TEST(ToolsMivoctlCalls, AGainsFileThatIsNoRecordIsRefusedByLine) {
    struct Case {
        const char *text;
        std::string err; // after "FILE:"
    };
    const Case cases[] = {
        {"0 1 2 3 4\n", "1: 5 fields, where a record has 6: axis P I D V max-integral"},
        {"# a comment\n\n4 1 2 3 4 5\n", "3: '4' is not an axis, 0 to 3"},
        {"1 1 2 3 4 5\n1 1 2 3 4 5\n", "2: a second record of axis 1"},
        {"1 1 2 3 4 2147483648\n", "1: '2147483648' is not a 32-bit integer"},
        {"1 1 2.5 3 4 5\n", "1: '2.5' is not a 32-bit integer"},
    };
    for (const Case &c : cases) {
        const std::string dir = mivo_test::scratch_path("bad");
        WriteFile(dir + "/gains", c.text);
        // Setting gains has to refuse a bad file as well, since recording them rewrites the file
        // that holds the other axes' records. The first list names its type so that the loop can
        // deduce the element type.
        for (const std::vector<std::string> &words : {std::vector<std::string>{"gains", "show"},
                                                      {"gains", "load"},
                                                      {"set", "1", "gains", "1", "2", "3", "4"}}) {
            RecordingCalls calls;
            std::vector<std::string> args = {"--gains-dir", dir};
            args.insert(args.end(), words.begin(), words.end());
            Result r = RunTool(calls, args);
            EXPECT_EQ(r.status, 1) << c.text;
            // The text before the path differs between the three commands, so only the part from
            // the path to the end of the line is searched for.
            EXPECT_NE(r.err.find(dir + "/gains:" + c.err + "\n"), std::string::npos) << r.err;
        }
        EXPECT_EQ(FileText(dir + "/gains"), c.text) << "a bad file is left as it is";
    }
    // A directory that cannot be: the gains are set, the error says why they
    // are not recorded.
    const std::string blocker = mivo_test::scratch_path("a-file");
    // A regular file used as a parent directory makes the open fail even for root, which
    // permission bits would not do.
    WriteFile(blocker, "");
    RecordingCalls calls;
    Result r = RunTool(calls, {"--gains-dir", blocker + "/sub", "set", "1", "gains", "1", "2", "3", "4"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "mivoctl set: cannot open " + blocker + "/sub/gains: Not a directory\n");
    // The device call comes before the recording, so the gains are in force although the run ends
    // with status 1.
    EXPECT_EQ(calls.ioctls, (std::vector<Ioctl>{{kMotor1, 16, {1, 2, 3, 4}}}));
}

} // namespace
