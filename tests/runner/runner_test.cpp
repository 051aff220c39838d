// mivo-run: its CSV files, report and plots agree with the samples that the
// program read; trajectory files and options are read as documented.
#include "bitfile.h"
#include "csv_file.h"
#include "mivo/motion.hpp"
#include "output_set.h"
#include "plots.h"
#include "runner.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <random>
#include <spawn.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace {

namespace fs = std::filesystem;
using mivo::runner::Options;
using mivo::runner::Parse;

// Clears what an earlier use of the same name left, but does not create the directory: a test that
// puts a file there before its job must create it first. remove_all on a path that does not exist
// is no error.
fs::path fresh_dir(const std::string &name) {
    fs::path dir = mivo_test::scratch_dir() / ("runner_" + name);
    fs::remove_all(dir);
    return dir;
}

// The expected counts elsewhere rest on this duration: at 1000 Hz, 1.5 s makes 1500 rows, or 1501
// lines with the CSV header. A test that changes the duration has to change its counts with it.
Options job_options(const fs::path &dir) {
    Options o;
    o.bit_file = MIVO_SAMPLE_BIT;
    o.duration_s = 1.5;
    o.output_dir = dir.string();
    o.keep_records = true;
    return o;
}

// What a job that ran gave. stdout_text is the process's own standard output, where config's line
// appears; out and err are the streams handed to the runner, which are separate from it.
struct Job {
    mivo::runner::JobResult result;
    std::string stdout_text, out, err;
};

// For jobs that should succeed. An exception would leave before GetCapturedStdout ends the
// capture, so a job expected to throw goes through failed_job instead.
Job run_job(const Options &o) {
    Job job;
    std::ostringstream out, err;
    testing::internal::CaptureStdout();
    job.result = mivo::runner::run_job(o, out, err);
    job.stdout_text = testing::internal::GetCapturedStdout();
    job.out = out.str();
    job.err = err.str();
    return job;
}

// A job expected to fail: what run_job threw ("" where it ran) and its
// standard output.
struct JobFailure {
    std::string error, stdout_text;
};

// The exception is caught here so that the capture ends whether the job throws or runs. An error
// left empty therefore means success, which the TMPDIR test uses as its check. Exceptions other
// than runtime_error pass through.
JobFailure failed_job(const Options &o) {
    JobFailure failure;
    std::ostringstream out, err;
    testing::internal::CaptureStdout();
    try {
        mivo::runner::run_job(o, out, err);
    } catch (const std::runtime_error &e) {
        failure.error = e.what();
    }
    failure.stdout_text = testing::internal::GetCapturedStdout();
    return failure;
}

// A file that cannot be opened reads as an empty string, so a file that is not there shows up as a
// failed comparison with the expected text rather than as an exception.
std::string file_text(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Runner, CsvReportAndPlotsAgreeWithTheSamplesRead) {
    fs::path dir = fresh_dir("job");
    Job job = run_job(job_options(dir));
    const auto &r = job.result;
    EXPECT_EQ(job.stdout_text, "Configuration successful\n") << "config's one line";
    // The kernel log as it came, in bring-up order.
    std::size_t irq = job.out.find("] mivo_interrupt: init"), motor = job.out.find("] mivo_motor: init"),
                exit = job.out.find("] mivo_motor: exit"), report = job.out.find("Tracking report");
    // find returns npos, the largest size_t, for text that is not there. Any of the first three
    // lines would then fail its own comparison, but an absent report would pass the last one,
    // which is why it has a check of its own.
    EXPECT_LT(irq, motor);
    EXPECT_LT(motor, exit);
    EXPECT_LT(exit, report);
    EXPECT_NE(report, std::string::npos) << job.out;
    EXPECT_TRUE(file_text(dir / "report.txt").ends_with("\n\n" + r.report)) << "after what produced it";
    EXPECT_EQ(r.program.frequency_hz, 1000);

    for (unsigned a = 0; a < mivo::kAxes; ++a) {
        SCOPED_TRACE("axis " + std::to_string(a));
        std::vector<mivo::runner::Row> rows =
            mivo::runner::read_csv((dir / ("axis" + std::to_string(a) + ".csv")).string());
        const mivo::runner::AxisRun &run = r.program.axes[a];
        // These are ASSERTs because the loop below indexes rows, samples and set-points with the
        // same j; going on after a difference in length would read past the shorter one. 1500 is
        // 1.5 s at 1000 Hz.
        ASSERT_EQ(rows.size(), run.samples.size());
        ASSERT_EQ(rows.size(), 1500u);
        for (std::size_t j = 0; j < rows.size(); ++j) {
            ASSERT_EQ(rows[j].position, run.samples[j]) << "row " << j;
            ASSERT_EQ(rows[j].setpoint, run.setpoints[j]) << "row " << j;
            ASSERT_EQ(rows[j].error, run.setpoints[j] - run.samples[j]) << "row " << j;
        }
        // The report's figures follow from the CSV's rows.
        mivo::runner::AxisReport again = mivo::runner::analyse(rows, 1e-3, Options{}.settle_band);
        const mivo::runner::AxisReport &reported = r.reports[a];
        EXPECT_NEAR(again.rms_error, reported.rms_error, 1e-9);
        EXPECT_EQ(again.max_error, reported.max_error);
        EXPECT_EQ(again.final_error, reported.final_error);
        EXPECT_EQ(again.settling_s, reported.settling_s);
        // The CSV keeps the current to four decimals, so a value read back can be off by up to
        // 0.00005 A. The position errors are whole counts and survive the file exactly, hence the
        // plain equality above.
        EXPECT_NEAR(again.peak_current_a, reported.peak_current_a, 1e-4);
        EXPECT_GT(reported.max_error, 0);
        EXPECT_GT(reported.peak_current_a, 0.1);
        EXPECT_EQ(reported.frequency_hz, 1000);
        EXPECT_NE(r.report.find(reported.name), std::string::npos);
        EXPECT_EQ(file_text(dir / ("axis" + std::to_string(a) + ".png")).substr(0, 8), "\x89PNG\r\n\x1a\n");
    }
    fs::remove_all(dir);
}

TEST(Runner, RowsJoinTheMotorsRecordsToTheSamples) {
    fs::path dir = fresh_dir("rows");
    Options o = job_options(dir);
    o.plots = false;
    o.noise_lsb = 0;
    Job job = run_job(o);
    // The loop's drive and the motor's shaft match the samples: a positive
    // error drives positively, and the shaft is where the back-EMF says.
    const auto &rows = job.result.rows[0];
    unsigned agreeing = 0, driven = 0;
    for (const auto &row : rows) {
        // Errors below 4 counts are left out, since there the sign of the drive may come from the
        // other terms of the loop rather than from the error.
        if (std::abs(row.error) >= 4) {
            ++driven;
            agreeing += (row.error > 0) == (row.pwm > 0);
        }
        EXPECT_NEAR(row.true_position, row.position, 12.0) << "t " << row.time_s;
    }
    EXPECT_GT(driven, 50u);
    // Not every row has to agree: with a derivative gain the drive can oppose the error while the
    // shaft is braking. With 51 driven rows the bound is 45 in integer arithmetic, so at least 46
    // must agree.
    EXPECT_GT(agreeing, driven * 9 / 10);
    fs::remove_all(dir);
}

TEST(Runner, ALeadStreamsAheadWhileTheRowsAndErrorsStayWithTheTrajectory) {
    fs::path dir = fresh_dir("lead");
    Options o = job_options(dir);
    o.plots = false;
    o.noise_lsb = 0;
    o.axes[0].gains = {512, 0, 0, 0}; // drive 2 e: the error the loop saw, read from the drive
    // The jobs of this test write to one directory, and a later one replaces the files of the one
    // before. The plain run is therefore compared through the rows kept in its result, and the
    // later runs through their CSV files.
    Job plain = run_job(o);
    o.lead_ns = 5000000; // five whole servo periods
    Job led = run_job(o);
    // rfind searching from position 0 can match at 0 alone, so this asks whether the file starts
    // with the text. The header ends in a streamed column here, which the header for rows without
    // a lead does not have.
    EXPECT_EQ(file_text(dir / "axis0.csv")
                  .rfind("time_s,setpoint,position,error,pwm,current_a,true_position,streamed\n0.0", 0),
              0u);
    for (unsigned a = 0; a < mivo::kAxes; ++a) {
        SCOPED_TRACE("axis " + std::to_string(a));
        const std::vector<mivo::runner::Row> rows =
            mivo::runner::read_csv((dir / ("axis" + std::to_string(a) + ".csv")).string());
        const std::vector<mivo::runner::Row> &before = plain.result.rows[a];
        ASSERT_EQ(rows.size(), before.size());
        const std::size_t n = rows.size();
        for (std::size_t j = 0; j < n; ++j) {
            ASSERT_EQ(rows[j].setpoint, before[j].setpoint) << "row " << j << ": the trajectory's";
            // Row j streams the set-point that the trajectory has five rows later, held at the
            // last one past the end: of 1500 rows, rows 1494 to 1499 all stream the set-point of
            // row 1499.
            ASSERT_EQ(rows[j].streamed, before[std::min(j + 5, n - 1)].setpoint) << "row " << j;
            // The error is measured against the trajectory's set-point, not the streamed one.
            // Otherwise a lead would change what the report measures and the two runs could not be
            // compared.
            ASSERT_EQ(rows[j].error, rows[j].setpoint - rows[j].position) << "row " << j;
            if (a == 0 && j > 0) {
                // Ties the drive to the streamed set-point through the gain set above: 100 counts
                // between streamed and position give a drive of 200, while 128 would give 256 and
                // is held at 255.
                ASSERT_EQ(rows[j].pwm, std::clamp(2 * (rows[j].streamed - rows[j].position), -255, 255))
                    << "row " << j << ": the loop follows the streamed set-point";
            }
        }
        mivo::runner::AxisReport again = mivo::runner::analyse(rows, 1e-3, Options{}.settle_band);
        EXPECT_NEAR(again.rms_error, led.result.reports[a].rms_error, 1e-9);
        EXPECT_EQ(again.max_error, led.result.reports[a].max_error);
    }
    // The default gains follow the sine late: led, closer.
    EXPECT_LT(led.result.reports[2].rms_error, 0.8 * plain.result.reports[2].rms_error);
    EXPECT_NE(file_text(dir / "report.txt").find("; set-points streamed 5.000 ms ahead (--lead)\n"),
              std::string::npos);

    // Pre-shaped for the acceleration as well: the control library's shaped
    // set-points of the same trajectory, still followed by the loop.
    o.accel_lead_ns = 3000000;
    run_job(o);
    for (unsigned a = 0; a < mivo::kAxes; ++a) {
        SCOPED_TRACE("axis " + std::to_string(a) + ", pre-shaped");
        const std::vector<mivo::runner::Row> rows =
            mivo::runner::read_csv((dir / ("axis" + std::to_string(a) + ".csv")).string());
        const std::vector<mivo::runner::Row> &before = plain.result.rows[a];
        ASSERT_EQ(rows.size(), before.size());
        const std::size_t n = rows.size();
        // Past the last row the trajectory stays at its last set-point, the same rule as for the
        // plain lead. The library functions look ahead of j, so without the min they would index
        // beyond the vector.
        auto trajectory = [&](std::size_t j) { return before[std::min(j, n - 1)].setpoint; };
        std::size_t shaped = 0;
        for (std::size_t j = 0; j < n; ++j) {
            ASSERT_EQ(rows[j].setpoint, before[j].setpoint) << "row " << j;
            // The pair is the lead and the acceleration lead in servo periods: 5000000 ns and
            // 3000000 ns at 1 ms each.
            ASSERT_EQ(rows[j].streamed, mivo::shaped_setpoint(trajectory, j, {5, 3})) << "row " << j;
            // Counts the rows where pre-shaping gives something other than the plain lead. Without
            // this count, the equality above would also hold if shaping changed nothing at all.
            shaped += rows[j].streamed != mivo::led_setpoint(trajectory, j, 5);
            if (a == 0 && j > 0) {
                ASSERT_EQ(rows[j].pwm, std::clamp(2 * (rows[j].streamed - rows[j].position), -255, 255))
                    << "row " << j;
            }
        }
        if (a == 2) {
            EXPECT_GT(shaped, 10u) << "the sine's acceleration shaped nothing";
        }
    }
    EXPECT_NE(file_text(dir / "report.txt")
                  .find("; set-points streamed 5.000 ms ahead (--lead); pre-shaped for the acceleration by "
                        "3.000 ms (--accel-lead)\n"),
              std::string::npos);
    fs::remove_all(dir);
}

// The CSV rows are written without printf; each must read as printf's
// "%.6f,%d,%d,%d,%d,%.4f,%.2f" gives it, halves, signs, extremes and long runs
// across the writer's block boundary included.
TEST(Runner, CsvRowsReadAsPrintfWritesThem) {
    using mivo::runner::Row;
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<Row> rows = {
        {0.0, 0, 0, 0, 0, 0.0, 0.0},
        {0.0005, -1, 2147483647, -2147483647 - 1, -255, -0.00005, -0.005},
        {1.0000005, 12, -34, 46, 255, 0.12345, 2.675},
        {3599.999, 100000, 99990, 10, -1, -12.34565, -1e6},
        {1e12, 0, 0, 0, 0, 1e300, -0.0},
        // Exactly half way at the field's last digit: to the even neighbour.
        {0.0078125, 0, 0, 0, 0, 0.03125, 0.125},
        {0.0234375, 0, 0, 0, 0, -0.09375, 0.375},
        {-0.0000005, 0, 0, 0, 0, -0.03125, -0.625},
        // Small negatives that round to zero keep their sign.
        {-1e-9, 0, 0, 0, 0, -0.00004, -0.001},
        // Either side of 2^52 times the field's step.
        {4503599627.0, 0, 0, 0, 0, 450359962737.0, 45035996273704.0},
        {4503599628.0, 0, 0, 0, 0, 450359962738.0, 45035996273705.0},
        {inf, 0, 0, 0, 0, -inf, std::numeric_limits<double>::quiet_NaN()},
    };
    // Each column moves at its own pace, so a row lost, doubled or cut where two blocks meet
    // cannot pass for its neighbour. The drive column runs through -255 to 255 and starts again.
    for (int i = 0; i < 3000; ++i) // well beyond one block of the writer
        rows.push_back({i * 0.001, i, -i, 2 * i, i % 511 - 255, i * 1e-4 - 0.15, i * 0.37 - 500});
    // Values of every size from far below the last digit to beyond 2^53.
    std::mt19937_64 draw(18);
    // A factor from 1 to 2 with random low bits is scaled by a power of two from 2^-30, about 1e-9
    // and so far below the sixth decimal, up to 2^59. Another draw picks the sign. The fixed seed
    // gives the same rows on each run of the test.
    for (int i = 0; i < 20000; ++i) {
        double v = std::ldexp(1.0 + double(draw() >> 11) * 0x1p-53, int(draw() % 90) - 30);
        v = draw() & 1 ? -v : v;
        rows.push_back({v, 0, 0, 0, 0, v, v});
    }
    fs::path dir = fresh_dir("csv");
    fs::create_directories(dir);
    fs::path path = dir / "rows.csv";
    mivo::runner::write_csv(path.string(), rows);
    std::string expected = "time_s,setpoint,position,error,pwm,current_a,true_position\n";
    // The 1e300 current alone prints 301 digits before its point, so the buffer has to stay well
    // above that. snprintf would cut a longer line short, and the expected text would then be the
    // wrong one.
    char line[512];
    for (const Row &r : rows) {
        std::snprintf(line, sizeof line, "%.6f,%d,%d,%d,%d,%.4f,%.2f\n", r.time_s, int(r.setpoint),
                      int(r.position), int(r.error), r.pwm, r.current_a, r.true_position);
        expected += line;
    }
    // The whole file is compared as one string, so the header, the line ends and the absence of
    // anything after the last row are checked along with the numbers.
    EXPECT_EQ(file_text(path), expected);
    fs::remove_all(dir);
}

TEST(Runner, ATrajectoryFileRunsTheSameWay) {
    fs::path dir = fresh_dir("file");
    fs::create_directories(dir);
    {
        std::ofstream csv(dir / "moves.csv");
        csv << "# two axes\naxis0,axis1\n";
        // The file has 600 rows for a job of 800 periods. Axis 0 steps to 200 and axis 1 to -150
        // at row 100, so index 150 lies after the step and index 799 after the end of the file.
        for (int k = 0; k < 600; ++k)
            csv << (k < 100 ? 0 : 200) << ',' << (k < 100 ? 0 : -150) << '\n';
    }
    Options o = job_options(dir / "out");
    o.trajectory_file = (dir / "moves.csv").string();
    o.duration_s = 0.8; // longer than the file: its last row is held
    o.plots = false;
    Job job = run_job(o);
    const auto &axes = job.result.program.axes;
    ASSERT_EQ(axes[0].setpoints.size(), 800u);
    EXPECT_EQ(axes[0].setpoints[799], 200);
    EXPECT_EQ(axes[1].setpoints[150], -150);
    EXPECT_EQ(axes[2].setpoints, std::vector<std::int32_t>(800, 0)) << "no column: at rest";
    // The shaft has 700 periods after the step to arrive; 3 counts are left for noise and the
    // remaining error of the loop.
    EXPECT_NEAR(axes[0].samples.back(), 200, 3);
    EXPECT_NEAR(axes[1].samples.back(), -150, 3);
    EXPECT_TRUE(fs::exists(dir / "out" / "axis1.csv"));
    fs::remove_all(dir);
}

// The same seed gives the same run, bit for bit; another seed other noise.
TEST(Runner, RunsAreReproducibleFromTheSeed) {
    // Runs a short job with the given seed and gives its rows as text, axis after axis. The
    // directory is removed before returning, so the second run with seed 5 starts from nothing, as
    // the first did.
    auto rows_of = [](std::uint64_t seed) {
        fs::path dir = fresh_dir("seed" + std::to_string(seed));
        Options o = job_options(dir);
        o.duration_s = 0.6;
        o.plots = false;
        o.seed = seed;
        Job job = run_job(o);
        fs::remove_all(dir);
        std::vector<std::string> rows;
        for (const auto &axis : job.result.rows) {
            for (const auto &r : axis) {
                std::ostringstream line;
                // 17 significant digits are enough to tell two different doubles apart, so equal
                // strings mean equal values and not merely close ones.
                line.precision(17);
                line << r.position << ',' << r.pwm << ',' << r.current_a << ',' << r.true_position;
                rows.push_back(line.str());
            }
        }
        return rows;
    };
    std::vector<std::string> first = rows_of(5);
    EXPECT_EQ(first, rows_of(5));
    EXPECT_NE(first, rows_of(6));
}

// One trajectory text and its outcome. With error null the text must be read, and axes needs a
// list for each of the axes, since the test indexes it by axis. With error set, axes is not looked
// at and can stay empty.
struct FileCase {
    const char *name;
    const char *text;
    std::vector<std::vector<std::int32_t>> axes; // expected set-points, or the error's start
    const char *error;
};

class TrajectoryFile : public ::testing::TestWithParam<FileCase> {};

// read_trajectory takes a stream and a name, and the name comes back at the start of its messages.
// The cases can therefore be plain strings, and "t.csv" need not exist.
TEST_P(TrajectoryFile, ReadsRowsOrNamesTheBadLine) {
    const FileCase &c = GetParam();
    std::istringstream in(c.text);
    if (c.error) {
        try {
            mivo::runner::read_trajectory(in, "t.csv");
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error &e) {
            // Only the start of the message is compared, so a case can give as little as the file
            // and line, such as "t.csv:1:", or the wording too.
            EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
        }
        return;
    }
    mivo::runner::Trajectory t = mivo::runner::read_trajectory(in, "t.csv");
    for (unsigned a = 0; a < mivo::kAxes; ++a)
        EXPECT_EQ(t.setpoints[a], c.axes[a]) << "axis " << a;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrajectoryFile,
    ::testing::Values(
        FileCase{"four_columns", "1,2,3,4\n5,6,7,8\n", {{1, 5}, {2, 6}, {3, 7}, {4, 8}}, nullptr},
        FileCase{"header_comments_blanks",
                 "a,b\r\n# note\n\n-1, 2\n3,-4\n",
                 {{-1, 3}, {2, -4}, {0, 0}, {0, 0}},
                 nullptr},
        FileCase{"five_columns", "1,2,3,4,5\n", {}, "t.csv:1:"},
        FileCase{"words_after_data", "1\n2\nthree\n", {}, "t.csv:3:"},
        FileCase{"ragged", "1,2\n3\n", {}, "t.csv:2: 1 columns"},
        FileCase{"out_of_range", "1\n4294967296\n", {}, "t.csv:2:"},
        FileCase{"word_in_a_cell",
                 "a,b\n0,0\n1,2\n3,abc\n",
                 {},
                 "t.csv:4: column 2: 'abc' is not a whole number of counts"},
        FileCase{"fraction", "0,1\n0,1.5\n", {}, "t.csv:2: column 2: '1.5' is not a whole number of counts"},
        FileCase{"empty_cell", "1,2\n3,\n", {}, "t.csv:2: column 2: '' is not a whole number of counts"},
        FileCase{"two_signs", "1\n+-5\n", {}, "t.csv:2: column 1: '+-5' is not a whole number of counts"},
        FileCase{"beyond_32_bits",
                 "1,2,3\n4,5,-2147483649\n",
                 {},
                 "t.csv:2: column 3: '-2147483649' is outside the set-points' "
                 "range, -2147483648 to 2147483647"},
        FileCase{"limits_and_signs",
                 " +7 ,\t-2147483648\n2147483647,0\n",
                 {{7, 2147483647}, {-2147483648, 0}, {0, 0}, {0, 0}},
                 nullptr},
        FileCase{"byte_order_mark",
                 "\xEF\xBB\xBF"
                 "5,6\n7,8\n",
                 {{5, 7}, {6, 8}, {0, 0}, {0, 0}},
                 nullptr},
        FileCase{"byte_order_mark_before_a_header",
                 "\xEF\xBB\xBF"
                 "a\n5\n",
                 {{5}, {0}, {0}, {0}},
                 nullptr},
        FileCase{"byte_order_mark_after_the_start",
                 "5\n\xEF\xBB\xBF"
                 "6\n",
                 {},
                 "t.csv:2: column 1:"},
        FileCase{"empty", "# nothing\n", {}, "t.csv: no set-points"}),
    [](const auto &info) { return std::string(info.param.name); });

// Files that never end (a device such as /dev/zero) are refused, not read for ever.
TEST(Runner, InputFilesThatNeverEndAreRefused) {
    const struct {
        const char *name;
        // A pointer to member picks which option is given /dev/zero, so the same loop serves the
        // trajectory file and the bit file.
        std::string Options::*file;
        const char *error, *config_line;
    } cases[] = {
        {"trajectory", &Options::trajectory_file, "/dev/zero:1: a line longer than 4096 characters", ""},
        {"bit file", &Options::bit_file, "config did not configure the FPGA from /dev/zero",
         "Cannot parse bitstream\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::path dir = fresh_dir("endless");
        Options o = job_options(dir);
        o.*c.file = "/dev/zero";
        const JobFailure failure = failed_job(o);
        // The captured output shows how far the job got. The trajectory is refused before config
        // has printed anything, while the bit file is refused by config itself, after its own
        // error line.
        EXPECT_EQ(failure.stdout_text, c.config_line);
        EXPECT_EQ(failure.error, c.error);
        fs::remove_all(dir);
    }
}

// A duration too short for one servo period runs nothing: refused before the
// boot, with the built-in moves and with a file (where 0 periods would have
// been the file's length).
TEST(Runner, ADurationOfNoServoPeriodIsRefused) {
    fs::path dir = fresh_dir("no_period");
    fs::create_directories(dir);
    std::ofstream(dir / "moves.csv") << "1\n2\n3\n";
    for (const std::string &file : {std::string(), (dir / "moves.csv").string()}) {
        SCOPED_TRACE(file);
        Options o = job_options(dir / "out");
        o.trajectory_file = file;
        // 1e-9 s is a positive duration, so a test for above 0 would let it through; what counts
        // is that it comes to 0 periods of 0.001 s.
        o.duration_s = 1e-9;
        std::ostringstream out, err;
        try {
            mivo::runner::run_job(o, out, err);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()), "--duration: 1e-09 s makes no servo period (0.001 s each)");
        }
        // The boot writes this text to out, so its absence shows that the refusal came first. An
        // absence check passes on any other wording, so the text here has to follow the boot's
        // message if that changes.
        EXPECT_EQ(out.str().find("simulated board up"), std::string::npos);
    }
    fs::remove_all(dir);
}

// Parses a command line given as strings. The program name goes in before the pointers are taken,
// because inserting can move the strings, and args is taken by value so that what argv points to
// is writable and lives until the parse returns.
Parse parse_args(std::vector<std::string> args, Options &o, std::ostream &out, std::ostream &err) {
    args.insert(args.begin(), "mivo-run");
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    return mivo::runner::parse_options(int(argv.size()), argv.data(), o, out, err);
}

TEST(RunnerOptions, GainsPerAxisAndRefusals) {
    std::ostringstream out, err;
    // The parses of this test share out and err, so messages pile up in err until it is cleared;
    // the refusal loop does that before each parse.
    auto parse = [&](std::vector<std::string> args, Options &o) { return parse_args(args, o, out, err); };
    Options o;
    // The four numbers after the axis are P, I, D and the integral's limit, in that order, as the
    // checks below take them apart.
    ASSERT_EQ(parse({"--gains", "2:100,1,-2,500", "--duration", "2", "--seed", "9", "--realtime"}, o),
              Parse::Continue);
    EXPECT_EQ(o.axes[2].gains.p, 100);
    EXPECT_EQ(o.axes[2].gains.i, 1);
    EXPECT_EQ(o.axes[2].gains.d, -2);
    EXPECT_EQ(o.axes[2].max_integral, 500);
    EXPECT_EQ(o.axes[1].gains.p, Options{}.axes[1].gains.p) << "other axes keep the defaults";
    EXPECT_EQ(o.duration_s, 2.0);
    EXPECT_EQ(o.seed, 9u);
    EXPECT_TRUE(o.realtime);
    EXPECT_EQ(o.lead_ns, 0) << "no lead unless asked";
    Options lead;
    // The same Options goes through two parses, --lead and then --accel-lead. After the first, the
    // acceleration lead must still be 0, as one option does not bring in the other.
    ASSERT_EQ(parse({"--lead", "4.5ms"}, lead), Parse::Continue) << err.str();
    EXPECT_EQ(lead.lead_ns, 4500000);
    EXPECT_EQ(lead.accel_lead_ns, 0) << "no pre-shaping unless asked";
    ASSERT_EQ(parse({"--accel-lead", "2ms"}, lead), Parse::Continue) << err.str();
    EXPECT_EQ(lead.accel_lead_ns, 2000000);

    struct Refusal {
        std::vector<std::string> args;
        std::string message; // the whole line, or its start when it ends in "..."
    };
    for (const Refusal &bad : std::vector<Refusal>{
             {{"--gains", "4:1,2,3"}, "mivo-run: --gains: \"4:1,2,3\" is not AXIS:P,I,D[,MAXINTEGRAL]..."},
             {{"--gains", "1:1,2"}, "mivo-run: --gains: \"1:1,2\" is not AXIS:P,I,D[,MAXINTEGRAL]..."},
             {{"--gains", "0:2147483648,0,0"},
              "mivo-run: --gains: \"0:2147483648,0,0\": P 2147483648 is outside -2147483648 to 2147483647\n"},
             {{"--gains", "3:1,2,3,-2147483649"},
              "mivo-run: --gains: \"3:1,2,3,-2147483649\": MAXINTEGRAL -2147483649 is outside -2147483648 to "
              "2147483647\n"},
             {{"--duration", "0"}, "mivo-run: --duration: the built-in moves need a duration above 0\n"},
             {{"--duration", "-1"}, "mivo-run: --duration: '-1' is not a number of seconds from 0 to 3600\n"},
             {{"--duration", "1e9"},
              "mivo-run: --duration: '1e9' is not a number of seconds from 0 to 3600\n"},
             {{"--noise", "lots"}, "mivo-run: --noise: 'lots' is not a number of LSB from 0 to 1000\n"},
             {{"--seed", "-1"},
              "mivo-run: --seed: '-1' is not a whole number from 0 to 18446744073709551615\n"},
             {{"--seed", "18446744073709551616"},
              "mivo-run: --seed: '18446744073709551616' is not a whole number from 0 to "
              "18446744073709551615\n"},
             {{"--seed", "12x"},
              "mivo-run: --seed: '12x' is not a whole number from 0 to 18446744073709551615\n"},
             {{"--wait", "300"}, "mivo-run: --wait: ..."},
             {{"--lead", "0"}, "mivo-run: --lead: '0' is not a duration above 0 and at most 1s (as 5ms)\n"},
             {{"--lead", "2s"}, "mivo-run: --lead: '2s' is not a duration above 0 and at most 1s (as 5ms)\n"},
             {{"--accel-lead", "-1ms"},
              "mivo-run: --accel-lead: '-1ms' is not a duration above 0 and at most 1s (as 5ms)\n"},
             {{"--bogus"}, "mivo-run: ..."}}) {
        // A new Options for each refusal keeps what one parse had already stored from reaching the
        // next.
        Options fresh;
        err.str("");
        EXPECT_EQ(parse(bad.args, fresh), Parse::Error) << bad.args[0];
        // The three dots are cut off and the rest is compared with the start of the message. The
        // entries without dots must match to the last character, the newline included.
        if (bad.message.ends_with("..."))
            EXPECT_EQ(err.str().rfind(bad.message.substr(0, bad.message.size() - 3), 0), 0u) << err.str();
        else
            EXPECT_EQ(err.str(), bad.message);
    }
    // The limits themselves are accepted, where one beyond them was refused above: P at
    // -2147483648 and MAXINTEGRAL at 2147483647 fit in 32 bits, and the hex seed is 2^64 - 1, the
    // largest that 64 bits hold.
    Options edge;
    ASSERT_EQ(
        parse({"--gains", "0:-2147483648,2147483647,0,2147483647", "--seed", "0xFFFFFFFFFFFFFFFF"}, edge),
        Parse::Continue)
        << err.str();
    EXPECT_EQ(edge.seed, UINT64_MAX);
    EXPECT_EQ(edge.axes[0].gains.p, INT32_MIN);
    EXPECT_EQ(edge.axes[0].max_integral, INT32_MAX);
    Options help;
    // Done is neither Continue nor Error: the help text was the whole job, it goes to out, and
    // there is nothing left to run.
    EXPECT_EQ(parse({"--help"}, help), Parse::Done);
    EXPECT_NE(out.str().find("--trajectory"), std::string::npos);
}

// --fpga PART: a board of any part of the generation, configured by config
// from a file for that part; the sample is for its own part only.
TEST(RunnerOptions, TheBoardsFpga) {
    std::ostringstream out, err;
    Options o;
    // The name is given in small letters here and in capitals further down, and both are found.
    // Any part is accepted along with --bit at this stage, even with the sample file, whose part
    // is compared with the board's when config runs.
    ASSERT_EQ(parse_args({"--fpga", "xc3s400an", "--bit", MIVO_SAMPLE_BIT}, o, out, err), Parse::Continue);
    EXPECT_EQ(o.fpga_idcode, 0x02620093u);
    Options sample;
    ASSERT_EQ(parse_args({"--fpga", "XC3S100E"}, sample, out, err), Parse::Continue) << err.str();
    EXPECT_EQ(sample.fpga_idcode, 0x01C10093u);
    Options without_bit;
    EXPECT_EQ(parse_args({"--fpga", "XC3S200"}, without_bit, out, err), Parse::Error);
    // Compared whole, without clearing err first, so this also requires that the two accepted
    // command lines above wrote nothing to it.
    EXPECT_EQ(err.str(),
              "mivo-run: --fpga: the sample bit file is for the XC3S100E: an XC3S200 needs --bit FILE\n");
    err.str("");
    Options unknown;
    EXPECT_EQ(parse_args({"--fpga", "XC3S9"}, unknown, out, err), Parse::Error);
    // The list of known parts follows in the message; only its beginning is compared, so a part
    // added later in the list does not disturb the test.
    EXPECT_EQ(err.str().rfind("mivo-run: --fpga: no FPGA named XC3S9 is known (the parts: XC3S50, ", 0), 0u)
        << err.str();

    const fs::path dir = fresh_dir("fpga");
    fs::create_directories(dir);
    mkbit::BitFile file;
    // Makes a bit file for another part than the sample's, so that a board other than the default
    // one can be configured.
    file.data = mkbit::PacketStream(
        mkbit::ForPart(mivo::fpga::DeviceNamed("XC3S700A"), mkbit::GeneratePayload(500, 2)));
    const std::string bit = (dir / "xc3s700a.bit").string();
    mkbit::WriteFile(bit, file);
    Options job = job_options(dir);
    job.duration_s = 0.1;
    job.plots = false;
    job.bit_file = bit;
    // The board's part must agree with the file's. The file just made for the XC3S700A configures
    // this board, and the sample, which is for the XC3S100E, then fails on the same board with
    // config's error line.
    job.fpga_idcode = 0x02228093;
    EXPECT_EQ(run_job(job).stdout_text, "Configuration successful\n");
    job.bit_file = MIVO_SAMPLE_BIT;
    testing::internal::CaptureStdout();
    // EXPECT_THROW catches the exception, so the next line is reached and ends the capture
    // whatever happened.
    EXPECT_THROW(mivo::runner::run_job(job, out, err), std::runtime_error);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Configuration error\n");
}

TEST(Runner, MotorsPerAxisAndTheStepResponseInTheReport) {
    // The same step of axis 1 with the default gains, on the default motor and
    // on one with three times its inertia: the heavier one overshoots more.
    std::vector<Job> jobs;
    // The factor also names the directory, as step1 and step3, and 1.0 stands for the default
    // motor.
    for (double inertia : {1.0, 3.0}) {
        fs::path dir = fresh_dir("step" + std::to_string(int(inertia)));
        Options o = job_options(dir);
        o.step_response = true;
        o.motors[1].inertia = inertia;
        jobs.push_back(run_job(o));
        const auto &r = jobs.back().result;
        // Only axis 1 steps (axes 0, 2, 3 move); the figures are the library's
        // measurement of its rows from the period that took the step.
        ASSERT_EQ(r.steps.size(), 1u);
        const auto &step = r.steps[0];
        EXPECT_EQ(step.axis, 1u);
        EXPECT_EQ(step.metrics.from, 0);
        EXPECT_EQ(step.metrics.to, 500);
        // step.at is the index of the first row with the new set-point, so the row before it still
        // has the old one. Off by one either way, one of these two checks fails. The row before
        // exists because the set-point has to change from something.
        EXPECT_EQ(r.rows[1][step.at].setpoint, 500);
        EXPECT_EQ(r.rows[1][step.at - 1].setpoint, 0);
        EXPECT_NE(r.report.find("Step responses, from the period that takes the new set-point"),
                  std::string::npos);
        EXPECT_NE(r.report.find("   1         0 -> 500"), std::string::npos) << r.report;
        EXPECT_TRUE(fs::exists(dir / "axis1-step.png"));
        EXPECT_FALSE(fs::exists(dir / "axis0-step.png"));
        // The report names a motor only where it differs from the default, so the run with factor
        // 1 must not mention one, even though the test assigned the value.
        if (inertia != 1.0) {
            EXPECT_NE(r.report.find("motor of axis 1: inertia=3 friction=1 load=0 supply=12"),
                      std::string::npos);
        } else {
            EXPECT_EQ(r.report.find("motor of axis"), std::string::npos);
        }
        fs::remove_all(dir);
    }
    // jobs keeps both results after their directories are gone, so the two responses are compared
    // in memory.
    const auto &light = jobs[0].result.steps[0].metrics, &heavy = jobs[1].result.steps[0].metrics;
    EXPECT_GT(heavy.overshoot, light.overshoot + 0.05);
    EXPECT_GT(heavy.settling_s, light.settling_s);
    // The other axes' motors are the default one in both runs.
    EXPECT_EQ(jobs[0].result.reports[0].rms_error, jobs[1].result.reports[0].rms_error);
}

TEST(RunnerOptions, MotorsAndTheStepResponse) {
    std::ostringstream out, err;
    auto parse = [&](std::vector<std::string> args, Options &o) { return parse_args(args, o, out, err); };
    Options o;
    // --motor can be given more than once, for different axes, and each one changes just the
    // parameters it names. Axis 1 is not named and must equal a default MotorSettings as a whole.
    ASSERT_EQ(parse({"--motor", "2:inertia=0.5,friction=2,load=-0.03,supply=10", "--motor", "0:load=0.01",
                     "--step-response"},
                    o),
              Parse::Continue);
    EXPECT_EQ(o.motors[2].inertia, 0.5);
    EXPECT_EQ(o.motors[2].friction, 2.0);
    EXPECT_EQ(o.motors[2].load_nm, -0.03);
    EXPECT_EQ(o.motors[2].supply_v, 10.0);
    EXPECT_EQ(o.motors[0].load_nm, 0.01);
    EXPECT_EQ(o.motors[0].inertia, 1.0) << "what is not given stays the default motor's";
    EXPECT_EQ(o.motors[1], mivo::bringup::MotorSettings{});
    EXPECT_TRUE(o.step_response);
    // d is the default motor that the factors are measured against. Inertia 0.5 halves the rotor's
    // and the load's inertia alike and friction 2 doubles both kinds of friction, while the supply
    // is a voltage in its own right and replaces the default.
    const sim::DcMotorParams p = mivo::bringup::apply(o.motors[2]), d;
    EXPECT_DOUBLE_EQ(p.rotor_inertia, 0.5 * d.rotor_inertia);
    EXPECT_DOUBLE_EQ(p.load_inertia, 0.5 * d.load_inertia);
    EXPECT_DOUBLE_EQ(p.coulomb_friction, 2 * d.coulomb_friction);
    EXPECT_DOUBLE_EQ(p.viscous_friction, 2 * d.viscous_friction);
    EXPECT_EQ(p.supply_voltage, 10.0);

    // Each pair is a --motor value and a piece of its refusal. Limits are tried a little outside,
    // as with 101, -10.5 and 0.5, and far out: 1e-308 is above 0 and 1e308 is finite, so a test
    // for just that would let them through.
    const std::pair<const char *, const char *> bad[] = {
        {"4:inertia=1", "AXIS 0 to 3"},
        {"1:mass=2", "'mass' is no motor parameter"},
        {"1:inertia=0", "inertia=0: the inertia factor must be within 0.01 to 100"},
        {"1:inertia=1e-308", "inertia=1e-308: the inertia factor must be within 0.01 to 100"},
        {"1:friction=-1", "friction=-1: the friction factor must be within 0 to 100"},
        {"1:friction=101", "within 0 to 100"},
        {"1:inertia=2,inertia=3", "twice"},
        {"1:load=11", "load=11: the load must be within -10 to 10 N m"},
        {"1:load=-10.5", "within -10 to 10 N m"},
        {"1:supply=1e308", "supply=1e308: the supply must be within 1 to 48 V"},
        {"1:supply=0.5", "within 1 to 48 V"},
        {"1:supply=x", "supply=x: not a number"},
        {"1:supply=nan", "supply=nan: not a number"},
        {"1", "AXIS:NAME=VALUE"},
    };
    for (auto [text, why] : bad) {
        Options fresh;
        err.str("");
        EXPECT_EQ(parse({"--motor", text}, fresh), Parse::Error) << text;
        EXPECT_NE(err.str().find(why), std::string::npos) << text << ": " << err.str();
    }
}

// The report's figures against ones worked out by hand from the errors.
struct AnalysisCase {
    const char *name;
    // These two and currents go by row and must have the same length: the test steps through
    // errors and indexes the others with the same j.
    std::vector<std::int32_t> setpoints, errors;
    std::vector<double> currents;
    double rms;
    // 64 bits wide because the magnitude of an error of INT32_MIN is 2147483648, one more than an
    // int32_t can hold.
    std::int64_t max_error;
    std::int32_t final_error;
    double settling_s; // -1: not settled
    double peak_current_a;
};

class Analysis : public ::testing::TestWithParam<AnalysisCase> {};

TEST_P(Analysis, FiguresAsWorkedOutByHand) {
    const AnalysisCase &c = GetParam();
    std::vector<mivo::runner::Row> rows;
    for (std::size_t j = 0; j < c.errors.size(); ++j) {
        mivo::runner::Row r{};
        r.time_s = double(j) * 1e-3;
        r.setpoint = c.setpoints[j];
        r.error = c.errors[j];
        // The subtraction is done unsigned, where it wraps, because a signed difference beyond 32
        // bits would be undefined. For a set-point and an error both of INT32_MIN it gives
        // position 0, which is 2^31 counts above the set-point.
        r.position = std::int32_t(std::uint32_t(c.setpoints[j]) - std::uint32_t(c.errors[j]));
        r.current_a = c.currents[j];
        rows.push_back(r);
    }
    // The cases' set-points and errors are laid out for a band of 10 counts and a period of 1 ms;
    // with another band or period their settling times no longer hold.
    mivo::runner::AxisReport a = mivo::runner::analyse(rows, 1e-3, 10);
    EXPECT_NEAR(a.rms_error, c.rms, 5e-5);
    EXPECT_EQ(a.max_error, c.max_error);
    EXPECT_EQ(a.final_error, c.final_error);
    // A time made from periods of 1e-3 s need not equal a literal such as 0.003 to the last bit.
    // The tolerance is far below one period, so a result one row off still fails.
    EXPECT_NEAR(a.settling_s, c.settling_s, 1e-12);
    EXPECT_DOUBLE_EQ(a.peak_current_a, c.peak_current_a);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Analysis,
    ::testing::Values(
        // squares 10000+1600+144+100+100+9 = 11953 over 8 rows: rms 38.65391; the set-point last
        // changes at row 2, and from row 5 on |error| <= 10 (10 itself is inside): 3 periods.
        AnalysisCase{"overshoot_then_settled",
                     {0, 0, 100, 100, 100, 100, 100, 100},
                     {0, 0, 100, 40, -12, 10, -10, 3},
                     {0, 0.5, -2.5, 1, 0, 0, 0, 0},
                     38.65391,
                     100,
                     3,
                     0.003,
                     2.5},
        // (2500+400+121)/4 = 755.25: rms 27.48181; the last error is outside the band.
        AnalysisCase{"never_settled",
                     {0, 50, 50, 50},
                     {0, 50, 20, 11},
                     {0.1, 0.2, 0.3, -0.4},
                     27.48181,
                     50,
                     11,
                     -1,
                     0.4},
        // No change of set-point: settled from the first row. 200/3: rms 8.16497.
        AnalysisCase{"constant_in_band", {7, 7, 7}, {-10, 10, 0}, {0, 0, 0}, 8.16497, 10, 0, 0, 0},
        // Within the band from the change on (row 1's -5 is before it): 0 s. 54/4: rms 3.67423.
        AnalysisCase{
            "settled_at_the_change", {0, 0, 30, 30}, {5, -5, 0, 2}, {0, 0, 0, 0}, 3.67423, 5, 2, 0, 0},
        // An error of -2^31 (the set-point 2^31 counts below the position) is 2^31 away, outside
        // every band.
        AnalysisCase{"error_of_minus_2_to_the_31",
                     {INT32_MIN, INT32_MIN, INT32_MIN},
                     {0, INT32_MIN, INT32_MIN},
                     {0, 0, 0},
                     1753413056.1902,
                     2147483648,
                     INT32_MIN,
                     -1,
                     0}),
    [](const auto &info) { return std::string(info.param.name); });

// An environment variable set for the test's time, restored after.
class ScopedVariable {
  public:
    ScopedVariable(const char *name, const std::string &value) : name_(name) {
        // The old value has to be copied before setenv, which may invalidate the pointer that
        // getenv returned.
        const char *old = std::getenv(name);
        // Keeps a variable that was not set apart from one set to an empty value, so that the
        // destructor can remove the first and restore the second.
        had_ = old != nullptr;
        old_ = old ? old : "";
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedVariable() {
        if (had_)
            ::setenv(name_, old_.c_str(), 1);
        else
            ::unsetenv(name_);
    }
    // Not copyable, since a copy would restore the variable a second time, at a moment of its own.
    ScopedVariable(const ScopedVariable &) = delete;
    ScopedVariable &operator=(const ScopedVariable &) = delete;

  private:
    // Just the pointer is kept, so the name must outlive the object; the tests here pass string
    // literals.
    const char *name_;
    bool had_;
    std::string old_;
};

// 0.3 s at 1000 Hz makes the 300 rows that the output tests count in each axis's file.
Options short_job(const fs::path &dir) {
    Options o = job_options(dir);
    o.duration_s = 0.3;
    return o;
}

// Pieces of a gnuplot stand-in (a shell script reading its script line by
// line): the case that notes the PNG it is told to draw, and its last act, that
// PNG written whole (signature, IEND chunk) or cut short as a full disk leaves it.
const std::string kNoteOutput = "  \"set output '\"*) out=${line#set output \\'}; out=${out%\\'} ;;\n";
const std::string kWholePng =
    "printf '\\211PNG\\r\\n\\032\\n\\000\\000\\000\\000IEND\\256B`\\202' >\"$out\"\n";
// The signature is whole, so a check of the first eight bytes would take this for a plot. What
// gives it away is that the end of the file is not there.
const std::string kCutPng = "printf '\\211PNG\\r\\n\\032\\n\\000\\000' >\"$out\"\n";

TEST(RunnerOutput, WithoutGnuplotTheSamplesAndTheReportAreStillWritten) {
    // PATH is pointed at an empty directory, so that gnuplot is not found even on a machine that
    // has it.
    fs::path dir = fresh_dir("no_gnuplot"), empty = fresh_dir("empty_path");
    fs::create_directories(empty);
    Job job;
    {
        ScopedVariable path("PATH", empty.string());
        // The job runs inside its own block, so PATH is back to its old value before the files are
        // checked.
        job = run_job(short_job(dir));
    }
    EXPECT_NE(
        job.err.find("mivo-run: gnuplot not found (Debian package gnuplot-nox): no plots, the CSV files and "
                     "the report are written (--no-plots leaves the plots out without this message)\n"),
        std::string::npos)
        << job.err;
    for (unsigned a = 0; a < mivo::kAxes; ++a) {
        EXPECT_EQ(mivo::runner::read_csv((dir / ("axis" + std::to_string(a) + ".csv")).string()).size(),
                  300u);
        EXPECT_FALSE(fs::exists(dir / ("axis" + std::to_string(a) + ".png")));
    }
    EXPECT_NE(file_text(dir / "report.txt").find(job.result.report), std::string::npos);
    fs::remove_all(dir);
    fs::remove_all(empty);
}

// A gnuplot that ends before reading its script (an error, not SIGPIPE) or that
// cannot start: the samples and the report are kept, and no plot.
TEST(RunnerOutput, AGnuplotThatFailsIsAnErrorAndTheSamplesAreKept) {
    const struct {
        const char *name;
        // The whole text of the script that stands in for gnuplot, written to a file of that name.
        std::string program;
        const char *error;
    } cases[] = {
        {"ends_early", "#!/bin/sh\nexec 0<&-\nexit 3\n", "gnuplot failed drawing "},
        {"no_program", "not a program\n", "cannot start gnuplot (Debian package gnuplot-nox)"},
        // what a spawn leaves whose exec failed in the child
        {"exec_failed_after_fork", "#!/bin/sh\nexit 127\n",
         "cannot start gnuplot (Debian package gnuplot-nox)"},
        // gnuplot on a full disk: its writes fail, it ends with 0
        {"png_cut_short",
         "#!/bin/sh\nwhile IFS= read -r line; do\n  case \"$line\" in\n" + kNoteOutput + "  esac\ndone\n" +
             kCutPng,
         "gnuplot left "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::path dir = fresh_dir(std::string("bad_gnuplot_") + c.name), bin = fresh_dir("bad_gnuplot_bin");
        fs::create_directories(bin);
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file. That has to happen before the job starts: Linux refuses to run a file that is
        // still open for writing.
        std::ofstream(bin / "gnuplot") << c.program;
        fs::permissions(bin / "gnuplot", fs::perms::owner_all);
        std::string error;
        {
            ScopedVariable path("PATH", bin.string() + ":/usr/bin:/bin");
            error = failed_job(short_job(dir)).error;
        }
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        EXPECT_TRUE(error.ends_with("; the CSV files and the report are in " + dir.string())) << error;
        EXPECT_TRUE(fs::exists(dir / "axis3.csv"));
        EXPECT_TRUE(fs::exists(dir / "report.txt"));
        EXPECT_FALSE(fs::exists(dir / "axis0.png"));
        fs::remove_all(dir);
        fs::remove_all(bin);
    }
}

// A small file system of its own (tmpfs), mounted for the test's time: room
// for the CSV files and the report of a short job, not for its plots.
class SmallDisk {
  public:
    // Mounting usually takes root, so a refusal is recorded instead of thrown, and the test asks
    // mounted() and skips itself. The size is passed to tmpfs in its own notation, such as 128k.
    explicit SmallDisk(const fs::path &at, const char *size) : at_(at) {
        fs::create_directories(at);
        mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
        // Read straight after the mount, before later calls can change errno. The value has a
        // meaning only where mounted_ is false.
        error_ = errno;
    }
    // The unmount has to come first, since a directory cannot be removed while something is
    // mounted on it. MNT_DETACH takes it out of the tree even if a file there is still open, and
    // the error_code form of remove_all keeps the destructor from throwing.
    ~SmallDisk() {
        if (mounted_)
            ::umount2(at_.c_str(), MNT_DETACH);
        std::error_code ignored;
        fs::remove_all(at_, ignored);
    }
    SmallDisk(const SmallDisk &) = delete;
    SmallDisk &operator=(const SmallDisk &) = delete;
    bool mounted() const { return mounted_; }
    int error() const { return error_; }

  private:
    fs::path at_;
    bool mounted_ = false;
    int error_ = 0;
};

// The real gnuplot on a disk that fills while it draws: it ends with 0, its
// PNGs cut short. They are a failed plot, not a set.
TEST(RunnerOutput, PlotsCutShortByAFullDiskAreAFailedPlot) {
    if (!mivo::runner::gnuplot_found())
        GTEST_SKIP() << "no gnuplot (Debian package gnuplot-nox)";
    // fresh_dir clears the mount point before anything is mounted on it, and the job writes to a
    // directory inside, so that its files and its staging both count against the small disk.
    const fs::path mount_point = fresh_dir("small_disk"), dir = mount_point / "out";
    // Its destructor unmounts and removes the directory, also when the test is skipped or fails,
    // so there is no remove_all at the end.
    SmallDisk disk(mount_point, "128k");
    if (!disk.mounted())
        GTEST_SKIP() << "cannot mount a small tmpfs (" << std::strerror(disk.error())
                     << "): needs root; the gnuplot stand-in's test covers the rest";
    const std::string error = failed_job(short_job(dir)).error;
    EXPECT_EQ(error.rfind("gnuplot left ", 0), 0u) << error;
    EXPECT_TRUE(error.ends_with("; the CSV files and the report are in " + dir.string())) << error;
    for (unsigned a = 0; a < mivo::kAxes; ++a) {
        // All 300 rows must read back: the disk filling up under the plots must not cost any of
        // the samples written earlier.
        EXPECT_EQ(mivo::runner::read_csv((dir / ("axis" + std::to_string(a) + ".csv")).string()).size(),
                  300u);
        EXPECT_FALSE(fs::exists(dir / ("axis" + std::to_string(a) + ".png")));
    }
}

// gnuplot starts before the run; what reads the data comes once the CSV file
// is complete. A gnuplot stand-in counts the file's lines at each plot command.
TEST(RunnerOutput, GnuplotReadsTheDataOnlyOnceTheFileIsComplete) {
    fs::path dir = fresh_dir("plot_timing"), bin = fresh_dir("plot_timing_bin");
    fs::create_directories(bin);
    const fs::path log = bin / "lines";
    std::ofstream(bin / "gnuplot") << "#!/bin/sh\n"
                                      "while IFS= read -r line; do\n"
                                      "  case \"$line\" in plot*)\n"
                                      "    file=${line#plot \\'}; wc -l <\"${file%%\\'*}\" >>'"
                                   << log.string() << "' ;;\n"
                                   << kNoteOutput << "  esac\ndone\n"
                                   << kWholePng;
    fs::permissions(bin / "gnuplot", fs::perms::owner_all);
    {
        ScopedVariable path("PATH", bin.string() + ":/usr/bin:/bin");
        run_job(job_options(dir));
    }
    std::istringstream counts(file_text(log));
    std::vector<int> lines{std::istream_iterator<int>(counts), {}};
    // Eight counts are expected, two for each of four axes. A plot command sent before the file
    // was complete would leave a count below 1501 here, and one sent twice or not at all would
    // change their number.
    EXPECT_EQ(lines, std::vector<int>(2 * mivo::kAxes, 1501))
        << "two plots an axis, of 1500 rows and the header";
    for (unsigned a = 0; a < mivo::kAxes; ++a)
        EXPECT_TRUE(mivo::runner::png_complete((dir / ("axis" + std::to_string(a) + ".png")).string()));
    fs::remove_all(dir);
    fs::remove_all(bin);
}

TEST(RunnerOutput, TheRunnersFilesAreReplacedAsASetAndNoOthers) {
    fs::path dir = fresh_dir("set");
    fs::create_directories(dir);
    // axis0.png and axis3.png are names that the runner writes itself. notes.txt and axis9.csv are
    // not, the latter because there is no axis 9, so they must survive.
    for (const char *name : {"axis0.png", "axis3.png", "notes.txt", "axis9.csv"})
        std::ofstream(dir / name) << "earlier";
    Options o = short_job(dir);
    // The new set has no plots, so the old ones have nothing to be overwritten by and must be
    // taken away.
    o.plots = false;
    run_job(o);
    EXPECT_FALSE(fs::exists(dir / "axis0.png")) << "an earlier run's plot beside new samples";
    EXPECT_FALSE(fs::exists(dir / "axis3.png"));
    EXPECT_EQ(file_text(dir / "notes.txt"), "earlier");
    EXPECT_EQ(file_text(dir / "axis9.csv"), "earlier");
    const std::string report = file_text(dir / "report.txt");

    // A run refused before the board boots leaves the earlier set as it was.
    fs::path bad = dir / "bad.csv";
    // The second row is no number, and the file lies in the output directory itself, where it must
    // be left alone as well.
    std::ofstream(bad) << "0\nx\n";
    o.trajectory_file = bad.string();
    Job refused;
    std::ostringstream out, err;
    EXPECT_THROW(mivo::runner::run_job(o, out, err), std::runtime_error);
    EXPECT_EQ(out.str().find("simulated board up"), std::string::npos) << "checked before the boot";
    EXPECT_EQ(file_text(dir / "report.txt"), report);
    EXPECT_TRUE(fs::exists(dir / "axis2.csv"));
    std::vector<std::string> left;
    for (const auto &entry : fs::directory_iterator(dir))
        left.push_back(entry.path().filename().string());
    // directory_iterator gives the names in no particular order, so they are sorted before being
    // compared with the list.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"axis0.csv", "axis1.csv", "axis2.csv", "axis3.csv", "axis9.csv",
                                              "bad.csv", "notes.txt", "report.txt"}))
        << "no staging directory left";
    fs::remove_all(dir);
}

// --- the output set: all or nothing, one run at a time ---------------------------

using mivo::runner::OutputSet;
using Listing = std::map<std::string, std::string>; // name -> what it holds ("-> target" for a link)

// Takes a picture of a directory that two moments can be compared by. Links are tested first,
// because is_directory and file_text would follow them and show the target instead. Directories
// are noted but not entered.
Listing listing(const fs::path &dir) {
    Listing files;
    for (const auto &entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_symlink())
            files[name] = "-> " + fs::read_symlink(entry.path()).string();
        else if (entry.is_directory())
            files[name] = "(directory)";
        else
            files[name] = file_text(entry.path());
    }
    return files;
}

// Creates the directory if need be and writes the files into it. Files of other names already
// there stay.
void write_files(const fs::path &dir, const Listing &files) {
    fs::create_directories(dir);
    for (const auto &[name, text] : files)
        std::ofstream(dir / name, std::ios::binary) << text;
}

// An earlier run's set (with a plot that the new one will not write) beside a
// file of the user's.
const Listing kEarlier = {{"axis0.csv", "earlier 0"},
                          {"axis1.png", "earlier plot"},
                          {"report.txt", "earlier report"},
                          {"notes.txt", "the user's"}};
const Listing kStaged = {{"axis0.csv", "new 0"}, {"axis3.csv", "new 3"}, {"report.txt", "new report"}};

TEST(RunnerOutputSet, ADirectoryInTheWayIsRefusedAndNothingChanges) {
    fs::path dir = fresh_dir("dir_in_the_way");
    write_files(dir, kEarlier);
    // axis2.png is not in the staged set, but it is one of the runner's names, which a commit may
    // have to clear, so a directory there is refused all the same.
    fs::create_directory(dir / "axis2.png");
    Listing before = listing(dir);
    try {
        OutputSet refused(dir.string());
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()),
                  "cannot replace " + (dir / "axis2.png").string() + ": it is a directory");
    }
    EXPECT_EQ(listing(dir), before) << "refused before the run";

    // One that appears during the run is refused by the commit, which then changes nothing.
    fs::remove(dir / "axis2.png");
    before = listing(dir);
    {
        // The block ends before the listing is taken, so the staging directory has been removed by
        // then and does not show up as a difference.
        OutputSet set(dir.string());
        for (const auto &[name, text] : kStaged)
            std::ofstream(set.path(name)) << text;
        // Made after the constructor has had its look, so it is the commit that has to find it,
        // before it moves the first file.
        fs::create_directory(dir / "axis3-step.png");
        EXPECT_THROW(set.commit(), std::runtime_error);
    }
    fs::remove(dir / "axis3-step.png");
    EXPECT_EQ(listing(dir), before);
    fs::remove_all(dir);
}

TEST(RunnerOutputSet, ASymbolicLinkIsReplacedNotFollowed) {
    fs::path dir = fresh_dir("links"), elsewhere = fresh_dir("links_target");
    write_files(elsewhere, {{"kept.csv", "not the runner's"}});
    fs::create_directories(dir);
    // One link leads to a file that exists and the other to none. Writing through the first would
    // change kept.csv, and writing through the second would create gone.txt.
    fs::create_symlink(elsewhere / "kept.csv", dir / "axis0.csv");
    fs::create_symlink(elsewhere / "gone.txt", dir / "report.txt"); // dangling
    {
        OutputSet set(dir.string());
        for (const auto &[name, text] : kStaged)
            std::ofstream(set.path(name)) << text;
        set.commit();
    }
    // listing shows a link as "-> target", so this equality also means that both names are plain
    // files now.
    EXPECT_EQ(listing(dir), kStaged);
    EXPECT_EQ(listing(elsewhere), (Listing{{"kept.csv", "not the runner's"}}));
    fs::remove_all(dir);
    fs::remove_all(elsewhere);
}

// Every rename(2) of a commit made to fail in turn: the directory then holds
// the earlier set exactly; with none failing, the new set and the user's file.
TEST(RunnerOutputSet, ACommitIsAllOrNothing) {
    const Listing earlier_set = kEarlier;
    Listing committed = kStaged;
    committed["notes.txt"] = "the user's";
    // Has no upper bound: it ends with the first round in which the commit makes no more than
    // failing renames, so that none of them fails.
    for (int failing = 0;; ++failing) {
        SCOPED_TRACE("rename " + std::to_string(failing) + " fails");
        fs::path dir = fresh_dir("all_or_nothing");
        write_files(dir, earlier_set);
        int calls = 0;
        bool failed = false;
        {
            OutputSet set(dir.string(), [&](const char *from, const char *to) {
                // Just one call in each round fails. Those after it go to the real rename, which
                // lets the commit put back what it had already moved.
                if (calls++ == failing) {
                    errno = EIO;
                    return -1;
                }
                return ::rename(from, to);
            });
            for (const auto &[name, text] : kStaged)
                std::ofstream(set.path(name)) << text;
            try {
                set.commit();
            } catch (const std::runtime_error &e) {
                failed = true;
                EXPECT_TRUE(std::string(e.what()).ends_with(std::string(": ") + std::strerror(EIO)))
                    << e.what();
            }
        }
        EXPECT_EQ(listing(dir), failed ? earlier_set : committed);
        fs::remove_all(dir);
        if (!failed) {
            // The six calls of a whole commit are numbered 0 to 5, so rounds 0 to 5 fail and round
            // 6 is the first to succeed. A different number means that the commit renames more or
            // fewer files than the two sets call for.
            EXPECT_EQ(failing, 6) << "three earlier files aside, three new ones in";
            break;
        }
    }
}

TEST(RunnerOutputSet, ASecondRunIntoADirectoryInUseIsRefused) {
    fs::path dir = fresh_dir("in_use");
    const std::string in_use = "the output directory " + dir.string() +
                               " is in use by another run; give each run a directory of its own";
    {
        // Both sets live in one process here, so the lock has to hold within a process as well. A
        // POSIX record lock from fcntl would not do, as it does not stop the process that holds
        // it.
        OutputSet first(dir.string());
        try {
            OutputSet second(dir.string());
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()), in_use);
        }
        std::ostringstream out, err;
        try {
            mivo::runner::run_job(short_job(dir), out, err);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()), in_use);
        }
        EXPECT_EQ(out.str().find("simulated board up"), std::string::npos) << "refused before the boot";
    }
    // Constructing a third set without an exception is the check: nothing of the first one's lock
    // has stayed behind.
    OutputSet after(dir.string()); // the lock ends with the set
    fs::remove_all(dir);
}

TEST(RunnerOutputSet, StagingDirectoriesOfDeadRunsAreSwept) {
    fs::path dir = fresh_dir("stale");
    // Six characters follow the name's start here, as mkdtemp makes them, against four in the
    // other directory. The start alone is therefore not enough to be swept.
    write_files(dir / ".mivo-run-Ab3xYz", {{"axis0.csv", "a dead run's"}});
    write_files(dir / ".mivo-run-mine", {{"x", "the user's"}}); // not a name of ours
    {
        OutputSet set(dir.string());
        // Taken while the set is open, when its own staging directory may be listed too, so the
        // two names are looked up one by one; the whole listing is compared after the set has
        // ended.
        Listing left = listing(dir);
        EXPECT_EQ(left.count(".mivo-run-Ab3xYz"), 0u);
        EXPECT_EQ(left.count(".mivo-run-mine"), 1u);
    }
    EXPECT_EQ(listing(dir), (Listing{{".mivo-run-mine", "(directory)"}}));
    fs::remove_all(dir);
}

// Staged in a TMPDIR on another file system, the final rename(2) would fail
// ("Invalid cross-device link"): the set is staged beside the outputs.
TEST(RunnerOutputSet, TheSetIsStagedBesideTheOutputsWhateverTmpdirSays) {
    fs::path dir = fresh_dir("tmpdir");
    fs::create_directories(dir);
    struct stat here {};
    ASSERT_EQ(::stat(dir.c_str(), &here), 0);
    std::string other;
    for (const char *candidate : {"/dev/shm", "/tmp", "/var/tmp", "/run"}) {
        struct stat st {};
        // A different device number means another file system, which is what makes a rename from
        // there fail. The candidate must also be writable, since a directory is made in it.
        if (::stat(candidate, &st) == 0 && st.st_dev != here.st_dev && ::access(candidate, W_OK) == 0) {
            other = candidate;
            break;
        }
    }
    if (other.empty())
        GTEST_SKIP() << "no writable temporary directory on another file system than " << dir;
    std::string tmpdir = other + "/mivo_runner_tmpdir_XXXXXX";
    // mkdtemp replaces the six X's in the string itself, so tmpdir holds the real name from here
    // on.
    ASSERT_NE(::mkdtemp(tmpdir.data()), nullptr);
    std::string error;
    {
        ScopedVariable scoped("TMPDIR", tmpdir);
        Options o = short_job(dir);
        o.plots = false;
        error = failed_job(o).error;
    }
    EXPECT_EQ(error, "");
    // Nothing was left behind in TMPDIR, neither the set nor parts of it.
    EXPECT_TRUE(fs::is_empty(tmpdir));
    fs::remove_all(tmpdir);
    Listing set = listing(dir);
    EXPECT_EQ(set.size(), 5u) << "four CSV files and the report, nothing else";
    EXPECT_EQ(set.count("report.txt"), 1u);
    fs::remove_all(dir);
}

// SIGINT and SIGTERM end mivo-run as they would, without leaving its staging
// directory (tens of MB on a long run) behind.
TEST(RunnerOutputSet, ASignalRemovesTheStagingDirectory) {
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal));
        fs::path dir = fresh_dir("signalled");
        write_files(dir, kEarlier);
        std::vector<std::string> args;
#ifdef MIVO_TEST_EMULATOR
        // The emulator's command is split at blanks and put in front, so that argv[0] is the
        // emulator and the program under test becomes its argument.
        std::istringstream emulator(MIVO_TEST_EMULATOR);
        for (std::string word; emulator >> word;)
            args.push_back(word);
#endif
        // An hour of board time and no plots: the job must still be writing rows when the signal
        // comes, not end by itself before it.
        args.insert(args.end(), {MIVO_RUN_EXE, "--duration", "3600", "--no-plots", "-o", dir.string()});
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        // posix_spawn needs the array to end in a null pointer. The other entries point into args,
        // which must not change from here until the process has been started.
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        // posix_spawn, unlike posix_spawnp, does not search PATH, so argv[0] has to be a path to
        // the program.
        ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        // Until the run's rows reach its staging directory.
        auto staged = [&] {
            for (const auto &entry : fs::directory_iterator(dir))
                if (entry.path().filename().string().starts_with(".mivo-run-") &&
                    fs::exists(entry.path() / "axis0.csv") && fs::file_size(entry.path() / "axis0.csv") > 0)
                    return true;
            return false;
        };
        // Sixty seconds bound the wait, so that a run which fails to start or to stage its files
        // fails the test instead of hanging it.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!staged() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(staged());
        ::kill(pid, signal);
        int status = 0;
        // The process must have ended before the directory is listed, as it clears its staging
        // directory on the way out.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // It has to end by the signal itself and not by an exit status, so that whoever started it
        // can see that it was interrupted.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "status " << status;
        EXPECT_EQ(listing(dir), kEarlier) << "no staging directory left, the earlier set as it was";
        fs::remove_all(dir);
    }
}

// A signal that comes in the middle of a commit waits for its end: the process
// then ends by it with the new set whole in place.
TEST(RunnerOutputSet, ASignalDuringACommitWaitsForItsEnd) {
    fs::path dir = fresh_dir("signal_in_commit");
    write_files(dir, kEarlier);
    // The commit runs in a child because the signal ends the process it reaches. The child
    // inherits the directory's path and the staged texts and needs nothing else from the parent.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int calls = 0;
        OutputSet set(dir.string(), [&](const char *from, const char *to) {
            // The second rename of six: by then the directory is between the two sets. The raise
            // comes before the rename, which still goes ahead, so the commit has to hold the
            // signal back.
            if (++calls == 2)
                ::raise(SIGTERM);
            return ::rename(from, to);
        });
        for (const auto &[name, text] : kStaged)
            std::ofstream(set.path(name)) << text;
        set.commit();
        ::_exit(3); // not reached: the signal ends the process as the commit ends
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
    Listing committed = kStaged;
    committed["notes.txt"] = "the user's";
    // The exit status alone would be the same if the signal had ended the child at once. That the
    // whole new set is in place is what shows the wait.
    EXPECT_EQ(listing(dir), committed);
    fs::remove_all(dir);
}

TEST(RunnerOutput, AnOutputDirectoryThatCannotBeMadeIsRefusedBeforeTheBoot) {
    fs::path dir = fresh_dir("not_a_dir");
    fs::create_directories(dir);
    std::ofstream(dir / "file") << "x";
    // The parent is a regular file, which stops root as well; a directory without write permission
    // would not.
    Options o = short_job(dir / "file" / "out");
    std::ostringstream out, err;
    try {
        mivo::runner::run_job(o, out, err);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), "cannot make the output directory " +
                                             (dir / "file" / "out").string() + ": Not a directory");
    }
    EXPECT_EQ(out.str().find("simulated board up"), std::string::npos);
    fs::remove_all(dir);
}

TEST(RunnerOutput, TheReportFileSaysWhatProducedIt) {
    fs::path dir = fresh_dir("described");
    fs::create_directories(dir);
    fs::path moves = dir / "moves.csv";
    {
        std::ofstream csv(moves);
        // 200 rows, with the step at row 50.
        for (int k = 0; k < 200; ++k)
            csv << (k < 50 ? 0 : 40) << '\n';
    }
    Options o = job_options(dir / "out");
    o.trajectory_file = moves.string();
    // With a trajectory file, 0 means the file's own length: 200 rows at 1000 Hz are the 0.200 s
    // that the report's first line states.
    o.duration_s = 0;
    o.plots = false;
    o.seed = 9;
    o.noise_lsb = 0.5;
    o.wait_interval_us = 120;
    // Axis 2 alone gets other gains, so its line in the report differs and the other three show
    // the defaults.
    o.axes[2].gains = {100, 1, -2, 0};
    o.axes[2].max_integral = 500;
    Job job = run_job(o);
    // The header is compared whole, so a change of the program's version, the default gains or the
    // default settle band has to be carried over to this text.
    EXPECT_EQ(file_text(dir / "out" / "report.txt"),
              "mivo-run 0.1.0: 0.200 s of set-points from " + moves.string() +
                  "; seed 9, noise 0.5 LSB, back-EMF wait 120 us, settle band 10 counts\n"
                  "axis 0 gains P 2048 I 0 D 16384, max-integral 0\n"
                  "axis 1 gains P 2048 I 0 D 16384, max-integral 0\n"
                  "axis 2 gains P 100 I 1 D -2, max-integral 500\n"
                  "axis 3 gains P 2048 I 0 D 16384, max-integral 0\n\n" +
                  job.result.report);
    fs::remove_all(dir);
}

TEST(RunnerOutput, AFailedWriteIsAnError) {
    try {
        // /dev/full opens like any file and fails a write with ENOSPC. The few bytes here may wait
        // in a buffer until it is flushed, so the failure has to be looked for at the end too.
        mivo::runner::write_text_file("/dev/full", "report\n");
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), "cannot write /dev/full: No space left on device");
    }
    // The CSV rows are written on the file's own thread: its failure comes out of finish.
    try {
        // 5000 rows, so that there is plenty for the writing thread to fail on while rows are
        // still being handed over.
        mivo::runner::write_csv("/dev/full", std::vector<mivo::runner::Row>(5000));
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), "cannot write /dev/full: No space left on device");
    }
}

TEST(RunnerOutput, TheProgressLineEndsAtOneHundredPercent) {
    std::ostringstream err;
    {
        // The 1000 is the number of periods in a second: progress(500, 1000) is then 0.50 s of
        // 1.00 s, or 50%.
        mivo::runner::ProgressLine progress(err, 1000, std::chrono::milliseconds(20));
        progress(100, 1000); // within the first interval: not shown
        EXPECT_EQ(err.str(), "");
        // 30 ms is more than the interval of 20 ms, so the next call is due to be shown.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        progress(500, 1000);
        progress(1000, 1000); // within the interval, but the last
    }
    // Each update starts with a carriage return and so overwrites the one before it on a terminal.
    // It is compared after the block, so that the line is finished and the newline is in.
    EXPECT_EQ(err.str(),
              "\rmivo-run: simulated 0.50 s of 1.00 s ( 50%)\rmivo-run: simulated 1.00 s of 1.00 s (100%)\n");

    std::ostringstream quiet;
    {
        // With an interval of 60 s the only call comes within it. Being the last one does not get
        // it shown here, as no earlier update has started a line that would need its end.
        mivo::runner::ProgressLine progress(quiet, 1000, std::chrono::seconds(60));
        progress(1000, 1000); // a run too short to show progress shows none
    }
    EXPECT_EQ(quiet.str(), "");
}

} // namespace
