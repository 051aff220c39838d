// mivo-run: its CSV files, report and plots agree with the samples that the
// program read; trajectory files and options are read as documented.
#include "runner.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using mivo::runner::Options;
using mivo::runner::Parse;

// Removes what an earlier run left but does not create the directory, so a test that writes its
// own files there must create it first. Two tests using the same name would delete each other's
// files.
fs::path fresh_dir(const std::string &name) {
    fs::path dir = mivo_test::scratch_dir() / ("runner_" + name);
    fs::remove_all(dir);
    return dir;
}

// At the 1000 Hz servo rate, 1.5 s gives the 1500 rows per axis that the CSV test expects.
Options job_options(const fs::path &dir) {
    Options o;
    o.bit_file = MIVO_SAMPLE_BIT;
    o.duration_s = 1.5;
    o.output_dir = dir.string();
    o.keep_records = true;
    return o;
}

// config's line goes to the process's stdout, while the job writes to the streams it is given, so
// the two are kept apart: stdout_text against out and err.
struct Job {
    mivo::runner::JobResult result;
    std::string stdout_text, out, err;
};

// gtest allows one stdout capture at a time, so nothing else may be capturing when this is called.
// GetCapturedStdout ends the capture, which must happen before the next job.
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

// Binary mode keeps carriage returns and newlines as they are on disk, which the PNG signature and
// the exact CSV comparison depend on.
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
    // find returns npos, the largest size_t, for a missing text. The rising chain together with
    // report != npos therefore proves that all four texts are present as well as in order.
    EXPECT_LT(irq, motor);
    EXPECT_LT(motor, exit);
    EXPECT_LT(exit, report);
    EXPECT_NE(report, std::string::npos) << job.out;
    EXPECT_EQ(file_text(dir / "report.txt"), r.report);
    EXPECT_EQ(r.program.frequency_hz, 1000);

    for (unsigned a = 0; a < mivo::kAxes; ++a) {
        SCOPED_TRACE("axis " + std::to_string(a));
        std::vector<mivo::runner::Row> rows =
            mivo::runner::read_csv((dir / ("axis" + std::to_string(a) + ".csv")).string());
        const mivo::runner::AxisRun &run = r.program.axes[a];
        ASSERT_EQ(rows.size(), run.samples.size());
        ASSERT_EQ(rows.size(), 1500u);
        for (std::size_t j = 0; j < rows.size(); ++j) {
            // ASSERT stops at the first wrong row; EXPECT could report the same mismatch 1500
            // times.
            ASSERT_EQ(rows[j].position, run.samples[j]) << "row " << j;
            ASSERT_EQ(rows[j].setpoint, run.setpoints[j]) << "row " << j;
            ASSERT_EQ(rows[j].error, run.setpoints[j] - run.samples[j]) << "row " << j;
        }
        // The report's figures follow from the CSV's rows.
        mivo::runner::AxisReport again = mivo::runner::analyse(rows, 1e-3, Options{}.settle_band);
        const mivo::runner::AxisReport &reported = r.reports[a];
        // The errors are whole counts and survive the CSV exactly, so the maximum and final error
        // are compared for equality; the root mean square is a floating-point result and gets a
        // tolerance.
        EXPECT_NEAR(again.rms_error, reported.rms_error, 1e-9);
        EXPECT_EQ(again.max_error, reported.max_error);
        EXPECT_EQ(again.final_error, reported.final_error);
        EXPECT_EQ(again.settling_s, reported.settling_s);
        // The CSV holds the current to four decimals, so a value read back can be off by 0.00005;
        // 1e-4 leaves room for that.
        EXPECT_NEAR(again.peak_current_a, reported.peak_current_a, 1e-4);
        EXPECT_GT(reported.max_error, 0);
        EXPECT_GT(reported.peak_current_a, 0.1);
        EXPECT_EQ(reported.frequency_hz, 1000);
        EXPECT_NE(r.report.find(reported.name), std::string::npos);
        // The first eight bytes of a PNG file are its fixed signature; the picture itself is not
        // checked.
        EXPECT_EQ(file_text(dir / ("axis" + std::to_string(a) + ".png")).substr(0, 8), "\x89PNG\r\n\x1a\n");
    }
    // Reached only if no ASSERT returned early, so after such a failure the files stay until
    // fresh_dir clears them on the next run.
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
        // Close to the set-point the other gain terms can decide the sign of the drive, so errors
        // below 4 counts are not judged.
        if (std::abs(row.error) >= 4) {
            ++driven;
            // The comparison adds 1 or 0. A drive of 0 counts as agreeing with a negative error
            // (false == false) but not with a positive one.
            agreeing += (row.error > 0) == (row.pwm > 0);
        }
        EXPECT_NEAR(row.true_position, row.position, 12.0) << "t " << row.time_s;
    }
    // Makes sure the share below is taken over enough rows to mean something. The division there
    // is in integers: 51 driven rows give 45, so at least 46 must agree.
    EXPECT_GT(driven, 50u);
    EXPECT_GT(agreeing, driven * 9 / 10);
    fs::remove_all(dir);
}

// The CSV rows are written without printf; each must read as printf's
// "%.6f,%d,%d,%d,%d,%.4f,%.2f" gives it, halves, signs, extremes and long runs
// across the writer's block boundary included.
TEST(Runner, CsvRowsReadAsPrintfWritesThem) {
    using mivo::runner::Row;
    // The chosen rows hold decimal halves whose rounding depends on the stored binary value (2.675
    // is stored slightly low and prints as 2.67), both ends of the int range, a value of 301
    // digits, and a negative zero that prints as -0.00. The smallest int is written as -2147483647
    // - 1 because 2147483648 does not fit an int.
    std::vector<Row> rows = {
        {0.0, 0, 0, 0, 0, 0.0, 0.0},
        {0.0005, -1, 2147483647, -2147483647 - 1, -255, -0.00005, -0.005},
        {1.0000005, 12, -34, 46, 255, 0.12345, 2.675},
        {3599.999, 100000, 99990, 10, -1, -12.34565, -1e6},
        {1e12, 0, 0, 0, 0, 1e300, -0.0},
    };
    // The pwm term runs from -255 at i = 0 to 255 at i = 510 and then starts over; the current and
    // the true position both pass from negative to positive on the way.
    for (int i = 0; i < 3000; ++i) // well beyond one block of the writer
        rows.push_back({i * 0.001, i, -i, 2 * i, i % 511 - 255, i * 1e-4 - 0.15, i * 0.37 - 500});
    fs::path dir = fresh_dir("csv");
    fs::create_directories(dir);
    fs::path path = dir / "rows.csv";
    mivo::runner::write_csv(path.string(), rows);
    std::string expected = "time_s,setpoint,position,error,pwm,current_a,true_position\n";
    // 1e300 with four decimals takes 306 characters by itself, so a buffer of usual line length
    // would cut that row.
    char line[512];
    for (const Row &r : rows) {
        // The casts give the variadic call the exact int that %d requires, whatever integer type
        // the field has.
        std::snprintf(line, sizeof line, "%.6f,%d,%d,%d,%d,%.4f,%.2f\n", r.time_s, int(r.setpoint),
                      int(r.position), int(r.error), r.pwm, r.current_a, r.true_position);
        expected += line;
    }
    EXPECT_EQ(file_text(path), expected);
    fs::remove_all(dir);
}

TEST(Runner, ATrajectoryFileRunsTheSameWay) {
    fs::path dir = fresh_dir("file");
    fs::create_directories(dir);
    {
        // The stream lives in its own block so that the file is flushed and closed before run_job
        // reads it.
        std::ofstream csv(dir / "moves.csv");
        csv << "# two axes\naxis0,axis1\n";
        // 600 rows are 0.6 s at 1000 Hz; both axes step at row 100.
        for (int k = 0; k < 600; ++k)
            csv << (k < 100 ? 0 : 200) << ',' << (k < 100 ? 0 : -150) << '\n';
    }
    Options o = job_options(dir / "out");
    o.trajectory_file = (dir / "moves.csv").string();
    // 0.8 s asks for 800 periods, so rows 600 to 799 repeat the last one, and set-point 799 is
    // still 200.
    o.duration_s = 0.8; // longer than the file: its last row is held
    o.plots = false;
    Job job = run_job(o);
    const auto &axes = job.result.program.axes;
    ASSERT_EQ(axes[0].setpoints.size(), 800u);
    EXPECT_EQ(axes[0].setpoints[799], 200);
    EXPECT_EQ(axes[1].setpoints[150], -150);
    EXPECT_EQ(axes[2].setpoints, std::vector<std::int32_t>(800, 0)) << "no column: at rest";
    EXPECT_NEAR(axes[0].samples.back(), 200, 3);
    EXPECT_NEAR(axes[1].samples.back(), -150, 3);
    EXPECT_TRUE(fs::exists(dir / "out" / "axis1.csv"));
    fs::remove_all(dir);
}

// The same seed gives the same run, bit for bit; another seed other noise.
TEST(Runner, RunsAreReproducibleFromTheSeed) {
    // Both runs of seed 5 use the same directory, one after the other. Each removes it at the end,
    // and the rows compared come from the result in memory, not from the files.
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
                // 17 significant digits are enough to tell any two doubles apart, so equal text
                // means equal values and not just values that round alike.
                line.precision(17);
                line << r.position << ',' << r.pwm << ',' << r.current_a << ',' << r.true_position;
                rows.push_back(line.str());
            }
        }
        return rows;
    };
    std::vector<std::string> first = rows_of(5);
    EXPECT_EQ(first, rows_of(5));
    // One differing row is enough for this to hold; it guards against a seed that never reaches
    // the noise.
    EXPECT_NE(first, rows_of(6));
}

// One input file and its outcome. A null error means the text must parse into axes; otherwise axes
// stays empty and error is how the message must begin.
struct FileCase {
    const char *name;
    const char *text;
    std::vector<std::vector<std::int32_t>> axes; // expected set-points, or the error's start
    const char *error;
};

class TrajectoryFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(TrajectoryFile, ReadsRowsOrNamesTheBadLine) {
    const FileCase &c = GetParam();
    std::istringstream in(c.text);
    if (c.error) {
        try {
            mivo::runner::read_trajectory(in, "t.csv");
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error &e) {
            // rfind from position 0 can match only at the start, so this is a starts-with test:
            // the message must open with the file name and, where the case gives one, the line
            // number.
            EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
        }
        // The error cases have no axes, so the loop below must not index them.
        return;
    }
    mivo::runner::Trajectory t = mivo::runner::read_trajectory(in, "t.csv");
    for (unsigned a = 0; a < mivo::kAxes; ++a)
        EXPECT_EQ(t.setpoints[a], c.axes[a]) << "axis " << a;
}

// Words are accepted as a header before the first data row, but refused after it. Columns the file
// lacks read as zeros of the same length as the others. 4294967296 is 2^32, which would become 0
// if it were cut to 32 bits instead of refused. The case names become part of the test names, so
// they keep to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, TrajectoryFile,
                         ::testing::Values(FileCase{"four_columns",
                                                    "1,2,3,4\n5,6,7,8\n",
                                                    {{1, 5}, {2, 6}, {3, 7}, {4, 8}},
                                                    nullptr},
                                           FileCase{"header_comments_blanks",
                                                    "a,b\r\n# note\n\n-1, 2\n3,-4\n",
                                                    {{-1, 3}, {2, -4}, {0, 0}, {0, 0}},
                                                    nullptr},
                                           FileCase{"five_columns", "1,2,3,4,5\n", {}, "t.csv:1:"},
                                           FileCase{"words_after_data", "1\n2\nthree\n", {}, "t.csv:3:"},
                                           FileCase{"ragged", "1,2\n3\n", {}, "t.csv:2: 1 columns"},
                                           FileCase{"out_of_range", "1\n4294967296\n", {}, "t.csv:2:"},
                                           FileCase{"empty", "# nothing\n", {}, "t.csv: no set-points"}),
                         [](const auto &info) { return std::string(info.param.name); });

// args is a copy, so its characters can be handed out as a writable argv. The program name goes in
// before any pointer is taken, because inserting moves the strings; args must not change
// afterwards.
Parse parse_args(std::vector<std::string> args, Options &o, std::ostream &out, std::ostream &err) {
    args.insert(args.begin(), "mivo-run");
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    return mivo::runner::parse_options(int(argv.size()), argv.data(), o, out, err);
}

TEST(RunnerOptions, GainsPerAxisAndRefusals) {
    std::ostringstream out, err;
    auto parse = [&](std::vector<std::string> args, Options &o) { return parse_args(args, o, out, err); };
    Options o;
    // The form is axis, colon, then P, I, D and the integral limit, so 2:100,1,-2,500 sets D to -2
    // and the limit to 500 on axis 2 only.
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

    for (std::vector<std::string> bad : {std::vector<std::string>{"--gains", "4:1,2,3"},
                                         {"--gains", "1:1,2"},
                                         {"--duration", "0"},
                                         {"--wait", "300"},
                                         {"--bogus"}}) {
        Options fresh;
        // err is shared by all the cases; without clearing it, an earlier message would satisfy
        // the check for a case that printed nothing.
        err.str("");
        EXPECT_EQ(parse(bad, fresh), Parse::Error) << bad[0];
        EXPECT_NE(err.str().find("mivo-run:"), std::string::npos);
    }
    Options help;
    // Help is an outcome of its own, neither Continue nor Error, and its text goes to out instead
    // of err.
    EXPECT_EQ(parse({"--help"}, help), Parse::Done);
    EXPECT_NE(out.str().find("--trajectory"), std::string::npos);
}

TEST(Runner, MotorsPerAxisAndTheStepResponseInTheReport) {
    // The same step of axis 1 with the default gains, on the default motor and
    // on one with three times its inertia: the heavier one overshoots more.
    std::vector<Job> jobs;
    for (double inertia : {1.0, 3.0}) {
        fs::path dir = fresh_dir("step" + std::to_string(int(inertia)));
        Options o = job_options(dir);
        o.step_response = true;
        o.motors[1].inertia = inertia;
        jobs.push_back(run_job(o));
        // Refers into the vector and is valid only until the next push_back, which may move the
        // jobs; it ends with this pass of the loop.
        const auto &r = jobs.back().result;
        // Only axis 1 steps (axes 0, 2, 3 move); the figures are the library's
        // measurement of its rows from the period that took the step.
        ASSERT_EQ(r.steps.size(), 1u);
        const auto &step = r.steps[0];
        EXPECT_EQ(step.axis, 1u);
        EXPECT_EQ(step.metrics.from, 0);
        EXPECT_EQ(step.metrics.to, 500);
        // step.at is the first row carrying the new set-point, so the row before it must still
        // hold the old one.
        EXPECT_EQ(r.rows[1][step.at].setpoint, 500);
        EXPECT_EQ(r.rows[1][step.at - 1].setpoint, 0);
        EXPECT_NE(r.report.find("Step responses, from the period that takes the new set-point"),
                  std::string::npos);
        EXPECT_NE(r.report.find("   1         0 -> 500"), std::string::npos) << r.report;
        EXPECT_TRUE(fs::exists(dir / "axis1-step.png"));
        EXPECT_FALSE(fs::exists(dir / "axis0-step.png"));
        // The report names a motor only when it differs from the default, and then lists all four
        // parameters, including those left unchanged.
        if (inertia != 1.0) {
            EXPECT_NE(r.report.find("motor of axis 1: inertia=3 friction=1 load=0 supply=12"),
                      std::string::npos);
        } else {
            EXPECT_EQ(r.report.find("motor of axis"), std::string::npos);
        }
        fs::remove_all(dir);
    }
    // Taken after the loop, when the vector no longer grows and references into it stay valid.
    const auto &light = jobs[0].result.steps[0].metrics, &heavy = jobs[1].result.steps[0].metrics;
    // The margin asks for a clear difference, so that noise or rounding alone does not pass as the
    // effect of the inertia.
    EXPECT_GT(heavy.overshoot, light.overshoot + 0.05);
    EXPECT_GT(heavy.settling_s, light.settling_s);
    // The other axes' motors are the default one in both runs.
    EXPECT_EQ(jobs[0].result.reports[0].rms_error, jobs[1].result.reports[0].rms_error);
}

TEST(RunnerOptions, MotorsAndTheStepResponse) {
    std::ostringstream out, err;
    auto parse = [&](std::vector<std::string> args, Options &o) { return parse_args(args, o, out, err); };
    Options o;
    // --motor may be repeated, once here for each of two axes, and each use changes only the
    // parameters it names.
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
    EXPECT_EQ(o.motors[1], sim::MotorSpec{});
    EXPECT_TRUE(o.step_response);
    // Inertia and friction are factors on the default motor: 0.5 halves both the rotor's and the
    // load's inertia, and 2 doubles both the Coulomb and the viscous friction. The supply is an
    // absolute voltage. d holds the defaults to compare with.
    const sim::DcMotorParams p = sim::apply(o.motors[2]), d;
    EXPECT_DOUBLE_EQ(p.rotor_inertia, 0.5 * d.rotor_inertia);
    EXPECT_DOUBLE_EQ(p.load_inertia, 0.5 * d.load_inertia);
    EXPECT_DOUBLE_EQ(p.coulomb_friction, 2 * d.coulomb_friction);
    EXPECT_DOUBLE_EQ(p.viscous_friction, 2 * d.viscous_friction);
    EXPECT_EQ(p.supply_voltage, 10.0);

    // Each refused text is paired with a part of the message it must produce, so a case refused
    // for another reason still fails. The limits differ: inertia must be above 0, while friction
    // must only not be negative.
    const std::pair<const char *, const char *> bad[] = {
        {"4:inertia=1", "AXIS 0 to 3"},
        {"1:mass=2", "'mass' is no motor parameter"},
        {"1:inertia=0", "above 0"},
        {"1:friction=-1", "not be below 0"},
        {"1:inertia=2,inertia=3", "twice"},
        {"1:load=11", "within -10 to 10"},
        {"1:supply=x", "supply=x: not a number"},
        {"1", "AXIS:NAME=VALUE"},
    };
    for (auto [text, why] : bad) {
        Options fresh;
        err.str("");
        EXPECT_EQ(parse({"--motor", text}, fresh), Parse::Error) << text;
        EXPECT_NE(err.str().find(why), std::string::npos) << text << ": " << err.str();
    }
}

} // namespace
