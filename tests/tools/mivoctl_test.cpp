// mivoctl as a process on the simulated board: mivo-sim-shell boots the board
// (FPGA, both modules, a DC motor on every axis) and runs a script of command
// lines, each tool in a simulated process of its own, in order.

#include "bitfile.h"
#include "mivo/motion.hpp"
#include "program_run.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

namespace {

using tools_test::Outcome;
using tools_test::Step;

// Writes the script to the shell's input with a newline after each line, the last included, and
// passes the options as its arguments. One call is one boot, so settings and positions carry over
// between the lines of one script but not into the next call, unless both calls name the same
// --gains-dir.
Outcome Shell(const std::vector<std::string> &script, const std::vector<std::string> &options = {}) {
    std::string input;
    for (const std::string &line : script)
        input += line + "\n";
    return tools_test::RunProgram(MIVO_SIM_SHELL, options, input);
}

// The steps of the transcript, which must be one per line of the script.
std::vector<Step> Steps(const Outcome &outcome, const std::vector<std::string> &script) {
    // EXPECT rather than ASSERT because a function that returns a value cannot use ASSERT. A wrong
    // number of steps is therefore reported with the whole output, and the loop compares as many
    // commands as both sides have.
    std::vector<Step> steps = tools_test::ParseTranscript(outcome.out);
    EXPECT_EQ(steps.size(), script.size()) << outcome.out << outcome.err;
    for (std::size_t k = 0; k < steps.size() && k < script.size(); ++k)
        EXPECT_EQ(steps[k].command, script[k]);
    // Pads or cuts to the script's length, so a caller may index a step for any line of its script
    // even after the count check has failed. Padded steps are default ones, and the checks on them
    // then fail instead of reading past the end.
    steps.resize(script.size());
    return steps;
}

// Splits on runs of white space, so the result does not depend on column widths; a blank line
// gives no words.
std::vector<std::string> Words(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

// The rows of a table whose first word is a number (n).
std::vector<std::vector<long>> NumberRows(const Step &step) {
    // A row counts when its first word is all digits, which drops the headings, the lines that
    // begin with "axis" or "#", and also a row that would start with a minus sign.
    std::vector<std::vector<long>> rows;
    for (const std::string &line : step.lines) {
        std::vector<std::string> words = Words(line);
        if (words.empty() || words[0].find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::vector<long> row;
        // Words with a decimal point are scaled by 1000 to fit a table of whole numbers: a time of
        // 0.100 s becomes 100, its milliseconds. Rounding keeps a product that falls just under a
        // whole number from losing one.
        for (const std::string &w : words)
            row.push_back(w.find('.') != std::string::npos ? std::lround(std::atof(w.c_str()) * 1000)
                                                           : std::atol(w.c_str()));
        rows.push_back(row);
    }
    return rows;
}

const std::string kStatusHeader = "axis   position   velocity  current     bemf   pwm  done\n";
// An idle axis's row from after its four-character axis number, so a test writes "   2" in front
// of it. It ends in a newline to fit the raw output; comparisons with a step's lines, which have
// none, cut the last character off. With the axis number a row has seven words: position is word
// 1, pwm word 5 and done word 6.
const std::string kIdleRow = "          0          0        0        0     0   yes\n";

// Compares the raw output as a whole instead of parsing it, which also pins the transcript's form:
// the "$ " before a command and the "[exit 0]" after its output. The second command shows that the
// rows come in the order the axes are named, 2 before 0.
TEST(ToolsMivoctl, StatusOfAFreshBoard) {
    const std::vector<std::string> script = {"mivoctl status", "mivoctl status 2 0"};
    Outcome o = Shell(script);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, "$ mivoctl status\n"
                     "servo frequency: 1000 Hz, status word: 0x0004\n" +
                         kStatusHeader + "   0" + kIdleRow + "   1" + kIdleRow + "   2" + kIdleRow + "   3" +
                         kIdleRow +
                         "[exit 0]\n"
                         "$ mivoctl status 2 0\n"
                         "servo frequency: 1000 Hz, status word: 0x0004\n" +
                         kStatusHeader + "   2" + kIdleRow + "   0" + kIdleRow + "[exit 0]\n");
}

// Each command is a process of its own, so a value that a later command reads must have outlived
// the one that set it. The period is set through axis 0's file and read through axis 3's, which
// shows it is shared by the axes. The 10 ms sleeps let some periods pass at the new setting before
// the status is read.
TEST(ToolsMivoctl, SettersAndPositionPersistBetweenCommands) {
    const std::vector<std::string> script = {
        "mivoctl set period 49",
        "sleep 10ms",
        "mivoctl status 3",
        "mivoctl position set 2 -1234",
        "mivoctl position get 2 0",
        "mivoctl set 1 period 99",
        "sleep 10ms",
        "mivoctl status 1",
    };
    Outcome o = Shell(script);
    std::vector<Step> steps = Steps(o, script);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(steps[0].text(), "all axes: period 49 (through /dev/mivo_motor0)\n");
    // A period setting of 49 is 500 us on this board's FPGA.
    ASSERT_FALSE(steps[2].lines.empty());
    EXPECT_EQ(steps[2].lines[0], "servo frequency: 2000 Hz, status word: 0x0004");
    EXPECT_EQ(steps[3].text(), "axis 2: position set to -1234\n");
    EXPECT_EQ(steps[4].text(), "axis 2: position -1234\naxis 0: position 0\n");
    ASSERT_FALSE(steps[7].lines.empty());
    // The two settings fit a period of (setting + 1) times 10 us: 49 gives 500 us and 2000 Hz, 99
    // gives 1000 us and 1000 Hz. Setting 99 also brings back the rate of a fresh board.
    EXPECT_EQ(steps[7].lines[0], "servo frequency: 1000 Hz, status word: 0x0004");
    for (const Step &step : steps)
        EXPECT_EQ(step.status, 0) << step.command;
}

TEST(ToolsMivoctl, EverySetterByName) {
    struct Case {
        std::string command, output;
    };
    // Two forms of answer: a setting of one axis is reported as "axis 2:", a setting of the whole
    // board as "all axes:" with the device file it went through. That file is the named axis's, or
    // mivo_motor0 when the command names no axis. The last case gives two settings in one command
    // and expects a line for each, in the order given.
    const Case cases[] = {
        {"mivoctl set 2 gains 2048 0 16384 -1", "axis 2: gains P 2048, I 0, D 16384, V -1\n"},
        {"mivoctl set 2 max-integral 500", "axis 2: max-integral 500\n"},
        {"mivoctl set 2 max-error 100", "axis 2: max-error 100\n"},
        {"mivoctl set 2 bemf-offset -12", "axis 2: bemf-offset -12\n"},
        {"mivoctl set 2 bemf-calibrate 2048", "axis 2: bemf-calibrate 2048\n"},
        {"mivoctl set 2 mode 7", "axis 2: mode 7\n"},
        {"mivoctl set 2 bemf-timing 100", "all axes: bemf-timing 100 (through /dev/mivo_motor2)\n"},
        {"mivoctl set 2 period 99", "all axes: period 99 (through /dev/mivo_motor2)\n"},
        {"mivoctl set write-queue-size 40", "all axes: write-queue-size 40 (through /dev/mivo_motor0)\n"},
        {"mivoctl set read-queue-size 20", "all axes: read-queue-size 20 (through /dev/mivo_motor0)\n"},
        {"mivoctl set 3 mode 1 max-error 2", "axis 3: mode 1\naxis 3: max-error 2\n"},
    };
    std::vector<std::string> script;
    for (const Case &c : cases)
        script.push_back(c.command);
    // All cases run on one boot, so each finds the settings of those before it in force. Step k
    // belongs to case k, and Steps has made the two lists equally long.
    Outcome o = Shell(script);
    std::vector<Step> steps = Steps(o, script);
    EXPECT_EQ(o.err, "");
    for (std::size_t k = 0; k < steps.size(); ++k) {
        EXPECT_EQ(steps[k].text(), cases[k].output) << cases[k].command;
        EXPECT_EQ(steps[k].status, 0) << cases[k].command;
    }
}

// Every command on an axis whose device file cannot be opened: the error names
// the file, the call and the errno's text, and the status is 1.
void ExpectOpenErrors(const std::vector<std::string> &prefix, unsigned axis, const std::string &text,
                      const std::vector<std::string> &suffix = {}) {
    const std::string a = std::to_string(axis);
    // Each command is paired with the name its error message uses, which for the position commands
    // is two words. Status is left out because it does not give up at a file it cannot open: it
    // puts the reason in the axis's row, which the tests below check themselves.
    const std::vector<std::pair<std::string, std::string>> commands = {
        {"mivoctl position get " + a, "position get"},
        {"mivoctl position set " + a + " 5", "position set"},
        {"mivoctl set " + a + " mode 1", "set"},
        {"mivoctl stop " + a, "stop"},
        {"mivoctl flush " + a, "flush"},
        {"mivoctl hold " + a + " --for 10ms", "hold"},
        {"mivoctl pwm " + a + " 10 --for 10ms", "pwm"},
        {"mivoctl watch " + a + " --for 10ms", "watch"},
        {"mivoctl move " + a + " --to 5", "move"},
    };
    std::vector<std::string> script = prefix;
    std::string expected_err;
    for (const auto &[command, sub] : commands) {
        script.push_back(command);
        expected_err += "mivoctl " + sub + ": open on /dev/mivo_motor" + a + ": " + text + "\n";
    }
    script.insert(script.end(), suffix.begin(), suffix.end());
    Outcome o = Shell(script);
    std::vector<Step> steps = Steps(o, script);
    // Comparing the whole error output in order also shows that the prefix and suffix commands
    // wrote nothing to it.
    EXPECT_EQ(o.err, expected_err);
    // Checks just the commands from the table. With a prefix of 1 and a suffix of 2 around the 9
    // commands there are 12 steps, and k runs from 1 to 9. The unsigned subtraction cannot wrap,
    // since Steps returns as many steps as the script has lines, the suffix among them.
    for (std::size_t k = prefix.size(); k < steps.size() - suffix.size(); ++k) {
        EXPECT_EQ(steps[k].status, 1) << steps[k].command;
        EXPECT_EQ(steps[k].text(), "") << steps[k].command;
    }
}

TEST(ToolsMivoctl, MissingDeviceFile) {
    ExpectOpenErrors({"rm /dev/mivo_motor2"}, 2, std::strerror(ENOENT));

    const std::vector<std::string> script = {"rm /dev/mivo_motor3", "mivoctl status"};
    Outcome o = Shell(script);
    std::vector<Step> steps = Steps(o, script);
    EXPECT_EQ(steps[1].status, 1);
    ASSERT_EQ(steps[1].lines.size(), 6u);
    EXPECT_EQ(steps[1].lines[2], "   0" + kIdleRow.substr(0, kIdleRow.size() - 1));
    EXPECT_EQ(steps[1].lines[5],
              "   3  error: open on /dev/mivo_motor3: " + std::string(std::strerror(ENOENT)));
    EXPECT_EQ(o.err,
              "mivoctl status: open on /dev/mivo_motor3: " + std::string(std::strerror(ENOENT)) + "\n");
}

// The hold has to be killed and waited for within the script. A job still running at the end of
// the script adds a step of its own to the transcript, and the count that Steps checks would no
// longer match.
TEST(ToolsMivoctl, BusyAxis) {
    // A session in the background keeps axis 1 open.
    ExpectOpenErrors({"mivoctl hold 1 &"}, 1, std::strerror(EBUSY), {"kill %1", "wait %1"});

    const std::vector<std::string> script = {"mivoctl hold 1 &", "mivoctl status", "kill %1", "wait %1",
                                             "mivoctl status 1"};
    Outcome o = Shell(script);
    std::vector<Step> steps = Steps(o, script);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(steps[1].status, 0) << "a busy axis is not an error of status";
    ASSERT_EQ(steps[1].lines.size(), 6u);
    EXPECT_EQ(steps[1].lines[3], "   1  busy (-16): open in another program");
    EXPECT_EQ(steps[1].lines[4], "   2" + kIdleRow.substr(0, kIdleRow.size() - 1));
    // The status of "wait %1" is that of the job, so this says that a hold ended by a signal
    // counts as a success.
    EXPECT_EQ(steps[3].status, 0);
    ASSERT_EQ(steps[4].lines.size(), 3u);
    EXPECT_EQ(steps[4].lines[2], "   1" + kIdleRow.substr(0, kIdleRow.size() - 1))
        << "free again after the hold";
}

TEST(ToolsMivoctl, BadValuesAndUnknownNames) {
    struct Case {
        std::string command, err;
    };
    // The cases cover two kinds of refusal. Values of settings are answered with their range in
    // brackets, while the drive, the counts and unknown subcommands are answered with a pointer to
    // --help. A queue size of 6 lies within 4 to 256 and is refused because it is not a multiple
    // of 4.
    const Case cases[] = {
        {"mivoctl set 0 bemf-offset 40000",
         "mivoctl set: bemf-offset: bad value '40000' (-32768 to 32767)\n"},
        {"mivoctl set 0 read-queue-size 6",
         "mivoctl set: read-queue-size: bad value '6' (4 to 256, a multiple of 4)\n"},
        {"mivoctl set 0 bemf-timing 0x100", "mivoctl set: bemf-timing: bad value '0x100' (0 to 255)\n"},
        {"mivoctl pwm 0 300 --for 10ms", "mivoctl pwm: drive: Value 300 not in range -255 to 255\nRun "
                                         "'mivoctl pwm --help' for more information.\n"},
        {"mivoctl position set 0 lots", "mivoctl position set: Could not convert: counts = lots\nRun "
                                        "'mivoctl position set --help' for more "
                                        "information.\n"},
        {"mivoctl set 0 gainz 1",
         "mivoctl set: unknown setting 'gainz' (known: gains, max-integral, max-error, "
         "bemf-offset, bemf-calibrate, mode, bemf-timing, period, write-queue-size, "
         "read-queue-size)\n"},
        {"mivoctl frobnicate",
         "mivoctl: unknown subcommand 'frobnicate' (status, set, position, stop, flush, "
         "hold, pwm, watch, move, tune, step, gains)\nRun 'mivoctl --help' for more information.\n"},
        {"mivoctl position frob 1",
         "mivoctl position: unknown subcommand 'frob' (get, set)\nRun 'mivoctl position --help' for more "
         "information.\n"},
    };
    // A boot for each case, so that the error output holds one command's message and can be
    // compared whole.
    for (const Case &c : cases) {
        Outcome o = Shell({c.command});
        std::vector<Step> steps = Steps(o, {c.command});
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(steps[0].status, 1) << c.command;
        EXPECT_EQ(steps[0].text(), "") << c.command;
    }
}

// Reads the whole number after the first place where the text occurs; atol stops at the first
// character that does not belong to it, so a comma or a unit may follow. When the text is not
// there the check fails and 0 is returned, which lets the rest of the test run and report too.
long Number(const std::string &line, const std::string &before) {
    std::size_t at = line.find(before);
    EXPECT_NE(at, std::string::npos) << "no '" << before << "' in: " << line;
    return at == std::string::npos ? 0 : std::atol(line.c_str() + at + before.size());
}

TEST(ToolsMivoctl, PwmDrivesTheMotorItsWayAndClosingStopsIt) {
    // Runs the same checks in both directions. Multiplying both sides of a comparison by the drive
    // turns "further along" into "greater" for either sign: at -150, going from 0 to -40 compares
    // 6000 with 0.
    for (int drive : {150, -150}) {
        const std::string d = std::to_string(drive);
        const std::vector<std::string> script = {"mivoctl set bemf-timing 100",
                                                 "mivoctl pwm 0 " + d + " --for 300ms --every 100",
                                                 "sleep 100ms", "mivoctl status 0"};
        Outcome o = Shell(script);
        std::vector<Step> steps = Steps(o, script);
        EXPECT_EQ(o.err, "");
        const Step &pwm = steps[1];
        EXPECT_EQ(pwm.status, 0);
        // The opening line, the heading, rows for 300 periods at one in 100, and the closing line:
        // 1 + 1 + 3 + 1 = 6. A period is 1 ms here, which is why n and t in milliseconds are equal
        // in the checks below.
        ASSERT_EQ(pwm.lines.size(), 6u) << pwm.text();
        EXPECT_EQ(pwm.lines[0], "axis 0: drive " + d + " (the PWM word reads " + d + ") for 0.300 s");
        EXPECT_EQ(pwm.lines[1], "       n        t       pos0      vel0    cur0   bemf0  pwm0");
        std::vector<std::vector<long>> rows = NumberRows(pwm);
        ASSERT_EQ(rows.size(), 3u);
        long previous = 0;
        for (std::size_t k = 0; k < rows.size(); ++k) {
            EXPECT_EQ(rows[k][0], long(100 * (k + 1)));      // n
            EXPECT_EQ(rows[k][1], long(100 * (k + 1)));      // t, ms
            EXPECT_GT(rows[k][2] * drive, previous * drive); // the position runs the drive's way
            EXPECT_GT(rows[k][3] * drive, 0);                // velocity
            EXPECT_EQ(rows[k][6], drive);                    // the PWM word's drive
            previous = rows[k][2];
        }
        EXPECT_EQ(pwm.lines[5].rfind("axis 0: drive off after 0.300 s at position ", 0), 0u) << pwm.lines[5];
        // The final position is read after the last row's, so it may be equal or further along but
        // not behind.
        EXPECT_GE(Number(pwm.lines[5], "at position ") * drive, previous * drive);

        ASSERT_EQ(steps[3].lines.size(), 3u);
        std::vector<std::string> after = Words(steps[3].lines[2]);
        ASSERT_EQ(after.size(), 7u);
        EXPECT_EQ(after[5], "0") << "closing the device file switched the drive off";
        // The status is taken after a sleep of 100 ms with the drive off. A motor that merely
        // loses its drive keeps turning for a while, so the position must have gone further; a
        // brake at the close would fail here.
        EXPECT_GT(std::atol(after[1].c_str()) * drive, previous * drive) << "it coasts on";
    }
}

TEST(ToolsMivoctl, HoldBrakesWhereAnAxisLeftAloneCoasts) {
    // Both axes spin up alike; then axis 0 is held with the gains set before,
    // while axis 1 is only watched.
    const std::vector<std::string> script = {
        "mivoctl set bemf-timing 100", "mivoctl set 0 gains 2048 0 16384 0", "mivoctl pwm 0 200 --for 200ms",
        "mivoctl hold 0 --for 500ms",  "mivoctl pwm 1 200 --for 200ms",      "mivoctl watch 1 --for 500ms",
        "mivoctl position get 0 1",
    };
    Outcome o = Shell(script);
    std::vector<Step> steps = Steps(o, script);
    EXPECT_EQ(o.err, "");
    ASSERT_EQ(steps[2].lines.size(), 2u);
    ASSERT_EQ(steps[3].lines.size(), 2u);
    // The position at which the drive of axis 0 was switched off. It serves as axis 1's starting
    // point below as well, which works because both get the same drive for the same time on the
    // same kind of motor.
    const long spun = Number(steps[2].lines[1], "at position ");
    const long held = Number(steps[3].lines[0], "holding position ");
    // Makes sure that the axis really turned; the narrow bounds that follow would also hold for
    // one that stood still.
    EXPECT_GT(spun, 500);
    // The hold is a new process that takes the position it finds when it starts, a little after
    // the drive went off. The 20 counts allow for the distance run in between.
    EXPECT_LE(std::labs(held - spun), 20) << "held where the drive left it";
    EXPECT_EQ(steps[3].lines[1].rfind("axis 0: released after 0.500 s at position ", 0), 0u)
        << steps[3].lines[1];
    const long released = Number(steps[3].lines[1], "at position ");
    EXPECT_LE(std::labs(released - held), 10);
    // The error is the held position less the one at release: held at 900 and released at 897, it
    // reads 3. The sign matters, so this is an equality and not a bound.
    EXPECT_EQ(Number(steps[3].lines[1], ", error "), held - released);

    ASSERT_EQ(steps[6].lines.size(), 2u);
    // Another 0.7 s pass between the release of axis 0 and this reading, while axis 1 is driven
    // and watched. An axis let go while still moving would show a different position.
    EXPECT_EQ(Number(steps[6].lines[0], "position "), released) << "the released axis stays";
    EXPECT_GT(Number(steps[6].lines[1], "position ") - spun, 1000) << "the watched axis coasted on";
}

TEST(ToolsMivoctl, GainsRecordedOnOneBootAreSetOnTheNext) {
    // The set-up of a fresh board records the holding gains it sets.
    Outcome fresh = Shell({"mivoctl gains show 0"});
    EXPECT_NE(fresh.out.find("axis 0: P 2048, I 0, D 16384, V 0, max-integral 0\n"), std::string::npos)
        << fresh.out;

    // Gains of 0 hold nothing: a board that boots with them recorded lets a
    // spun axis coast on while it is "held".
    const std::string dir = mivo_test::scratch_path("board-gains");
    // The first boot just records: two axes with different gains, one of them with max-integral
    // set in the same command. The directory is what ties the two boots together, so anything the
    // second one knows of these gains comes from there.
    Outcome first =
        Shell({"mivoctl set 0 gains 0 0 0 0", "mivoctl set 1 gains 3000 0 20000 0 max-integral 9"},
              {"--gains-dir", dir});
    EXPECT_EQ(first.status, 0) << first.err;
    const std::vector<std::string> script = {"mivoctl gains show 0 1", "mivoctl pwm 0 200 --for 200ms",
                                             "mivoctl hold 0 --for 300ms"};
    Outcome second = Shell(script, {"--gains-dir", dir});
    std::vector<Step> steps = Steps(second, script);
    EXPECT_EQ(steps[0].text(), "gains recorded in " + dir +
                                   "/gains:\naxis 0: P 0, I 0, D 0, V 0, max-integral 0\n"
                                   "axis 1: P 3000, I 0, D 20000, V 0, max-integral 9\n");
    // No gains are set in the second script, so the hold works with what the boot took from the
    // record. With the holding gains of a fresh board the axis would stay within a few counts, as
    // in the test before this one; a run of more than 200 shows that the recorded zeros were used.
    ASSERT_EQ(steps[2].lines.size(), 2u) << second.out;
    const long held = Number(steps[2].lines[0], "holding position ");
    const long released = Number(steps[2].lines[1], "at position ");
    EXPECT_GT(released - held, 200) << "the axis held with the recorded gains, 0 0 0 0";
}

TEST(ToolsMivoctl, WatchAsTableAndCsv) {
    // --every thins the rows but not the samples: at one row in 25, 100 periods give 4 rows and
    // the last line still counts 100. In the second command 250 periods at one row in 100 give
    // rows at 100 and 200; the last 50 periods appear in the count alone. The columns of several
    // axes stand side by side in the order named.
    const std::vector<std::string> script = {"mivoctl watch 0 2 --for 100ms --every 25 --csv",
                                             "mivoctl watch 3 --for 250ms"};
    Outcome o = Shell(script);
    std::vector<Step> steps = Steps(o, script);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(steps[0].status, 0);
    EXPECT_EQ(steps[0].text(),
              "n,t,position0,velocity0,current0,bemf0,pwm0,position2,velocity2,current2,bemf2,pwm2\n"
              "25,0.025,0,0,0,0,0,0,0,0,0,0\n"
              "50,0.050,0,0,0,0,0,0,0,0,0,0\n"
              "75,0.075,0,0,0,0,0,0,0,0,0,0\n"
              "100,0.100,0,0,0,0,0,0,0,0,0,0\n"
              "# 100 samples per axis in 0.100 s\n");
    // A row every 100 periods unless told otherwise.
    EXPECT_EQ(steps[1].text(), "       n        t       pos3      vel3    cur3   bemf3  pwm3\n"
                               "     100    0.100          0         0       0       0     0\n"
                               "     200    0.200          0         0       0       0     0\n"
                               "# 250 samples per axis in 0.250 s\n");
}

TEST(ToolsMivoctl, SessionsEndOnSigint) {
    const std::vector<std::string> script = {"mivoctl hold 0 &", "sleep 100ms",     "kill %1",
                                             "wait %1",          "mivoctl watch 1", "mivoctl pwm 3 50 &"};
    Outcome o = Shell(script, {"--timeout", "50ms"});
    // Parsed directly and not through Steps, because the background pwm job is left running on
    // purpose and gives the transcript one step more than the script has lines.
    std::vector<Step> steps = tools_test::ParseTranscript(o.out);
    ASSERT_EQ(steps.size(), script.size() + 1) << o.out;
    EXPECT_EQ(steps[3].text(), "[1] mivoctl hold 0\n"
                               "axis 0: holding position 0 until interrupted\n"
                               "axis 0: released after 0.100 s at position 0, error 0\n");
    EXPECT_EQ(steps[3].status, 0);
    // A foreground session without --for: the shell's time-out sends SIGINT.
    EXPECT_EQ(steps[4].text(), "       n        t       pos1      vel1    cur1   bemf1  pwm1\n"
                               "# 49 samples per axis in 0.049 s\n");
    EXPECT_EQ(steps[4].status, 0);
    // One message and no more: the time-out of 50 ms interrupted the foreground watch, but neither
    // the sleep of 100 ms nor the hold that ran in the background for as long.
    EXPECT_EQ(o.err, "mivo-sim-shell: still running after 0.050 s: SIGINT\n");
    // The end of the script interrupts the jobs still running.
    EXPECT_EQ(steps[6].command, "(end of input: SIGINT to the jobs still running)");
    ASSERT_EQ(steps[6].lines.size(), 3u);
    // The second job is number 2 although job 1 has ended and was waited for, so numbers are not
    // used again.
    EXPECT_EQ(steps[6].lines[0], "[2] mivoctl pwm 3 50");
    EXPECT_EQ(steps[6].lines[2].rfind("axis 3: drive off after ", 0), 0u);
    EXPECT_EQ(steps[6].status, 0);
}

// "6.5ms" for --lead.
std::string format_lead(double ms) {
    // One decimal place, so the lead that a command receives is rounded to 0.1 ms. A test that
    // recomputes set-points has to start from this text and not from the unrounded number.
    char text[32];
    std::snprintf(text, sizeof text, "%.1fms", ms);
    return text;
}

struct MoveSummary {
    // The errors keep their sign: max is the one of greatest size, at the number of the set-point
    // where it occurred, and end the one left at the end of the move. The zeros stay in place when
    // a line does not parse.
    long max = 0, at = 0, end = 0, position = 0;
};

// All six conversions must succeed, or the check fails with the line shown. The rms figure is read
// to get past it and then dropped. The line must start with "axis"; callers with CSV output first
// cut off the "# " before it.
MoveSummary ParseSummary(const std::string &line) {
    MoveSummary s;
    double rms;
    unsigned axis;
    int n = std::sscanf(line.c_str(),
                        "axis %u: following error max %ld at set-point %ld, rms %lf, at the end %ld; "
                        "position %ld",
                        &axis, &s.max, &s.at, &rms, &s.end, &s.position);
    EXPECT_EQ(n, 6) << line;
    return s;
}

// A move ends on SIGINT with the set-points it had read back: its rows, its
// count and its figures agree, and the axis is stopped.
TEST(ToolsMivoctl, AMoveEndsOnSigintWithWhatItReadBack) {
    const std::vector<std::string> script = {
        "mivoctl move 0 --to 5000 --speed 4000 --accel 20000 --every 10 &", "sleep 333ms", "kill %1",
        "wait %1", "mivoctl status 0"};
    Outcome o = Shell(script);
    std::vector<Step> steps = Steps(o, script);
    EXPECT_EQ(o.err, "");
    const Step &move = steps[3];
    EXPECT_EQ(move.status, 0);
    ASSERT_GE(move.lines.size(), 5u) << move.text();
    // The speed of 4000 counts/s is reached in 0.2 s at 20000 counts/s^2, over 400 counts, and the
    // same again to stop. The other 4200 counts take 1.05 s at full speed, so the move lasts 1.45
    // s, or 1450 periods of 1 ms.
    EXPECT_EQ(move.lines[1], "axis 0: 1450 set-points (1.450 s) from position 0 to 5000");
    long done = 0, total = 0;
    // The last line is the summary, so the line about the interruption is the one before it.
    const std::string &cut = move.lines[move.lines.size() - 2];
    ASSERT_EQ(std::sscanf(cut.c_str(), "axis 0: cut short after %ld of %ld set-points (interrupted)", &done,
                          &total),
              2)
        << cut;
    EXPECT_EQ(total, 1450);
    // The signal came 333 periods in (the alignment's before them): short of
    // that by what was queued, at most the queue's 64 samples.
    EXPECT_LE(done, 333);
    EXPECT_GT(done, 333 - 64);
    const std::vector<std::vector<long>> rows = NumberRows(move);
    // One row for every ten set-points read back, with whole-number division: 297 done would mean
    // 29 rows, the last of them numbered 290. This ties the table to the count in the closing
    // lines.
    ASSERT_EQ(long(rows.size()), done / 10) << move.text();
    EXPECT_EQ(rows.back()[0], done / 10 * 10);
    const MoveSummary summary = ParseSummary(move.lines.back());
    // The greatest error must lie among the set-points that were carried out, not among those
    // dropped from the queue.
    EXPECT_LE(summary.at, done);
    // The stop of the close: no drive, no stream.
    ASSERT_EQ(steps[4].lines.size(), 3u) << steps[4].text();
    const std::vector<std::string> status = Words(steps[4].lines[2]);
    ASSERT_EQ(status.size(), 7u);
    EXPECT_EQ(status[5], "0") << "drive";
    EXPECT_EQ(status[6], "yes") << "done";
}

// The shell sets a fresh board up as mivo-run does (the back-EMF wait, holding
// gains): the first move follows without a set command before it.
TEST(ToolsMivoctl, AFreshBoardFollowsItsFirstMove) {
    const std::vector<std::string> script = {"mivoctl move 2 --to 2000 --speed 4000 --accel 20000"};
    Outcome o = Shell(script);
    std::vector<Step> steps = Steps(o, script);
    EXPECT_EQ(o.err, "");
    // Without --csv or --every a move prints two lines, the opening one and the summary.
    ASSERT_EQ(steps[0].lines.size(), 2u) << o.out;
    MoveSummary first = ParseSummary(steps[0].lines[1]);
    EXPECT_LT(std::labs(first.max), 50);
    EXPECT_LT(std::labs(first.position - 2000), 10);
}

TEST(ToolsMivoctl, MoveFollowsWithGainsAndNotWithout) {
    // Axis 1 has to be set to zero gains explicitly, because the boot gives each axis holding
    // gains and it would otherwise follow its move.
    const std::vector<std::string> script = {
        "mivoctl set 1 gains 0 0 0 0",
        "mivoctl set 0 gains 2048 0 16384 0",
        "mivoctl move 0 --to 2000 --speed 4000 --accel 20000",
        "mivoctl move 1 --to -2000 --speed 4000 --accel 20000",
        "mivoctl position get 0 1",
    };
    Outcome o = Shell(script);
    std::vector<Step> steps = Steps(o, script);
    EXPECT_EQ(o.err, "");
    // 0.1 s up to 4000 counts/s and down again, 0.4 s between: 700 periods.
    ASSERT_EQ(steps[2].lines.size(), 2u);
    EXPECT_EQ(steps[2].lines[0], "axis 0: 700 set-points (0.700 s) from position 0 to 2000");
    MoveSummary with = ParseSummary(steps[2].lines[1]);
    EXPECT_LT(std::labs(with.max), 50);
    EXPECT_LT(std::labs(with.end), 10);
    EXPECT_LT(std::labs(with.position - 2000), 10);

    // Without gains the axis stays put: the error is the set-point itself.
    ASSERT_EQ(steps[3].lines.size(), 2u);
    MoveSummary without = ParseSummary(steps[3].lines[1]);
    // The error is the set-point less the position: with the axis at 0 and the target at -2000 it
    // is -2000 - 0. An error of the opposite sign convention would read 2000.
    EXPECT_EQ(without.max, -2000);
    EXPECT_EQ(without.end, -2000);
    EXPECT_EQ(without.position, 0);
    // The error grows with the trajectory and is greatest where that reaches its target. The
    // approach is slow at the end, so the whole-number set-point may already read -2000 a few
    // periods before the 700th; the bound leaves room for that.
    EXPECT_GT(without.at, 650);

    EXPECT_EQ(steps[4].text(),
              "axis 0: position " + std::to_string(with.position) + "\naxis 1: position 0\n");
}

TEST(ToolsMivoctl, MoveStreamsAFileAndShowsEveryPeriod) {
    const std::string path = tools_test::TempPath("setpoints.txt");
    std::vector<long> setpoints;
    {
        // The block closes the file before the shell is started. Without it the last lines could
        // still sit in the stream's buffer when the move reads the file.
        std::ofstream file(path);
        file << "# a ramp up and back\n";
        // Goes 0, 10, up to 190 in 20 values, then from 190 back to 0 in 20 more. The top value
        // comes twice in a row, so a stream that dropped repeated set-points would come out one
        // short.
        for (long k = 0; k < 40; ++k)
            setpoints.push_back(k < 20 ? 10 * k : 10 * (39 - k));
        for (long s : setpoints)
            file << s << "\n";
    }
    const std::vector<std::string> script = {"mivoctl set bemf-timing 100",
                                             "mivoctl set 2 gains 2048 0 16384 0",
                                             "mivoctl move 2 --file " + path + " --csv"};
    Outcome o = Shell(script);
    std::vector<Step> steps = Steps(o, script);
    std::remove(path.c_str());
    EXPECT_EQ(o.err, "");
    const Step &move = steps[2];
    EXPECT_EQ(move.status, 0);
    // Forty rows and three other lines: the opening line, the column names and the summary.
    ASSERT_EQ(move.lines.size(), setpoints.size() + 3) << move.text();
    EXPECT_EQ(move.lines[0], "axis 2: 40 set-points (0.040 s) from position 0 to 0");
    EXPECT_EQ(move.lines[1], "n,t,setpoint,position,error");
    long max = 0;
    for (std::size_t k = 0; k < setpoints.size(); ++k) {
        long n, ms, setpoint, position, error;
        // Reads the time's three decimals as whole milliseconds: "0.017" gives 17. This works
        // because the move is shorter than a second, so the part before the point is 0.
        ASSERT_EQ(std::sscanf(move.lines[k + 2].c_str(), "%ld,0.%ld,%ld,%ld,%ld", &n, &ms, &setpoint,
                              &position, &error),
                  5)
            << move.lines[k + 2];
        EXPECT_EQ(n, long(k + 1));
        EXPECT_EQ(ms, long(k + 1));
        EXPECT_EQ(setpoint, setpoints[k]) << "in the file's order, none dropped";
        EXPECT_EQ(error, setpoint - position);
        // Keeps the signed error of greatest size, and the first one among equals, to be compared
        // with the figure that the command worked out itself.
        if (std::labs(error) > std::labs(max))
            max = error;
    }
    const std::string &summary = move.lines.back();
    ASSERT_EQ(summary.rfind("# ", 0), 0u) << summary;
    EXPECT_EQ(ParseSummary(summary.substr(2)).max, max);
}

TEST(ToolsMivoctl, MoveCutShortAndBadSetpointFiles) {
    const std::string path = tools_test::TempPath("bad.txt"), marked = tools_test::TempPath("marked.txt");
    {
        std::ofstream file(path);
        file << "10\nx\n";
        // The literal is split in two because a hex escape takes in all hex digits that follow:
        // written in one piece, the 5 would become part of the last escape. The temporary stream
        // closes the file at the end of the statement.
        std::ofstream(marked) << "\xEF\xBB\xBF"
                                 "5\n6\n7\n"; // a byte-order mark before the first
    }
    const std::vector<std::string> script = {
        "mivoctl move 0 --to 3000 --for 100ms", "mivoctl move 0 --file " + path,
        "mivoctl move 0 --file /nonexistent/setpoints", "mivoctl move 1 --file " + marked};
    Outcome o = Shell(script);
    std::vector<Step> steps = Steps(o, script);
    std::remove(path.c_str());
    std::remove(marked.c_str());
    EXPECT_EQ(steps[3].status, 0);
    // Three set-points show that the mark was skipped without losing the 5 that follows it on the
    // first line.
    EXPECT_EQ(steps[3].lines.at(0), "axis 1: 3 set-points (0.003 s) from position 0 to 7");
    ASSERT_EQ(steps[0].lines.size(), 3u);
    EXPECT_EQ(steps[0].lines[0], "axis 0: 3100 set-points (3.100 s) from position 0 to 3000");
    EXPECT_EQ(steps[0].lines[1], "axis 0: cut short after 100 of 3100 set-points (--for)");
    EXPECT_EQ(steps[0].status, 0);
    EXPECT_EQ(steps[1].status, 1);
    EXPECT_EQ(steps[2].status, 1);
    // The exact text holds messages from the two moves that failed and from no other: being cut
    // short by --for is no error. The refused file is reported with the line and the column of its
    // first bad value.
    EXPECT_EQ(o.err, "mivoctl move: " + path +
                         ":2: column 1: 'x' is not a whole number of counts\n"
                         "mivoctl move: /nonexistent/setpoints: cannot open: " +
                         std::string(std::strerror(ENOENT)) + "\n");
}

TEST(ToolsMivoctl, StopAndFlushReachTheModule) {
    // The stop command logs its line, and so does every close; a flush logs nothing.
    const std::vector<std::string> script = {"dmesg", "mivoctl stop 2", "dmesg", "mivoctl flush 1 3",
                                             "dmesg"};
    Outcome o = Shell(script);
    std::vector<Step> steps = Steps(o, script);
    EXPECT_EQ(o.err, "");
    // Counts the lines that are exactly the module's message for this axis, level mark included;
    // each comparison adds 1 or 0.
    auto stops = [](const Step &step, unsigned axis) {
        int n = 0;
        for (const std::string &line : step.lines)
            n += line == "<5>mivo_motor(motor): stop " + std::to_string(axis);
        return n;
    };
    EXPECT_EQ(steps[1].text(), "axis 2: stopped\n");
    EXPECT_EQ(steps[1].status, 0);
    // One from the stop command itself and one from the close of its device file as the process
    // ends. The flush below gives the same count for its axes less the command's own line, so 1.
    EXPECT_EQ(stops(steps[2], 2), 2) << steps[2].text();
    EXPECT_EQ(steps[3].text(), "axis 1: write queue flushed\naxis 3: write queue flushed\n");
    EXPECT_EQ(steps[3].status, 0);
    EXPECT_EQ(stops(steps[4], 1), 1) << steps[4].text();
    EXPECT_EQ(stops(steps[4], 3), 1) << steps[4].text();
}

TEST(ToolsMivoctl, ShellWords) {
    // The shell's own words, each with its failure: an unknown command gives 127, as shells
    // commonly do, and the others give 1. A job that has ended can still be waited for but no
    // longer killed. A started job shows its number at once and its output at the wait.
    const std::vector<std::string> script = {"frobnicate", "sleep 2x", "wait %3",    "mivoctl status 0 &",
                                             "wait %1",    "kill %1",  "sleep 1s &", "rm /dev/mivo_motor9"};
    Outcome o = Shell(script);
    std::vector<Step> steps = Steps(o, script);
    EXPECT_EQ(steps[0].status, 127);
    EXPECT_EQ(steps[1].status, 1);
    EXPECT_EQ(steps[2].status, 1);
    EXPECT_EQ(steps[3].text(), "[1] started\n");
    EXPECT_EQ(steps[4].status, 0);
    EXPECT_EQ(steps[5].status, 1);
    EXPECT_EQ(steps[6].status, 1);
    EXPECT_EQ(steps[7].status, 1);
    EXPECT_EQ(o.err,
              "mivo-sim-shell: unknown command 'frobnicate' (mivoctl, mivo-bitinfo, sleep, rm, kill, wait, "
              "dmesg)\n"
              "sleep: bad duration '2x'\n"
              "wait: no such job: %3\n"
              "kill: job 1 has ended\n"
              "mivo-sim-shell: only the tools run in the background\n"
              "rm: cannot remove '/dev/mivo_motor9': No such file or directory\n");
}

// --log gives the kernel's lines as dmesg does: one a line, stamped with the
// board's time, without the level, whatever the module's printk ended with.
TEST(ToolsMivoctl, TheLogIsOneStampedLineALine) {
    Outcome o = Shell({"mivoctl status 0"}, {"--log"});
    ASSERT_EQ(o.status, 0) << o.err;
    std::istringstream err(o.err);
    std::vector<std::string> lines;
    for (std::string line; std::getline(err, line);)
        lines.push_back(line);
    ASSERT_GE(lines.size(), 4u) << o.err;
    for (const std::string &line : lines)
        EXPECT_TRUE(
            std::regex_match(line, std::regex(R"(\[ *[0-9]+\.[0-9]{6}\] mivo_[a-z]+(\(motor\))?: .+)")))
            << line;
    // Takes the text after the closing bracket and the space behind it, which leaves the message
    // without its time stamp. The size check above makes sure that there is a first line.
    EXPECT_EQ(lines[0].substr(lines[0].find(']') + 2), "mivo_interrupt: init");
    EXPECT_NE(o.err.find("] mivo_motor: open\n"), std::string::npos) << o.err;
}

TEST(ToolsMivoctl, BootsWithConfigAndRunsTheInspector) {
    const std::vector<std::string> script = {"mivoctl status 1",
                                             std::string("mivo-bitinfo ") + MIVO_SAMPLE_BIT};
    Outcome o = Shell(script, {"--bit", MIVO_SAMPLE_BIT});
    EXPECT_EQ(o.status, 0);
    // Steps would not fit here: what config prints comes before the first command and makes a step
    // of its own, so two commands give three steps.
    std::vector<Step> steps = tools_test::ParseTranscript(o.out);
    ASSERT_EQ(steps.size(), 3u) << o.out;
    EXPECT_EQ(steps[0].text(), "Configuration successful\n") << "config's one line, before the first command";
    EXPECT_EQ(steps[1].status, 0);
    EXPECT_EQ(steps[2].status, 0);
    EXPECT_EQ(steps[2].lines.back(),
              "  FPGA         an XC3S100E configures from it; config on the simulated board: "
              "\"Configuration successful\"");

    // A file that never ends is refused as one too long.
    for (const auto &[bit, line] :
         {std::pair<std::string, std::string>{"/nonexistent.bit", "Cannot open file\n"},
          {"/dev/zero", "Cannot parse bitstream\n"}}) {
        // A board whose FPGA was not configured runs nothing: the output is config's line alone,
        // without even the "$ " line of the status command in the script.
        Outcome refused = Shell({"mivoctl status"}, {"--bit", bit});
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.out, line);
        EXPECT_EQ(refused.err, "mivo-sim-shell: config " + bit + " did not configure the FPGA\n");
    }
}

TEST(ToolsMivoctl, ABoardOfAnotherPart) {
    // Builds a bit file for a part other than the default one, with a made-up payload in the
    // packet form of that part.
    mkbit::BitFile file;
    file.data = mkbit::PacketStream(
        mkbit::ForPart(mivo::fpga::DeviceNamed("XC3S1400AN"), mkbit::GeneratePayload(400, 3)));
    const std::string bit = tools_test::TempPath("xc3s1400an.bit");
    mkbit::WriteFile(bit, file);
    // The shell's mivo-bitinfo takes the board's part unless told otherwise.
    const std::vector<std::string> script = {"mivoctl status 0", "mivo-bitinfo " + bit,
                                             "mivo-bitinfo --fpga XC3S100E " + bit};
    // The part's name is given in small letters here and in capitals further down; both are
    // understood.
    Outcome o = Shell(script, {"--fpga", "xc3s1400an", "--bit", bit});
    EXPECT_EQ(o.status, 0) << o.err;
    std::vector<Step> steps = tools_test::ParseTranscript(o.out);
    ASSERT_EQ(steps.size(), 4u) << o.out;
    EXPECT_EQ(steps[0].text(), "Configuration successful\n");
    EXPECT_EQ(steps[1].status, 0);
    EXPECT_EQ(steps[2].lines.back(),
              "  FPGA         an XC3S1400AN configures from it; config on the simulated board: "
              "\"Configuration successful\"");
    // The same file judged for another part: --fpga on the inspector's command line outranks the
    // part the board was booted with. The reason named is the sync word, which differs between the
    // two forms of file.
    EXPECT_EQ(
        steps[3].lines.back(),
        "  FPGA         an XC3S100E does not start: the file is in the 16-bit form (sync word AA99); an "
        "XC3S100E expects AA995566; config on the simulated board: \"Configuration failed\"");

    // The reverse case: the sample file, which configured the default board in the test above, is
    // refused by this part, and the shell ends with status 1.
    Outcome sample = Shell({"mivoctl status 0"}, {"--fpga", "XC3S1400AN", "--bit", MIVO_SAMPLE_BIT});
    EXPECT_EQ(sample.status, 1);
    EXPECT_EQ(sample.out, "Configuration error\n");
    Outcome unknown = Shell({"mivoctl status 0"}, {"--fpga", "XC3S9"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err.rfind("mivo-sim-shell: --fpga: no FPGA named XC3S9 is known (the parts: ", 0), 0u)
        << unknown.err;
    std::remove(bit.c_str());
}

// --- tune and step ------------------------------------------------------------------

struct StepFigures {
    long from = 0, to = 0, peak = 0;
    // -1 means that no such figure was found. Zero would not do, since a step without any
    // overshoot is a real result.
    double overshoot = -1, settling = -1;
};

// "... step F -> T: rise R s, overshoot O% (peak P), settling S s within ..."
StepFigures ParseStep(const std::string &line) {
    StepFigures f;
    std::size_t at = line.find("step ");
    EXPECT_NE(at, std::string::npos) << line;
    if (at == std::string::npos)
        return f;
    std::sscanf(line.c_str() + at, "step %ld -> %ld:", &f.from, &f.to);
    // Looked for separately from the start and the target, so that whatever the line says about
    // the rise cannot stop the later figures from being read.
    std::size_t o = line.find("overshoot ");
    if (o != std::string::npos)
        std::sscanf(line.c_str() + o, "overshoot %lf%% (peak %ld), settling %lf", &f.overshoot, &f.peak,
                    &f.settling);
    // A step that did not settle counts as -1, so a test that asks for 0 or more also asks that
    // the axis settled at all.
    if (line.find("settling never") != std::string::npos)
        f.settling = -1;
    return f;
}

// Returns the first line that contains the text, or null, so the result can be used directly as a
// condition. The pointer leads into the step's own lines and holds as long as that step is neither
// changed nor destroyed.
const std::string *LineWith(const Step &step, const std::string &text) {
    for (const std::string &line : step.lines)
        if (line.find(text) != std::string::npos)
            return &line;
    return nullptr;
}

TEST(ToolsMivoctl, TuneProposesGainsThatStepBetterAndAppliesThemOnlyWithApply) {
    // The same 500-count step is taken three times on one board: with the default gains, after a
    // tune that only proposes, and after one that applies. The steps start wherever the axis then
    // stands, which is why the checks look at the difference between target and start.
    const std::vector<std::string> script = {
        "mivoctl set bemf-timing 100", "mivoctl set 0 gains 2048 0 16384 0",
        "mivoctl step 0 500",          "mivoctl tune 0 --gains 2048,0,16384",
        "mivoctl step 0 500",          "mivoctl tune 0 --apply",
        "mivoctl step 0 500",
    };
    Outcome o = Shell(script);
    std::vector<Step> steps = Steps(o, script);
    EXPECT_EQ(o.err, "");
    for (const Step &s : steps)
        EXPECT_EQ(s.status, 0) << s.command << "\n" << s.text();
    // The default gains overshoot a 500-count step on the default motor; the
    // drive at rest follows the figures.
    ASSERT_EQ(steps[2].lines.size(), 2u);
    EXPECT_EQ(steps[2].lines[1].rfind("axis 0: at rest (the last 0.3 s): drive sign flips ", 0), 0u)
        << steps[2].lines[1];
    StepFigures before = ParseStep(steps[2].lines[0]);
    EXPECT_EQ(before.to - before.from, 500);
    // Without a clear overshoot at the start, the limit of 10% after tuning would prove nothing.
    EXPECT_GT(before.overshoot, 10.0);

    const Step &tune = steps[3];
    ASSERT_TRUE(LineWith(tune, "relay drive 40: oscillation of +-"));
    ASSERT_TRUE(LineWith(tune, "proposed gains "));
    EXPECT_TRUE(LineWith(tune, "settled within the goal"));
    ASSERT_TRUE(LineWith(tune, "not applied (--apply sets them); gains 2048 0 16384 0, max-integral 0"));
    // Not applied: the next step is the default gains' again.
    StepFigures again = ParseStep(steps[4].lines.at(0));
    EXPECT_NEAR(again.overshoot, before.overshoot, 2.0);

    ASSERT_TRUE(LineWith(steps[5], "applied"));
    StepFigures after = ParseStep(steps[6].lines.at(0));
    EXPECT_EQ(after.to - after.from, 500);
    EXPECT_LE(after.overshoot, 10.0);
    // Rules out the -1 of a step that did not settle, which the upper bound alone would let
    // through.
    EXPECT_GE(after.settling, 0.0);
    EXPECT_LE(after.settling, 0.3);
}

TEST(ToolsMivoctl, TuneOfAnAxisThatRunsAwayWhenLeftStoppedSaysSoAndFails) {
    // A load only just beyond the friction (0.5%): the relay and the checks'
    // loop drive the axis, which leaves its rest, slowly, once the tuner
    // lets it go with the drive off at the end.
    const std::vector<std::string> script = {"mivoctl set bemf-timing 100", "mivoctl tune 0 --apply"};
    Outcome o = Shell(script, {"--motor", "0:inertia=2,friction=1,load=0.0603,supply=12"});
    std::vector<Step> steps = Steps(o, script);
    const Step &tune = steps.at(1);
    // The failure concerns the axis and not the tuning: the gains are proposed, applied and
    // recorded all the same, as the last check shows, but the command must not end as a success
    // while the axis runs away.
    EXPECT_EQ(tune.status, 1) << tune.text();
    ASSERT_TRUE(LineWith(tune, "proposed gains "));
    // Seen as it leaves its rest, or once it runs on gathering speed.
    const std::string *runaway = LineWith(tune, "axis 0: runaway: the axis ");
    ASSERT_TRUE(runaway) << tune.text();
    EXPECT_NE(runaway->find("overhauling load?"), std::string::npos) << *runaway;
    EXPECT_TRUE(LineWith(tune, "applied and recorded in "));
}

TEST(ToolsMivoctl, TuneAndStepStopTheAxisAtABoundAndOnSigint) {
    const std::vector<std::string> script = {
        "mivoctl set bemf-timing 100",
        "mivoctl tune 0 --max-travel 5 --gains 1,2,3,4",
        "mivoctl status 0",
        "mivoctl tune 1 --gains 2048,0,16384 &",
        "sleep 300ms",
        "kill %1",
        "wait %1",
        "mivoctl status 1",
        "mivoctl step 2 5000",
        "mivoctl set 2 gains 0 0 0 0", // the shell's boot gave every axis holding gains
        "mivoctl step 2 100 --max-pwm 20",
    };
    Outcome o = Shell(script);
    std::vector<Step> steps = Steps(o, script);
    EXPECT_EQ(steps[1].status, 1);
    EXPECT_NE(o.err.find("mivoctl tune: travel bound crossed: position "), std::string::npos) << o.err;
    // An active stop: held where the trip was seen, with the gains given.
    EXPECT_NE(o.err.find("beyond --max-travel 5; held at "), std::string::npos) << o.err;
    // The four numbers of --gains are P, I, D and the integral's limit, while the message lists P,
    // I, D and V before that limit. So 1,2,3,4 comes back as "1 2 3 0, max-integral 4", with V at
    // 0.
    EXPECT_NE(o.err.find("; axis 0 stopped, gains 1 2 3 0, max-integral 4\n"), std::string::npos) << o.err;
    // Stopped: the drive off, no stream.
    auto idle = [](const Step &status) {
        const std::string &row = status.lines.at(2);
        std::vector<std::string> words = Words(row);
        return words.size() == 7 && words[5] == "0" && words[6] == "yes";
    };
    EXPECT_TRUE(idle(steps[2])) << steps[2].text();
    // An interrupted tune is a failure, unlike an interrupted hold, watch or move: it ends without
    // the result that was asked for.
    EXPECT_EQ(steps[6].status, 1);
    EXPECT_NE(o.err.find("mivoctl tune: interrupted on /dev/mivo_motor1; held at "), std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find("; axis 1 stopped, gains 2048 0 16384 0"), std::string::npos) << o.err;
    EXPECT_TRUE(idle(steps[7])) << steps[7].text();
    // Refused for the size of the step as asked, against the default bound of 1000 counts, since
    // the command gives no --max-travel.
    EXPECT_EQ(steps[8].status, 1);
    EXPECT_NE(
        o.err.find("mivoctl step: travel bound crossed: a step of 5000 counts is beyond --max-travel 1000"),
        std::string::npos)
        << o.err;
    // No gains on axis 2: the loop does not drive, the axis does not move,
    // and the step says so instead of waiting out its samples.
    EXPECT_EQ(steps[10].status, 1) << o.err;
    EXPECT_NE(o.err.find("mivoctl step: failed: the axis did not move: at most 1 count from "),
              std::string::npos)
        << o.err;
}

// A heavy axis follows a move late with its tuned gains; tune recommends a
// lead, and the move streamed that far ahead follows closer, its errors
// still against the trajectory, whose set-points the CSV keeps. With the
// acceleration's lead that tune recommends beside it, the streamed set-points
// are the control library's shaped ones of the same trajectory.
TEST(ToolsMivoctl, AMoveWithTheRecommendedLeadFollowsCloser) {
    // A boot of its own, used to learn the two leads. They have to be known before the main script
    // can be written, because a script is handed over whole. This relies on the board behaving the
    // same each time: the tune at the start of the main script must arrive at the same gains.
    const std::vector<std::string> tune = {"mivoctl tune 0 --apply"};
    const std::vector<std::string> motor = {"--motor", "0:inertia=3"};
    Outcome tuned = Shell(tune, motor);
    std::vector<Step> steps = Steps(tuned, tune);
    const std::string *line = LineWith(steps[0], "recommended lead for moves with them: ");
    ASSERT_TRUE(line) << tuned.out;
    double lead_ms = 0;
    ASSERT_EQ(std::sscanf(line->c_str() + line->find("them: ") + 6, "%lf ms", &lead_ms), 1) << *line;
    EXPECT_GT(lead_ms, 1.0);
    EXPECT_LT(lead_ms, 50.0);
    double accel_lead_ms = 0;
    ASSERT_NE(line->find("--accel-lead "), std::string::npos) << *line;
    // The 13 is the length of "--accel-lead ", so the reading starts at the number after it.
    ASSERT_EQ(std::sscanf(line->c_str() + line->find("--accel-lead ") + 13, "%lfms", &accel_lead_ms), 1)
        << *line;
    EXPECT_GT(accel_lead_ms, 0.0);
    const std::string move = "mivoctl move 0 --to 3000 --speed 6000 --accel 20000 --csv";
    const std::string lead = format_lead(lead_ms);
    // Both moves from a position counter of 0, at rest.
    const std::vector<std::string> script = {"mivoctl tune 0 --apply",
                                             "mivoctl position set 0 0",
                                             move,
                                             "mivoctl move 0 --to 0",
                                             "sleep 500ms",
                                             "mivoctl position set 0 0",
                                             move + " --lead " + lead,
                                             "mivoctl move 0 --to 0",
                                             "sleep 500ms",
                                             "mivoctl position set 0 0",
                                             move + " --lead " + lead + " --accel-lead " +
                                                 format_lead(accel_lead_ms)};
    Outcome o = Shell(script, motor);
    std::vector<Step> all = Steps(o, script);
    // The tune comes first so that index 1 is the move without a lead and index 2 the one with it.
    const Step moves[] = {all[0], all[2], all[6]};
    ASSERT_GE(moves[1].lines.size(), 3u);
    ASSERT_GE(moves[2].lines.size(), 3u);
    EXPECT_EQ(moves[1].lines[1], "n,t,setpoint,position,error");
    EXPECT_EQ(moves[2].lines[1], "n,t,setpoint,streamed,position,error");
    MoveSummary without = ParseSummary(moves[1].lines.back().substr(2));
    MoveSummary with = ParseSummary(moves[2].lines.back().substr(2));
    // A third less at least (the stiffer tuned gains follow it far better
    // than the default ones already).
    EXPECT_LT(3 * std::labs(with.max), 2 * std::labs(without.max)) << moves[1].lines.back() << '\n'
                                                                   << moves[2].lines.back();
    // Row by row: the same trajectory, the streamed set-point ahead of it on
    // the way out, the error the trajectory's less the position.
    ASSERT_EQ(moves[1].lines.size(), moves[2].lines.size());
    long ahead = 0;
    // Starts after the opening line and the column names and stops before the summary.
    for (std::size_t k = 2; k + 1 < moves[2].lines.size(); ++k) {
        long n0, n, setpoint0, setpoint, streamed, position, error;
        double t;
        ASSERT_EQ(std::sscanf(moves[1].lines[k].c_str(), "%ld,%lf,%ld", &n0, &t, &setpoint0), 3);
        ASSERT_EQ(std::sscanf(moves[2].lines[k].c_str(), "%ld,%lf,%ld,%ld,%ld,%ld", &n, &t, &setpoint,
                              &streamed, &position, &error),
                  6)
            << moves[2].lines[k];
        EXPECT_EQ(setpoint, setpoint0);
        EXPECT_EQ(error, setpoint - position);
        // Holds because the trajectory runs upwards from 0 to 3000 and the lead takes a later
        // point of it. At the end both stand at the target and are equal, so the count below asks
        // for rows where the stream really is ahead.
        EXPECT_GE(streamed, setpoint);
        ahead += streamed > setpoint;
    }
    EXPECT_GT(ahead, 100);

    const Step &shaped = all[10];
    ASSERT_EQ(shaped.lines.size(), moves[2].lines.size());
    EXPECT_EQ(shaped.lines[1], "n,t,setpoint,streamed,position,error");
    std::vector<std::int32_t> trajectory;
    std::vector<long> streamed_rows;
    for (std::size_t k = 2; k + 1 < shaped.lines.size(); ++k) {
        long n, setpoint, streamed;
        double t;
        ASSERT_EQ(std::sscanf(shaped.lines[k].c_str(), "%ld,%lf,%ld,%ld", &n, &t, &setpoint, &streamed), 4);
        trajectory.push_back(std::int32_t(setpoint));
        streamed_rows.push_back(streamed);
    }
    // 1 ms servo periods: the leads in periods are their milliseconds.
    const mivo::StreamShaping shaping{std::strtod(lead.c_str(), nullptr),
                                      std::strtod(format_lead(accel_lead_ms).c_str(), nullptr)};
    std::size_t differ = 0;
    for (std::size_t k = 0; k < trajectory.size(); ++k) {
        // A lead looks past the current row, and near the end past the last one; the index is held
        // at the last set-point, where the trajectory stays.
        const std::int32_t expected = mivo::shaped_setpoint(
            [&](std::size_t j) { return trajectory[std::min(j, trajectory.size() - 1)]; }, k, shaping);
        ASSERT_EQ(streamed_rows[k], expected) << "row " << k;
        // Counts the rows that the plain lead alone would have made different. Without this the
        // equality above could hold even if --accel-lead had no effect.
        differ +=
            streamed_rows[k] !=
            mivo::led_setpoint([&](std::size_t j) { return trajectory[std::min(j, trajectory.size() - 1)]; },
                               k, shaping.lead_periods);
    }
    EXPECT_GT(differ, 10u) << "the acceleration's lead changed nothing";
    EXPECT_LT(3 * std::labs(ParseSummary(shaped.lines.back().substr(2)).max), 2 * std::labs(without.max))
        << shaped.lines.back();
}

TEST(ToolsMivoctl, CtrlCInTheLastMicrosecondsOfTuneApplyKeepsTheGains) {
    // The moment tune --apply ends, to the microsecond: the first sleep
    // after which the job has ended.
    auto script = [](long us) {
        return std::vector<std::string>{"mivoctl tune 0 --apply &", "sleep " + std::to_string(us) + "us",
                                        "kill %1", "wait %1", "mivoctl gains show 0"};
    };
    // The shell refuses to kill a job that has ended, and that message tells whether the tune was
    // over after the given sleep. Each call is a whole boot.
    auto ended_by = [&](long us) {
        return Shell(script(us)).err.find("kill: job 1 has ended") != std::string::npos;
    };
    // Halves the interval while keeping one rule: after "running" microseconds the job still runs,
    // after "ended" it is over. It stops when the two are 1 apart, so "ended" is then the first
    // moment at which the job is over. From 30 s this takes about 25 boots, and it needs the
    // simulated time to repeat exactly from boot to boot.
    long running = 0, ended = 30000000;
    ASSERT_TRUE(ended_by(ended));
    while (ended - running > 1) {
        const long middle = (running + ended) / 2;
        (ended_by(middle) ? ended : running) = middle;
    }
    // Sends the signal this many microseconds before the end, when the tune is still running.
    for (long before : {1L, 10L, 50L}) {
        SCOPED_TRACE(before);
        Outcome o = Shell(script(ended - before));
        std::vector<Step> steps = Steps(o, script(ended - before));
        EXPECT_EQ(steps[3].status, 1) << o.out << o.err;
        EXPECT_EQ(o.err.find("kill: job 1 has ended"), std::string::npos) << o.err;
        // The outcome must be all of one kind: a failure status, no claim that the gains were
        // applied, and the earlier gains still on record.
        EXPECT_FALSE(LineWith(steps[3], "applied and recorded")) << steps[3].text();
        EXPECT_NE(steps[4].text().find("axis 0: P 2048, I 0, D 16384, V 0, max-integral 0\n"),
                  std::string::npos)
            << "the gains in force before are still recorded: " << steps[4].text();
    }
}

TEST(ToolsMivoctl, StepAsCsvAndTuneOptionsChecked) {
    const std::vector<std::string> script = {
        "mivoctl set bemf-timing 100",          "mivoctl set 3 gains 2048 0 16384 0",
        "mivoctl step 3 -100 --for 20ms --csv", "mivoctl tune 0 --gains 1,2",
        "mivoctl tune 0 --max-pwm 0",           "mivoctl step 0 100 --max-pwm 256",
        "mivoctl step 0 100 --band nan",        "mivoctl step 0 100 --band -1",
    };
    Outcome o = Shell(script);
    std::vector<Step> steps = Steps(o, script);
    ASSERT_EQ(steps[2].lines.size(), 23u) << steps[2].text();
    EXPECT_EQ(steps[2].lines[0], "n,t,setpoint,position,error,drive");
    // Row k: the sample of the k-th period from the one that took the set-point.
    long setpoint = 0, position = 0, error = 0, drive = 0;
    ASSERT_EQ(std::sscanf(steps[2].lines[1].c_str(), "0,0.000000,%ld,%ld,%ld,%ld", &setpoint, &position,
                          &error, &drive),
              4);
    EXPECT_EQ(setpoint - position, -100);
    EXPECT_EQ(error, -100);
    // The full drive in the negative direction, the lower end of its range of -255 to 255.
    EXPECT_EQ(drive, -255);
    EXPECT_EQ(steps[2].lines[21].rfind("# axis 3: step ", 0), 0u) << steps[2].lines[21];
    // The time at rest is 0.01 s here and 0.3 s for a step of the default length: it shrinks to
    // fit a short --for.
    EXPECT_EQ(steps[2].lines[22].rfind("# axis 3: at rest (the last 0.01 s)", 0), 0u) << steps[2].lines[22];
    for (std::size_t k = 3; k < steps.size(); ++k)
        EXPECT_EQ(steps[k].status, 1) << steps[k].command;
    EXPECT_NE(o.err.find("--gains: '1,2' is not P,I,D[,MAXINTEGRAL]"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("--max-pwm"), std::string::npos) << o.err;
    // Nothing was printed, so the step was refused before any figures came out. Not-a-number needs
    // care because every ordered comparison with it is false: a test for less than 0 does not
    // catch it.
    EXPECT_EQ(steps[6].text(), "");
    EXPECT_EQ(steps[7].text(), "");
    EXPECT_NE(o.err.find("mivoctl step: --band: nan is not a number of counts of 0 or more\n"),
              std::string::npos)
        << o.err;
}

TEST(ToolsMivoctl, AStepAcrossThePositionsWrapIsTheStepItIs) {
    // The start is 100 counts below the greatest 32-bit position, 2147483647, so a step of 200 has
    // to pass over it.
    const std::vector<std::string> script = {"mivoctl position set 0 2147483547",
                                             "mivoctl step 0 200 --for 500ms"};
    Outcome o = Shell(script);
    std::vector<Step> steps = Steps(o, script);
    EXPECT_EQ(steps[1].status, 0) << o.err;
    ASSERT_EQ(steps[1].lines.size(), 2u) << o.out;
    StepFigures f = ParseStep(steps[1].lines[0]);
    // Unsigned arithmetic takes the difference modulo 2^32. From 2147483547 the target is
    // -2147483549, and the difference comes out as 200; a signed subtraction would overflow in 32
    // bits.
    EXPECT_EQ(std::uint32_t(f.to) - std::uint32_t(f.from), 200u) << steps[1].lines[0];
    EXPECT_LT(f.to, 0) << "the target lies past the wrap";
    EXPECT_GE(f.settling, 0.0) << steps[1].lines[0];
    EXPECT_LE(f.overshoot, 50.0);
}

TEST(ToolsMivoctl, ShellMotorsPerAxis) {
    // Both axes get the same gains and the same step, so the inertia is what tells them apart.
    const std::vector<std::string> script = {
        "mivoctl set bemf-timing 100",
        "mivoctl set 0 gains 2048 0 16384 0",
        "mivoctl set 1 gains 2048 0 16384 0",
        "mivoctl step 0 500",
        "mivoctl step 1 500",
    };
    // Axis 1 carries three times the default inertia; axis 0 the default motor.
    Outcome o = Shell(script, {"--motor", "1:inertia=3"});
    std::vector<Step> steps = Steps(o, script);
    EXPECT_EQ(o.err, "");
    StepFigures light = ParseStep(steps[3].lines.at(0)), heavy = ParseStep(steps[4].lines.at(0));
    EXPECT_GT(heavy.overshoot, light.overshoot + 5.0);
    // The text has the right form, but the board has axes 0 to 3. The script is empty, so the
    // status comes from the option alone.
    Outcome refused = Shell({}, {"--motor", "5:inertia=1"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("mivo-sim-shell: --motor: '5:inertia=1' is not AXIS:NAME=VALUE"),
              std::string::npos)
        << refused.err;
}

} // namespace
