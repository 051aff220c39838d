// Simulator speed of the main job: servo periods per second of host time with
// four DC motor models, both modules and the built-in program streaming on all
// four axes, and the same without the program and without the modules, to show
// what bounds the figure. The goal is 1,000,000 periods per second.
#include "board_run.h"
#include "program.h"
#include "trajectory.h"

#include "board/dc_motor.h"

#include <benchmark/benchmark.h>

#include <sstream>
#include <stdexcept>

namespace {

using mivo::runner::BoardRun;

constexpr double kRateHz = 1000.0;

mivo::runner::BoardOptions quiet() {
    mivo::runner::BoardOptions o;
    for (auto &m : o.motors)
        m.bemf_noise_lsb = m.current_noise_lsb = 1.0;
    return o;
}

void boot(BoardRun &board) {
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
        BoardRun board(quiet());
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
    BoardRun board(quiet());
    boot(board);
    std::uint64_t before = board.edges();
    for (auto _ : state)
        board.system().kernel.run_for(1000 * board.period());
    count_periods(state, board.edges() - before);
}
BENCHMARK(BM_ServoPeriodsWithoutProgram)->Unit(benchmark::kMillisecond)->UseRealTime();

// No modules: the motor block's timer and the four motor models.
void BM_BoardWithoutModules(benchmark::State &state) {
    BoardRun board(quiet());
    if (board.configure(MIVO_SAMPLE_BIT) != 0)
        throw std::runtime_error("configuration failed");
    std::uint64_t before = board.edges();
    for (auto _ : state)
        board.system().kernel.run_for(1000 * board.period());
    count_periods(state, board.edges() - before);
}
BENCHMARK(BM_BoardWithoutModules)->Unit(benchmark::kMillisecond)->UseRealTime();

// One motor model's period.
void BM_DcMotorPeriod(benchmark::State &state) {
    sim::DcMotorParams p;
    p.bemf_noise_lsb = p.current_noise_lsb = 1.0;
    sim::DcMotor motor(p);
    sim::AxisSamples samples;
    std::uint64_t n = 0;
    for (auto _ : state) {
        motor.run_period(
            {std::uint16_t(n++ & 1024 ? 0x0180 : 0x0280), 100 * sim::kMicrosecond, sim::kMillisecond},
            samples);
        benchmark::DoNotOptimize(samples);
    }
}
BENCHMARK(BM_DcMotorPeriod);

} // namespace

BENCHMARK_MAIN();
