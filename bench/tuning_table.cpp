// The tuning figure table: ten seeded DC motor models across a wide range
// (inertia 0.3x to 3x the default, friction and load varied), each tuned on
// the simulated board with the control library's tuner, then the default gains
// and the tuned ones side by side on the main job's trapezoidal move (3000
// counts at 6000 counts/s and 20000 counts/s^2) and on a 500-count step: RMS and
// largest following error, overshoot, settling time within 10 counts.
//
// Usage: tuning_table [--models N] [--seed S] [--verbose]
// A figure program, not a test: it prints the table and the goal's verdict
// (tuned gains settle within 10 counts in at most 0.3 s with at most 10%
// overshoot on every model, and no model is worse than with the default gains).
#include "board/motor_settings.h"
#include "board_run.h"
#include "mivo/motion.hpp"
#include "mivo/text.hpp"
#include "mivo/tuning.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using mivo::Axis;
using mivo::LoopGains;

constexpr unsigned kAxis = 0;
constexpr double kBand = 10;
constexpr std::int32_t kStep = 500;
const LoopGains kDefaultGains{{2048, 0, 16384, 0}, 0};

struct Following {
    double rms = 0;
    std::int32_t max = 0;
};

// Streams set-points to a holding axis and returns the following error: the
// set-point less the sample of the period that took it.
Following follow(Axis &axis, const std::vector<std::int32_t> &setpoints) {
    constexpr std::size_t kBatch = 28;
    axis.set_write_queue_size(256);
    axis.set_position(0);
    axis.set_hold(true);
    axis.set_read_queue_size(4);
    axis.read_samples(2); // the second read waited for a period
    const std::size_t n = setpoints.size();
    std::vector<std::int32_t> samples(n);
    std::size_t written = 0, read = 0;
    auto write = [&](std::size_t most) {
        std::size_t count = std::min(most, n - written);
        axis.write_setpoints(std::span(setpoints).subspan(written, count));
        written += count;
    };
    write(64 - kBatch);
    axis.set_read_queue_size(2 * kBatch * 4);
    while (read < n) {
        if (written < n)
            write(kBatch);
        std::size_t count = std::min(kBatch, n - read);
        axis.read_samples(std::span(samples).subspan(read, count));
        read += count;
    }
    axis.set_hold(false);
    axis.stop();
    axis.set_read_queue_size(20);
    axis.set_write_queue_size(20);
    Following f;
    double squares = 0;
    for (std::size_t k = 0; k < n; ++k) {
        double e = double(setpoints[k]) - samples[k];
        squares += e * e;
        f.max = std::max(f.max, std::int32_t(std::fabs(e)));
    }
    f.rms = std::sqrt(squares / double(n));
    return f;
}

struct Figures {
    Following move;
    mivo::StepMetrics step;
};

Figures measure(Axis &axis, const LoopGains &gains, double rate_hz) {
    Figures f;
    axis.set_gains(gains.gains);
    axis.set_max_integral(gains.max_integral);
    std::vector<std::int32_t> setpoints;
    const double settle_s = 0.5;
    const mivo::TrapezoidProfile move(3000, 6000, 20000);
    for (std::size_t k = 0;; ++k) {
        double t = double(k) / rate_hz;
        setpoints.push_back(std::int32_t(std::lround(move.position(t))));
        if (t > move.duration() + settle_s)
            break;
    }
    f.move = follow(axis, setpoints);
    mivo::StepOptions so;
    so.bounds.max_travel = 10000;
    so.duration_s = 1.0;
    so.band = kBand;
    so.gains = gains;
    so.restore = gains;
    f.step = mivo::step_response(axis, kStep, so).metrics;
    return f;
}

struct Model {
    sim::MotorSettings settings;
    Figures before, after;
    mivo::TuneResult tune;
    std::string failure;
};

std::vector<sim::MotorSettings> models(unsigned count, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<sim::MotorSettings> all_settings;
    for (unsigned k = 0; k < count; ++k) {
        sim::MotorSettings s;
        // Inertia spread evenly on a log scale from 0.3x to 3x, in a shuffled order.
        double share = count > 1 ? double(k) / (count - 1) : 0.5;
        s.inertia = 0.3 * std::pow(10.0, share);
        s.friction = 0.5 * std::pow(4.0, unit(random)); // 0.5x to 2x
        s.load_nm = 0.05 * (2 * unit(random) - 1);      // up to 0.05 N m either way
        all_settings.push_back(s);
    }
    std::shuffle(all_settings.begin(), all_settings.end(), random);
    return all_settings;
}

void run_model(Model &m, std::uint64_t seed, bool verbose) {
    mivo::runner::BoardOptions bo;
    for (unsigned a = 0; a < mivo::kAxes; ++a) {
        bo.motors[a] = sim::apply(m.settings);
        bo.motors[a].bemf_noise_lsb = 1.0;
        bo.motors[a].current_noise_lsb = 1.0;
        bo.motors[a].seed = seed * mivo::kAxes + a;
    }
    mivo::runner::BoardRun board(bo);
    board.system().board.fpga().configure_directly(); // config's own run is the main job's business
    if (board.load_modules() != 0)
        throw std::runtime_error("the simulated board did not come up");
    const double rate_hz = 1e9 / double(board.period());
    int status = board.run(
        [&](mivo::SystemCalls &calls) {
            Axis axis(calls, kAxis);
            axis.set_bemf_timing(100);
            axis.read_samples(3); // the servo frequency is measured from the second period on
            m.before = measure(axis, kDefaultGains, rate_hz);
            mivo::TuneOptions to;
            to.bounds.max_travel = 2000;
            to.restore = kDefaultGains;
            if (verbose)
                to.progress = [](const std::string &line) { std::cerr << "  " << line << '\n'; };
            try {
                m.tune = mivo::tune_axis(axis, to);
            } catch (const mivo::TuneError &e) {
                m.failure = e.what();
                return 0;
            }
            m.after = measure(axis, m.tune.proposed, rate_hz);
            return 0;
        },
        std::cerr);
    if (status != 0)
        throw std::runtime_error("the control program failed");
    board.unload_modules();
}

std::string seconds(double s) {
    if (s < 0)
        return "never";
    char text[16];
    std::snprintf(text, sizeof text, "%5.3f", s);
    return text;
}

} // namespace

int main(int argc, char **argv) {
    unsigned count = 10;
    std::uint64_t seed = 1;
    bool verbose = false;
    for (int k = 1; k < argc; ++k) {
        if (!std::strcmp(argv[k], "--models") && k + 1 < argc)
            count = unsigned(std::stoul(argv[++k]));
        else if (!std::strcmp(argv[k], "--seed") && k + 1 < argc) {
            std::optional<std::uint64_t> value = mivo::parse_seed(argv[++k]);
            if (!value) {
                std::cerr << "tuning_table: --seed: '" << argv[k] << "' is not " << mivo::kSeedRange << '\n';
                return 2;
            }
            seed = *value;
        } else if (!std::strcmp(argv[k], "--verbose"))
            verbose = true;
        else {
            std::cerr << "usage: tuning_table [--models N] [--seed S] [--verbose]\n";
            return 2;
        }
    }
    std::vector<Model> all;
    for (const sim::MotorSettings &settings : models(count, seed))
        all.push_back({settings, {}, {}, {}, {}});
    for (std::size_t k = 0; k < all.size(); ++k) {
        run_model(all[k], seed + k, verbose);
        if (verbose) {
            const mivo::TuneResult &t = all[k].tune;
            std::fprintf(stderr,
                         "model %zu: relay drive %d amplitude %.1f period %.4f s bias %.1f; K %.1f tau %.4f; "
                         "gains %d %d %d max-integral %d; %u attempts %s\n",
                         k, t.relay.drive, t.relay.amplitude, t.relay.period_s, t.relay.bias, t.model.gain,
                         t.model.tau_s, t.proposed.gains.p, t.proposed.gains.i, t.proposed.gains.d,
                         t.proposed.max_integral, t.attempts, all[k].failure.c_str());
        }
    }

    std::printf("Tuning figures: %u seeded DC motor models, seed %llu; default gains 2048,0,16384 vs tuned\n",
                count, (unsigned long long)seed);
    std::printf("move: trapezoid of 3000 counts (6000 counts/s, 20000 counts/s^2); step: 500 counts, settled "
                "within %.0f counts\n\n",
                kBand);
    std::printf("%-2s %-34s | %-29s | %-33s | %s\n", "", "model", "move: rms / max error",
                "step: overshoot, settling", "tuned gains");
    std::printf("%-2s %-34s | %14s %14s | %16s %16s | %s\n", "#", "inertia friction load supply", "default",
                "tuned", "default", "tuned", "P,I,D");
    bool goal = true, none_worse = true;
    for (std::size_t k = 0; k < all.size(); ++k) {
        const Model &m = all[k];
        char motor[64];
        std::snprintf(motor, sizeof motor, "%5.2fx %5.2fx %+6.3f N m %4.1f V", m.settings.inertia,
                      m.settings.friction, m.settings.load_nm, m.settings.supply_v);
        if (!m.failure.empty()) {
            std::printf("%-2zu %-34s | tuning failed: %s\n", k, motor, m.failure.c_str());
            goal = false;
            continue;
        }
        const Figures &b = m.before, &a = m.after;
        std::printf("%-2zu %-34s | %6.1f / %5d  %6.1f / %5d | %5.1f%% %s s  %5.1f%% %s s | %d,%d,%d\n", k,
                    motor, b.move.rms, b.move.max, a.move.rms, a.move.max, 100 * b.step.overshoot,
                    seconds(b.step.settling_s).c_str(), 100 * a.step.overshoot,
                    seconds(a.step.settling_s).c_str(), m.tune.proposed.gains.p, m.tune.proposed.gains.i,
                    m.tune.proposed.gains.d);
        bool met = a.step.settling_s >= 0 && a.step.settling_s <= 0.3 && a.step.overshoot <= 0.10;
        goal = goal && met;
        auto settle = [](double s) { return s < 0 ? 1e9 : s; };
        std::string worse;
        if (a.move.rms > b.move.rms)
            worse += " move-rms";
        if (a.move.max > b.move.max)
            worse += " move-max";
        if (a.step.overshoot > b.step.overshoot)
            worse += " overshoot";
        if (settle(a.step.settling_s) > settle(b.step.settling_s))
            worse += " settling";
        if (!worse.empty())
            std::printf("   worse with the tuned gains:%s\n", worse.c_str());
        none_worse = none_worse && worse.empty();
    }
    std::printf(
        "\ngoal: tuned gains settle within 10 counts in <= 0.3 s with <= 10%% overshoot on every model: %s\n",
        goal ? "met" : "NOT met");
    std::printf("goal: no model worse with the tuned gains than with the default ones (every figure): %s\n",
                none_worse ? "met" : "NOT met");
    return 0;
}
