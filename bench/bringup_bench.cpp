// Simulator speed of the main job: servo periods per second of host time with
// four DC motor models, both modules and the built-in program streaming on all
// four axes, and the same without the program and without the modules, to show
// what bounds the figure. The goal is 1,000,000 periods per second.
#include "host_board.h"
#include "program.h"
#include "trajectory.h"

#include "board/dc_motor.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace {

using mivo::bringup::HostBoard;

constexpr double kRateHz = 1000.0;

mivo::bringup::HostBoardOptions quiet() {
    mivo::bringup::HostBoardOptions o;
    o.record_motors = true; // as the main job's board
    for (auto &m : o.motors)
        m.bemf_noise_lsb = m.current_noise_lsb = 1.0;
    return o;
}

void boot(HostBoard &board) {
    // config prints its result line on standard output, once per boot.
    if (board.configure(MIVO_SAMPLE_BIT) != 0 || board.load_modules() != 0)
        throw std::runtime_error("bring-up failed");
}

void count_periods(benchmark::State &state, std::uint64_t periods) {
    state.counters["servo_periods_per_s"] = benchmark::Counter(double(periods), benchmark::Counter::kIsRate);
}

// The whole job: the program streams the default moves on four axes.
void BM_MainJob(benchmark::State &state) {
    const double seconds = double(state.range(0));
    std::uint64_t periods = 0;
    for (auto _ : state) {
        state.PauseTiming();
        HostBoard board(quiet());
        boot(board);
        mivo::runner::Trajectory trajectory = mivo::runner::default_trajectory(kRateHz, seconds);
        std::uint64_t before = board.edges();
        std::ostringstream err;
        state.ResumeTiming();
        board.run(
            [&](mivo::SystemCalls &calls) {
                mivo::runner::run_trajectory(calls, trajectory, {});
                return 0;
            },
            err);
        state.PauseTiming();
        periods += board.edges() - before;
        state.ResumeTiming();
    }
    count_periods(state, periods);
}
BENCHMARK(BM_MainJob)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// Modules loaded, no program: the interrupt path and the servo period alone.
void BM_ServoPeriodsWithoutProgram(benchmark::State &state) {
    HostBoard board(quiet());
    boot(board);
    std::uint64_t before = board.edges();
    for (auto _ : state)
        board.system().kernel.run_for(1000 * board.period());
    count_periods(state, board.edges() - before);
}
BENCHMARK(BM_ServoPeriodsWithoutProgram)->Unit(benchmark::kMillisecond)->UseRealTime();

// No modules: the motor block's timer and the four motor models.
void BM_BoardWithoutModules(benchmark::State &state) {
    HostBoard board(quiet());
    if (board.configure(MIVO_SAMPLE_BIT) != 0)
        throw std::runtime_error("configuration failed");
    std::uint64_t before = board.edges();
    for (auto _ : state)
        board.system().kernel.run_for(1000 * board.period());
    count_periods(state, board.edges() - before);
}
BENCHMARK(BM_BoardWithoutModules)->Unit(benchmark::kMillisecond)->UseRealTime();

// The four motor models as the main job feeds them: the PWM words of every
// period of a 7.2 s job and the motors' states, recorded once, then replayed
// from the states at a window's start. Window 0: the moves (the 2,000 periods
// from the set-point at 0.2 s on); window 1: the holding after them (5,000).
struct RecordedJob {
    struct Period {
        std::array<std::uint16_t, sim::kMotorAxes> words;
        std::array<std::array<double, 3>, sim::kMotorAxes> state; // angle, speed, current at the end
    };
    std::vector<Period> periods;
    std::uint64_t stream_start = 0; // the period that takes the first set-point
};

const RecordedJob &recorded_job() {
    static const RecordedJob job = [] {
        RecordedJob r;
        HostBoard board(quiet());
        boot(board);
        board.set_record_sink([&](unsigned axis, std::uint64_t c, const mivo::bringup::MotorRecord &record) {
            if (r.periods.size() <= c)
                r.periods.resize(c + 1);
            const sim::DcMotor &m = board.motor(axis);
            r.periods[c].words[axis] = record.pwm_word;
            r.periods[c].state[axis] = {m.angle(), m.speed(), m.current()};
        });
        mivo::runner::Trajectory trajectory = mivo::runner::default_trajectory(kRateHz, 7.2);
        mivo::runner::ProgramOptions program;
        program.on_stream_start = [&] { r.stream_start = board.edges(); };
        std::ostringstream err;
        board.run(
            [&](mivo::SystemCalls &calls) {
                mivo::runner::run_trajectory(calls, trajectory, program);
                return 0;
            },
            err);
        return r;
    }();
    return job;
}

void BM_MotorModels(benchmark::State &state) {
    const RecordedJob &job = recorded_job();
    const std::size_t from = job.stream_start + (state.range(0) == 0 ? 200 : 2200);
    const std::size_t to = std::min(job.periods.size(), from + (state.range(0) == 0 ? 2000 : 5000));
    sim::MotorModelSamples models;
    for (unsigned axis = 0; axis < sim::kMotorAxes; ++axis)
        models.set_motor(axis, std::make_unique<sim::DcMotor>(quiet().motors[axis]));
    sim::PeriodInputs inputs;
    inputs.wait_interval = 100 * sim::kMicrosecond;
    inputs.period = sim::kMillisecond;
    std::size_t c = to;
    for (auto _ : state) {
        if (c == to) {
            c = from;
            for (unsigned axis = 0; axis < sim::kMotorAxes; ++axis) {
                const auto &s = job.periods[from - 1].state[axis];
                static_cast<sim::DcMotor *>(models.motor(axis))->set_state(s[0], s[1], s[2]);
            }
        }
        inputs.pwm_words = job.periods[c++].words;
        benchmark::DoNotOptimize(models.next_period(inputs));
    }
}
BENCHMARK(BM_MotorModels)->Arg(0)->Arg(1);

} // namespace

BENCHMARK_MAIN();
