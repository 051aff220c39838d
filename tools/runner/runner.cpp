#include "runner.h"

#include "axis_join.h"
#include "csv_file.h"
#include "output_set.h"
#include "plots.h"
#include "report.h"
#include "system/data_files.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace mivo::runner {

namespace {

bringup::HostBoardOptions board_options(const Options &options, std::ostream &out) {
    bringup::HostBoardOptions b;
    b.fpga_idcode = options.fpga_idcode;
    for (unsigned a = 0; a < kAxes; ++a) {
        b.motors[a] = bringup::apply(options.motors[a], b.motors[a]);
        b.motors[a].bemf_noise_lsb = options.noise_lsb;
        b.motors[a].current_noise_lsb = options.noise_lsb;
        b.motors[a].seed = options.seed * kAxes + a;
    }
    b.log = [&out](sim::Nanoseconds now, const std::string &line) {
        out << bringup::dmesg_line(now, line) << std::flush;
    };
    b.realtime = options.realtime;
    return b;
}

// config, then the two modules, in the order the board's start script has them.
void bring_up(bringup::HostBoard &board, const Options &options, std::ostream &out) {
    out << "mivo-run: simulated board up, FPGA unconfigured; config " << options.bit_file << std::endl;
    if (board.configure(options.bit_file) != 0)
        throw std::runtime_error("config did not configure the FPGA from " + options.bit_file);
    out << "mivo-run: loading mivointerrupt and mivomotor" << std::endl;
    if (int r = board.load_modules(); r != 0)
        throw std::runtime_error("loading the modules failed (" + std::to_string(r) + ")");
}

void bring_down(bringup::HostBoard &board, std::ostream &out) {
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

std::string axis_file(unsigned axis, const char *suffix) {
    return "axis" + std::to_string(axis) + suffix;
}

// The rows of the four axes as the run makes them, each handed at once to its
// CSV file, its analysis, its step watch and (keep_records) the job's rows:
// memory stays flat however long the job. The board's motor records come in
// while this lives; the board outlives it, so none may reach it once it is gone.
class JobRows {
  public:
    JobRows(bringup::HostBoard &board, const Options &options, OutputSet &files, JobResult &job)
        : board_(board) {
        const double period_s = double(board.period()) * 1e-9;
        for (unsigned a = 0; a < kAxes; ++a) {
            const double per_radian = board.counts_per_motor_radian(
                a, options.axes[a].bemf_calibrate.value_or(kBemfCalibrateDefault));
            axes_[a] = std::make_unique<Axis>(files.path(axis_file(a, ".csv")),
                                              options.lead_ns > 0 || options.accel_lead_ns > 0, period_s,
                                              options.settle_band, a);
            Axis &axis = *axes_[a];
            axis.join.emplace(period_s, per_radian, [&axis, &options, &job, a](const Row &r) {
                axis.csv.row(r);
                axis.analysis.add(r);
                if (options.step_response)
                    axis.step.add(r);
                if (options.keep_records)
                    job.rows[a].push_back(r);
            });
        }
        board.set_record_sink([this](unsigned a, std::uint64_t c, const bringup::MotorRecord &r) {
            axes_[a]->join->record(c, r);
        });
    }
    ~JobRows() { board_.set_record_sink(nullptr); }
    JobRows(const JobRows &) = delete;
    JobRows &operator=(const JobRows &) = delete;

    // The program's hooks (ProgramOptions::on_stream_start and on_samples).
    void start(std::uint64_t first_edge) {
        for (auto &axis : axes_)
            axis->join->start(first_edge);
    }
    void periods(const StreamBatch &batch) {
        for (unsigned a = 0; a < kAxes; ++a)
            axes_[a]->join->periods(batch.axes[a]);
    }

    // After the run: the rows still waiting, the files closed, each axis's
    // figures in job.reports (and with step_response its step in job.steps).
    void finish(const Trajectory &trajectory, bool step_response, JobResult &job) {
        for (unsigned a = 0; a < kAxes; ++a) {
            axes_[a]->join->finish();
            axes_[a]->csv.finish();
            job.reports[a] = axes_[a]->analysis.report();
            job.reports[a].name = trajectory.names[a];
            job.reports[a].frequency_hz = job.program.axes[a].frequency_hz;
        }
        for (unsigned a = 0; a < kAxes && step_response; ++a) {
            if (std::optional<StepReport> step = axes_[a]->step.report())
                job.steps.push_back(*step);
        }
    }

  private:
    struct Axis {
        Axis(const std::string &csv_path, bool streamed, double period_s, double settle_band, unsigned axis)
            : csv(csv_path, streamed), analysis(period_s, settle_band), step(axis, period_s, settle_band) {}
        CsvFile csv;
        RowAnalysis analysis;
        StepWatch step;
        std::optional<AxisJoin> join; // hands its rows to the three above
    };

    bringup::HostBoard &board_;
    std::array<std::unique_ptr<Axis>, kAxes> axes_;
};

// A job's plots. Each axis's gnuplot starts before the run, so that its
// start-up overlaps the run, and draws once its CSV file is complete; the step
// plots join them after the run. Declared after the files: a job that fails
// ends them before the staged files go.
class JobPlots {
  public:
    JobPlots(const Options &options, OutputSet &files, const Trajectory &trajectory, std::ostream &err)
        : files_(files), on_(options.plots && gnuplot_found()) {
        if (options.plots && !on_)
            err << "mivo-run: gnuplot not found (Debian package gnuplot-nox): no plots, the CSV files and "
                   "the report are written (--no-plots leaves the plots out without this message)"
                << std::endl;
        for (unsigned a = 0; on_ && a < kAxes; ++a)
            plotters_.push_back(std::make_unique<Gnuplot>(
                axis_plot(files.path(axis_file(a, ".csv")), files.path(axis_file(a, ".png")),
                          "Axis " + std::to_string(a) + ": " + trajectory.names[a])));
    }
    bool on() const { return on_; }

    // All plots at once, the steps' with them. A failed plot leaves the
    // samples and the report without plots: every PNG goes, and its error is
    // given ("" when none failed).
    std::string draw(const std::vector<StepReport> &steps) {
        for (const StepReport &step : steps) {
            if (on_)
                plotters_.push_back(std::make_unique<Gnuplot>(step_plot(
                    files_.path(axis_file(step.axis, ".csv")), files_.path(axis_file(step.axis, "-step.png")),
                    "Axis " + std::to_string(step.axis) + ": step response", step)));
        }
        for (const auto &plotter : plotters_)
            plotter->draw();
        std::string failure;
        for (const auto &plotter : plotters_) {
            try {
                plotter->wait();
            } catch (const std::runtime_error &e) {
                if (failure.empty())
                    failure = e.what();
            }
        }
        if (!failure.empty())
            for (unsigned a = 0; a < kAxes; ++a) {
                std::filesystem::remove(files_.path(axis_file(a, ".png")));
                std::filesystem::remove(files_.path(axis_file(a, "-step.png")));
            }
        return failure;
    }

  private:
    OutputSet &files_;
    bool on_;
    std::vector<std::unique_ptr<Gnuplot>> plotters_;
};

// The built-in program over the trajectory in a simulated process, each batch
// of its stream handed to the rows as it comes.
ProgramRun stream_trajectory(bringup::HostBoard &board, const Trajectory &trajectory, const Options &options,
                             JobRows &rows, std::ostream &out, std::ostream &err) {
    const double rate_hz = 1e9 / double(board.period());
    ProgressLine progress(err, rate_hz);
    ProgramOptions po;
    po.axes = options.axes;
    po.wait_interval_us = options.wait_interval_us;
    po.shaping = {double(options.lead_ns) * 1e-9 * rate_hz, double(options.accel_lead_ns) * 1e-9 * rate_hz};
    po.on_stream_start = [&] { rows.start(board.edges()); };
    po.on_samples = [&](const StreamBatch &batch) { rows.periods(batch); };
    po.keep = options.keep_records;
    po.progress = [&](std::size_t done, std::size_t total) { progress(done, total); };
    out << "mivo-run: streaming " << trajectory.periods() << " set-points to each of the four axes"
        << std::endl;
    ProgramRun run;
    sim::Nanoseconds limit = (trajectory.periods() + 10000) * board.period();
    int status = board.run(
        [&](SystemCalls &calls) {
            run = run_trajectory(calls, trajectory, po);
            return 0;
        },
        err, limit);
    if (status != 0)
        throw std::runtime_error("the trajectory program failed");
    return run;
}

// The report from the figures: printed to out, and into report.txt after what
// produced the run.
void write_report(JobResult &job, const Options &options, const bringup::HostBoard &board, double duration_s,
                  OutputSet &files, std::ostream &out) {
    job.report = format_report(job.reports, duration_s,
                               board.counts_per_output_revolution(0, job.program.axes[0].bemf_calibrate));
    job.report += motors_text(options);
    if (options.step_response) {
        job.report += '\n';
        job.report +=
            job.steps.empty() ? "No axis makes a single step of set-point.\n" : format_steps(job.steps);
    }
    out << '\n' << job.report;
    write_text_file(files.path("report.txt"), run_description(options, duration_s) + job.report);
}

} // namespace

ProgressLine::ProgressLine(std::ostream &err, double rate_hz, std::chrono::milliseconds interval)
    : err_(err), rate_hz_(rate_hz), interval_(interval) {}

ProgressLine::~ProgressLine() {
    // The progress text has no newline of its own, so without this the next message would continue
    // on the same line.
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
    // The carriage return takes the cursor back to the start, so each update overwrites the one
    // before.
    std::snprintf(line, sizeof line, "\rmivo-run: simulated %.2f s of %.2f s (%3.0f%%)",
                  double(done) / rate_hz_, double(total) / rate_hz_, 100.0 * double(done) / double(total));
    err_ << line << std::flush;
}

JobResult run_job(const Options &options, std::ostream &out, std::ostream &err) {
    bringup::HostBoardOptions recorded = board_options(options, out);
    recorded.record_motors = true; // the rows take the motors' records
    bringup::HostBoard board(recorded);
    const double period_s = double(board.period()) * 1e-9;
    // What can be checked is checked before the board boots.
    const Trajectory trajectory = load_trajectory(options, 1.0 / period_s);
    // The files are staged (OutputSet) and replace an earlier run's as a set at the end.
    OutputSet files(options.output_dir);
    JobPlots plots(options, files, trajectory, err);
    bring_up(board, options, out);

    JobResult job;
    {
        JobRows rows(board, options, files, job);
        job.program = stream_trajectory(board, trajectory, options, rows, out, err);
        bring_down(board, out);
        rows.finish(trajectory, options.step_response, job);
    }
    write_report(job, options, board, double(trajectory.periods()) * period_s, files, out);
    const std::string plot_failure = plots.draw(job.steps);
    files.commit();
    if (!plot_failure.empty())
        throw std::runtime_error(plot_failure + "; the CSV files and the report are in " +
                                 options.output_dir);
    out << "\nmivo-run: samples in " << options.output_dir << "/axis0.csv .. axis3.csv"
        << (plots.on() ? ", plots in axis0.png .. axis3.png" : "")
        << (plots.on() && !job.steps.empty() ? " and axisN-step.png" : "") << ", report in report.txt"
        << std::endl;
    return job;
}

int run_program(const Options &options, const bringup::ControlProgram &program, std::ostream &out,
                std::ostream &err) {
    bringup::HostBoard board(board_options(options, out));
    bring_up(board, options, out);
    out << "mivo-run: running the control program" << std::endl;
    int status = board.run(program, err);
    bring_down(board, out);
    out << "mivo-run: the control program exited with " << status << std::endl;
    return status;
}

int main(int argc, char **argv, const bringup::ControlProgram &program) {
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
