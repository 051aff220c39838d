#include "runner.h"

#include "output_set.h"
#include "plots.h"
#include "system/data_files.h"
#include "text.hpp"
#include "units.h"

#include <CLI/CLI.hpp>

#include <chrono>
#include <climits>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <tuple>

namespace mivo::runner {

namespace {

constexpr double kMostSeconds = 3600; // of set-points

// "AXIS:P,I,D[,MAXINT]" for --gains; each gain a 32-bit integer (on every
// host: a long would be 32 bits on some and let a larger value through).
void parse_gains(const std::string &text, Options &options) {
    const std::string usage = "\"" + text + "\" is not AXIS:P,I,D[,MAXINTEGRAL] with AXIS 0 to 3";
    std::size_t colon = text.find(':');
    if (colon == std::string::npos)
        throw CLI::ValidationError("--gains", usage);
    std::optional<std::int64_t> axis = parse_integer(text.substr(0, colon), 0, kAxes - 1);
    std::vector<std::string> fields;
    for (std::size_t from = colon + 1;;) {
        std::size_t comma = text.find(',', from);
        fields.push_back(text.substr(from, comma == std::string::npos ? comma : comma - from));
        if (comma == std::string::npos)
            break;
        from = comma + 1;
    }
    if (!axis || (fields.size() != 3 && fields.size() != 4))
        throw CLI::ValidationError("--gains", usage);
    const char *names[] = {"P", "I", "D", "MAXINTEGRAL"};
    std::int32_t values[4] = {};
    for (std::size_t k = 0; k < fields.size(); ++k) {
        std::optional<std::int64_t> v = parse_integer(fields[k], INT32_MIN, INT32_MAX);
        if (!v && parse_integer(fields[k], INT64_MIN / 2, INT64_MAX / 2))
            throw CLI::ValidationError("--gains", "\"" + text + "\": " + names[k] + " " + fields[k] +
                                                      " is outside -2147483648 to 2147483647");
        if (!v)
            throw CLI::ValidationError("--gains", usage);
        values[k] = std::int32_t(*v);
    }
    AxisSettings &a = options.axes[std::size_t(*axis)];
    a.gains = {values[0], values[1], values[2], 0};
    if (fields.size() == 4)
        a.max_integral = values[3];
}

// --fpga PART: a known part; the sample bit file is for its own part only.
void parse_fpga(const std::string &part, Options &options) {
    try {
        options.fpga_idcode = fpga::DeviceNamed(part).idcode;
    } catch (const std::invalid_argument &e) {
        throw CLI::ValidationError("--fpga", e.what());
    }
    if (options.bit_file.empty() && options.fpga_idcode != fpga::kSampleIdcode)
        throw CLI::ValidationError("--fpga", "the sample bit file is for the " +
                                                 std::string(fpga::FindDevice(fpga::kSampleIdcode)->name) +
                                                 ": an " + fpga::FindDevice(options.fpga_idcode)->name +
                                                 " needs --bit FILE");
}

// The motors that are not the default one, for the report.
std::string motors_text(const Options &options) {
    std::string text;
    for (unsigned a = 0; a < kAxes; ++a) {
        if (!(options.motors[a] == sim::MotorSettings{}))
            text += "motor of axis " + std::to_string(a) + ": " + sim::describe(options.motors[a]) + "\n";
    }
    return text;
}

BoardOptions board_options(const Options &options, std::ostream &out) {
    BoardOptions b;
    b.fpga_idcode = options.fpga_idcode;
    for (unsigned a = 0; a < kAxes; ++a) {
        b.motors[a] = sim::apply(options.motors[a], b.motors[a]);
        b.motors[a].bemf_noise_lsb = options.noise_lsb;
        b.motors[a].current_noise_lsb = options.noise_lsb;
        b.motors[a].seed = options.seed * kAxes + a;
    }
    b.realtime = options.realtime;
    b.log = &out;
    return b;
}

// config, then the two modules, in the order the board's start script has them.
void bring_up(BoardRun &board, const Options &options, std::ostream &out) {
    out << "mivo-run: simulated board up, FPGA unconfigured; config " << options.bit_file << std::endl;
    if (board.configure(options.bit_file) != 0)
        throw std::runtime_error("config did not configure the FPGA from " + options.bit_file);
    out << "mivo-run: loading mivointerrupt and mivomotor" << std::endl;
    if (int r = board.load_modules(); r != 0)
        throw std::runtime_error("loading the modules failed (" + std::to_string(r) + ")");
}

void bring_down(BoardRun &board, std::ostream &out) {
    out << "mivo-run: unloading mivomotor and mivointerrupt" << std::endl;
    if (int r = board.unload_modules(); r != 0)
        throw std::runtime_error("unloading the modules failed (" + std::to_string(r) + ")");
}

Trajectory load_trajectory(const Options &options, double rate_hz) {
    std::size_t periods = std::size_t(std::lround(options.duration_s * rate_hz));
    // 0 periods would be the file's length, or a run of nothing.
    if (options.duration_s > 0 && periods == 0) {
        std::ostringstream text;
        text << "--duration: " << options.duration_s << " s makes no servo period (" << 1 / rate_hz
             << " s each)";
        throw std::runtime_error(text.str());
    }
    if (options.trajectory_file.empty())
        return default_trajectory(rate_hz, options.duration_s);
    std::ifstream in(options.trajectory_file);
    if (!in)
        throw std::runtime_error("cannot read the trajectory file " + options.trajectory_file);
    return read_trajectory(in, options.trajectory_file, periods);
}

// A check for a number from 0 to most, with a message in the option's terms
// (CLI11's own prints the largest double in full).
CLI::Validator up_to(double most, const std::string &unit) {
    std::ostringstream text;
    text << "0 to " << most;
    return CLI::Validator(
        [most, unit, range = text.str()](std::string &value) -> std::string {
            double x = 0;
            std::istringstream in(value);
            if (!(in >> x) || !(in >> std::ws).eof() || !(x >= 0 && x <= most))
                return "'" + value + "' is not a number of " + unit + " from " + range;
            return "";
        },
        unit + " " + text.str());
}

// What produced a run, at the head of report.txt.
std::string run_description(const Options &options, double duration_s) {
    std::ostringstream out;
    out << "mivo-run " << MIVO_VERSION << ": " << std::fixed << std::setprecision(3) << duration_s
        << " s of set-points from "
        << (options.trajectory_file.empty() ? std::string("the built-in moves") : options.trajectory_file)
        << std::defaultfloat << "; seed " << options.seed << ", noise " << options.noise_lsb
        << " LSB, back-EMF wait " << options.wait_interval_us << " us, settle band " << options.settle_band
        << " counts";
    if (options.lead_ns > 0)
        out << "; set-points streamed " << std::fixed << std::setprecision(3)
            << double(options.lead_ns) * 1e-6 << std::defaultfloat << " ms ahead (--lead)";
    if (options.accel_lead_ns > 0)
        out << "; pre-shaped for the acceleration by " << std::fixed << std::setprecision(3)
            << double(options.accel_lead_ns) * 1e-6 << std::defaultfloat << " ms (--accel-lead)";
    out << "\n";
    for (unsigned a = 0; a < kAxes; ++a) {
        const AxisSettings &s = options.axes[a];
        out << "axis " << a << " gains P " << s.gains.p << " I " << s.gains.i << " D " << s.gains.d
            << ", max-integral " << s.max_integral << "\n";
    }
    return out.str() + "\n";
}

} // namespace

ProgressLine::ProgressLine(std::ostream &err, double rate_hz, std::chrono::milliseconds interval)
    : err_(err), rate_hz_(rate_hz), interval_(interval) {}

ProgressLine::~ProgressLine() {
    if (shown_)
        err_ << std::endl;
}

void ProgressLine::operator()(std::size_t done, std::size_t total) {
    auto now = std::chrono::steady_clock::now();
    bool last = done == total && shown_; // a line that was shown ends at 100%
    if (now - last_ < interval_ && !last)
        return;
    last_ = now;
    shown_ = true;
    char line[96];
    std::snprintf(line, sizeof line, "\rmivo-run: simulated %.2f s of %.2f s (%3.0f%%)",
                  double(done) / rate_hz_, double(total) / rate_hz_, 100.0 * double(done) / double(total));
    err_ << line << std::flush;
}

Parse parse_options(int argc, char **argv, Options &options, std::ostream &out, std::ostream &err) {
    CLI::App app{
        "Runs the main job on the simulated board: config with a bit file, mivointerrupt and mivomotor, "
        "a four-axis control program with DC motors, and a tracking report with CSV files and plots.",
        "mivo-run"};
    std::vector<std::string> gains;
    app.add_option("--bit", options.bit_file,
                   "FPGA bit file for config (default: the sample bit file beside the program, or "
                   "MIVO_SAMPLE_BIT)")
        ->check(CLI::ExistingFile);
    std::string fpga_part;
    app.add_option("--fpga", fpga_part,
                   "the board's FPGA, any part of the XC3S generation (default: the sample's, XC3S100E; "
                   "another part needs --bit)")
        ->type_name("PART");
    app.add_option("--module-dir", options.module_dir,
                   "directory of mivointerrupt.ko.so and mivomotor.ko.so (default: beside the program, or "
                   "MIVO_MODULE_DIR)")
        ->check(CLI::ExistingDirectory);
    app.add_option("--trajectory", options.trajectory_file,
                   "CSV of set-points, one row per servo period, one column (counts) per axis")
        ->check(CLI::ExistingFile);
    app.add_option("--gains", gains, "AXIS:P,I,D[,MAXINTEGRAL], for each axis to change (repeatable)");
    app.add_option("--duration", options.duration_s,
                   "seconds of set-points (with --trajectory: 0 keeps the file's length)")
        ->check(up_to(kMostSeconds, "seconds"))
        ->capture_default_str();
    std::string seed;
    app.add_option("--seed", seed, "seed of the motors' converter noise (decimal or 0x hex)")
        ->type_name("UINT")
        ->default_str(std::to_string(options.seed));
    app.add_option("--noise", options.noise_lsb, "rms noise per converter sample, LSB")
        ->check(up_to(1000, "LSB"))
        ->capture_default_str();
    app.add_option("--wait", options.wait_interval_us, "back-EMF wait interval, microseconds (command 15)")
        ->check(CLI::Range(0u, 255u))
        ->capture_default_str();
    app.add_option("--settle-band", options.settle_band, "|error| in counts that counts as settled")
        ->check(up_to(2147483647, "counts"))
        ->capture_default_str();
    app.add_flag("--realtime", options.realtime, "run at the board's pace, not as fast as possible");
    app.add_option("-o,--output", options.output_dir, "directory for the CSV files and plots")
        ->capture_default_str();
    app.add_flag("!--no-plots", options.plots, "write no PNG plots");
    std::vector<std::string> motors;
    app.add_option("--motor", motors,
                   "AXIS:NAME=VALUE,... the DC motor of an axis: inertia and friction as factors of the "
                   "default motor's, load in N m on the output shaft, supply in V (repeatable)");
    app.add_flag("--step-response", options.step_response,
                 "report the step response of every axis whose set-points make one step, and plot it");
    std::string lead;
    app.add_option("--lead", lead,
                   "stream the set-points this far ahead of the trajectory (as 5ms, at most 1s; mivoctl tune "
                   "recommends one); each axisN.csv adds the streamed set-point as a last column, the errors "
                   "stay against the trajectory")
        ->type_name("DURATION");
    std::string accel_lead;
    app.add_option("--accel-lead", accel_lead,
                   "pre-shape the streamed set-points for the acceleration: add this long squared times the "
                   "trajectory's acceleration (as 5ms, at most 1s; mivoctl tune recommends one), as --lead "
                   "does in the CSV files")
        ->type_name("DURATION");
    try {
        app.parse(argc, argv);
        if (!fpga_part.empty())
            parse_fpga(fpga_part, options);
        for (const std::string &g : gains)
            parse_gains(g, options);
        if (!seed.empty()) {
            std::optional<std::uint64_t> value = parse_seed(seed);
            if (!value)
                throw CLI::ValidationError("--seed", "'" + seed + "' is not " + kSeedRange);
            options.seed = *value;
        }
        for (const std::string &m : motors) {
            sim::MotorSettings settings;
            try {
                unsigned axis = sim::parse_axis_motor_settings(m, settings);
                options.motors[axis] = settings;
            } catch (const std::invalid_argument &e) {
                throw CLI::ValidationError("--motor", e.what());
            }
        }
        for (auto [name, text, ns] : {std::tuple{"--lead", &lead, &options.lead_ns},
                                      std::tuple{"--accel-lead", &accel_lead, &options.accel_lead_ns}}) {
            if (text->empty())
                continue;
            const std::optional<ctl::Nanoseconds> value = ctl::parse_duration(*text);
            if (!value || *value > ctl::kSecond)
                throw CLI::ValidationError(name, "'" + *text +
                                                     "' is not a duration above 0 and at most 1s (as 5ms)");
            *ns = *value;
        }
        if (options.trajectory_file.empty() && options.duration_s <= 0)
            throw CLI::ValidationError("--duration", "the built-in moves need a duration above 0");
    } catch (const CLI::CallForHelp &) {
        out << app.help();
        return Parse::Done;
    } catch (const CLI::ParseError &e) {
        err << "mivo-run: " << e.what() << '\n';
        return Parse::Error;
    }
    return Parse::Continue;
}

JobResult run_job(const Options &options, std::ostream &out, std::ostream &err) {
    BoardRun board(board_options(options, out));
    const double period_s = double(board.period()) * 1e-9;
    const double rate_hz = 1.0 / period_s;
    // What can be checked is checked before the board boots.
    Trajectory trajectory = load_trajectory(options, rate_hz);
    OutputSet files(options.output_dir);
    const bool plots = options.plots && gnuplot_found();
    if (options.plots && !plots)
        err << "mivo-run: gnuplot not found (Debian package gnuplot-nox): no plots, the CSV files and the "
               "report are written (--no-plots leaves the plots out without this message)"
            << std::endl;
    auto base = [&](unsigned a) { return "axis" + std::to_string(a); };
    const bool led = options.lead_ns > 0 || options.accel_lead_ns > 0;
    const StreamShaping shaping{double(options.lead_ns) * 1e-9 * rate_hz,
                                double(options.accel_lead_ns) * 1e-9 * rate_hz};
    // The plots' gnuplot processes start now, so that their start-up overlaps
    // the run; each draws once its CSV file is complete. Declared after the
    // files: a job that fails ends them before the staged files go.
    std::vector<std::unique_ptr<Gnuplot>> plotters;
    for (unsigned a = 0; plots && a < kAxes; ++a)
        plotters.push_back(
            std::make_unique<Gnuplot>(axis_plot(files.path(base(a) + ".csv"), files.path(base(a) + ".png"),
                                                "Axis " + std::to_string(a) + ": " + trajectory.names[a])));
    bring_up(board, options, out);

    JobResult job;
    // Rows go to their CSV files and analyses as the run makes them: memory
    // stays flat however long the job. The files are staged (OutputSet) and
    // replace an earlier run's as a set at the end.
    std::array<std::unique_ptr<CsvFile>, kAxes> csv;
    std::array<RowAnalysis, kAxes> analyses{{{period_s, options.settle_band},
                                             {period_s, options.settle_band},
                                             {period_s, options.settle_band},
                                             {period_s, options.settle_band}}};
    std::array<std::unique_ptr<AxisJoin>, kAxes> joins;
    std::vector<StepWatch> steps;
    for (unsigned a = 0; a < kAxes; ++a)
        steps.emplace_back(a, period_s, options.settle_band);
    for (unsigned a = 0; a < kAxes; ++a) {
        csv[a] = std::make_unique<CsvFile>(files.path(base(a) + ".csv"), led);
        joins[a] = std::make_unique<AxisJoin>(
            period_s,
            board.counts_per_motor_radian(a, options.axes[a].bemf_calibrate.value_or(kBemfCalibrateDefault)),
            [&, a](const Row &r) {
                csv[a]->row(r);
                analyses[a].add(r);
                if (options.step_response)
                    steps[a].add(r);
                if (options.keep_records)
                    job.rows[a].push_back(r);
            });
    }
    board.set_record_sink([&](unsigned a, std::uint64_t c, const MotorRecord &r) { joins[a]->record(c, r); });
    // The board outlives the joins: no record may reach them once they are gone.
    struct Unhook {
        BoardRun &board;
        ~Unhook() { board.set_record_sink(nullptr); }
    } unhook{board};
    {
        ProgressLine progress(err, rate_hz);
        ProgramOptions po;
        po.axes = options.axes;
        po.wait_interval_us = options.wait_interval_us;
        po.shaping = shaping;
        po.on_stream_start = [&] {
            for (auto &join : joins)
                join->start(board.edges());
        };
        po.on_samples = [&](const StreamBatch &batch) {
            for (unsigned a = 0; a < kAxes; ++a)
                joins[a]->periods(batch.axes[a]);
        };
        po.keep = options.keep_records;
        po.progress = [&](std::size_t done, std::size_t total) { progress(done, total); };
        out << "mivo-run: streaming " << trajectory.periods() << " set-points to each of the four axes"
            << std::endl;
        sim::Nanoseconds limit = (trajectory.periods() + 10000) * board.period();
        int status = board.run(
            [&](SystemCalls &calls) {
                job.program = run_trajectory(calls, trajectory, po);
                return 0;
            },
            err, limit);
        if (status != 0)
            throw std::runtime_error("the trajectory program failed");
    }
    bring_down(board, out);

    for (unsigned a = 0; a < kAxes; ++a) {
        joins[a]->finish();
        csv[a]->finish();
        job.reports[a] = analyses[a].report();
        job.reports[a].name = trajectory.names[a];
        job.reports[a].frequency_hz = job.program.axes[a].frequency_hz;
    }
    job.report = format_report(job.reports, double(trajectory.periods()) * period_s,
                               board.counts_per_output_revolution(0, job.program.axes[0].bemf_calibrate));
    job.report += motors_text(options);
    if (options.step_response) {
        for (const StepWatch &watch : steps) {
            if (std::optional<StepReport> step = watch.report())
                job.steps.push_back(*step);
        }
        job.report += job.steps.empty() ? "\nNo axis makes a single step of set-point.\n"
                                        : "\n" + format_steps(job.steps);
    }
    out << '\n' << job.report;
    write_text_file(files.path("report.txt"),
                    run_description(options, double(trajectory.periods()) * period_s) + job.report);
    // All plots at once. A failed plot still leaves the samples and the
    // report, without plots.
    for (const StepReport &step : job.steps) {
        if (plots)
            plotters.push_back(std::make_unique<Gnuplot>(
                step_plot(files.path(base(step.axis) + ".csv"), files.path(base(step.axis) + "-step.png"),
                          "Axis " + std::to_string(step.axis) + ": step response", step)));
    }
    for (const auto &plotter : plotters)
        plotter->draw();
    std::string plot_failure;
    for (const auto &plotter : plotters) {
        try {
            plotter->wait();
        } catch (const std::runtime_error &e) {
            if (plot_failure.empty())
                plot_failure = e.what();
        }
    }
    if (!plot_failure.empty())
        for (unsigned a = 0; a < kAxes; ++a) {
            std::filesystem::remove(files.path(base(a) + ".png"));
            std::filesystem::remove(files.path(base(a) + "-step.png"));
        }
    files.commit();
    if (!plot_failure.empty())
        throw std::runtime_error(plot_failure + "; the CSV files and the report are in " +
                                 options.output_dir);
    out << "\nmivo-run: samples in " << options.output_dir << "/axis0.csv .. axis3.csv"
        << (plots ? ", plots in axis0.png .. axis3.png" : "")
        << (plots && !job.steps.empty() ? " and axisN-step.png" : "") << ", report in report.txt"
        << std::endl;
    return job;
}

int run_program(const Options &options, const ControlProgram &program, std::ostream &out, std::ostream &err) {
    BoardRun board(board_options(options, out));
    bring_up(board, options, out);
    out << "mivo-run: running the control program" << std::endl;
    int status = board.run(program, err);
    bring_down(board, out);
    out << "mivo-run: the control program exited with " << status << std::endl;
    return status;
}

int main(int argc, char **argv, const ControlProgram &program) {
    Options options;
    switch (parse_options(argc, argv, options, std::cout, std::cerr)) {
    case Parse::Done:
        return 0;
    case Parse::Error:
        return 2;
    case Parse::Continue:
        break;
    }
    try {
        if (!options.module_dir.empty())
            sim::set_module_dir(options.module_dir);
        sim::module_dir(); // before the board boots: a clear message when they are missing
        if (options.bit_file.empty())
            options.bit_file = sim::sample_bit_file();
        if (program)
            return run_program(options, program, std::cout, std::cerr);
        run_job(options, std::cout, std::cerr);
        return 0;
    } catch (const std::exception &e) {
        std::cerr << "mivo-run: " << e.what() << '\n';
        return 1;
    }
}

} // namespace mivo::runner
