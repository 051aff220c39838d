// mivo-scope --sim: the simulated board as mivo-run boots it (config with the
// bit file, both modules, a DC motor model on every axis, the back-EMF wait
// and holding gains), the engine in a simulated process, and virtual time
// paced to the wall clock in short slices.
#include "scope.h"

#include "host_board.h"
#include "libc/process_calls.h"
#include "mivo/gains_file.hpp"
#include "mivo/motion.hpp"
#include "system/data_files.h"
#include "text.hpp"

#include "motor_settings.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdlib.h>
#include <thread>

namespace mivo::scope {

namespace {

constexpr std::size_t kTrueHistory = 1024; // servo periods of motor records kept per axis
constexpr sim::Nanoseconds kSlice = 2 * sim::kMillisecond;

bringup::HostBoardOptions board_options(const SimOptions &o) {
    bringup::HostBoardOptions b;
    b.record_motors = true; // the motors' true positions
    for (unsigned a = 0; a < kAxes; ++a) {
        b.motors[a].bemf_noise_lsb = o.noise_lsb;
        b.motors[a].current_noise_lsb = o.noise_lsb;
        b.motors[a].seed = o.seed * kAxes + a;
    }
    for (const std::string &m : o.motors) {
        bringup::MotorSettings settings;
        unsigned axis = bringup::parse_axis_motor_settings(m, settings);
        b.motors[axis] = bringup::apply(settings, b.motors[axis]);
    }
    return b;
}

} // namespace

int run_sim(Options &options, std::ostream &out, std::ostream &err) {
    SimOptions &o = options.sim;
    std::unique_ptr<bringup::HostBoard> board;
    try {
        if (!o.module_dir.empty())
            sim::set_module_dir(o.module_dir);
        sim::module_dir(); // a clear message before the board boots when they are missing
        if (o.bit_file.empty())
            o.bit_file = sim::sample_bit_file();
        board = std::make_unique<bringup::HostBoard>(board_options(o));
    } catch (const std::exception &e) {
        err << "mivo-scope: " << e.what() << '\n';
        return 2;
    }
    if (board->configure(o.bit_file) != 0) {
        err << "mivo-scope: config did not configure the FPGA from " << o.bit_file << '\n';
        return 1;
    }
    if (int r = board->load_modules(); r != 0) {
        err << "mivo-scope: loading the modules failed (" << r << ")\n";
        return 1;
    }
    // The motors' true angles of the last periods, by servo edge.
    std::array<std::vector<double>, kAxes> angles;
    for (auto &a : angles)
        a.assign(kTrueHistory, 0.0);
    board->set_record_sink([&angles](unsigned axis, std::uint64_t c, const bringup::MotorRecord &r) {
        angles[axis][c % kTrueHistory] = r.angle;
    });
    std::array<double, kAxes> per_radian;
    for (unsigned a = 0; a < kAxes; ++a)
        per_radian[a] = board->counts_per_motor_radian(a, kBemfCalibrateDefault);
    // The board's gains file: in a directory of its own, removed at the end,
    // unless --gains-dir names one that stays.
    struct OwnDirectory {
        std::string path;
        ~OwnDirectory() {
            std::error_code ignored;
            if (!path.empty())
                std::filesystem::remove_all(path, ignored);
        }
    } own_gains_dir;
    if (!options.gains_dir_given) {
        std::string name = (std::filesystem::temp_directory_path() / "mivo-scope-XXXXXX").string();
        if (!::mkdtemp(name.data())) {
            err << "mivo-scope: cannot make a directory for the gains file: " << std::strerror(errno) << '\n';
            return 1;
        }
        own_gains_dir.path = options.engine.gains_dir = name;
    }
    // The batch's last sample is the period of the latest edge E, whose record is E - 1.
    options.engine.true_positions = [&](std::span<Frame> batch) {
        const std::uint64_t edges = board->edges();
        for (std::size_t j = 0; j < batch.size(); ++j) {
            std::uint64_t c = edges - batch.size() + j;
            for (unsigned a = 0; a < kAxes; ++a)
                batch[j].axes[a].true_position = float(angles[a][c % kTrueHistory] * per_radian[a]);
        }
    };
    int status = serve(options, out, err, [&](Engine &engine) {
        sim::Kernel &kernel = board->system().kernel;
        std::string failure;
        sim::Pid pid = kernel.spawn("mivo-scope", [&](sim::Process &p) {
            host::ProcessCalls calls(p);
            try {
                // As mivo-sim-shell sets a fresh board up: the back-EMF wait, and
                // on every axis its recorded gains, or else the holding gains,
                // which are then recorded.
                const GainsFile file(options.engine.gains_dir);
                const RecordedGains recorded = file.read();
                for (unsigned a = 0; a < kAxes; ++a) {
                    Axis axis(calls, a);
                    if (a == 0)
                        axis.set_bemf_timing(kBemfWaitMicroseconds);
                    set_and_record(axis, recorded[a].value_or(LoopGains{kHoldingGains, 0}), file);
                }
                engine.run(calls);
            } catch (const std::exception &e) {
                failure = e.what();
            }
        });
        sim::Process *process = kernel.process(pid);
        auto exited = [process] { return process->exited(); };
        sim::Clock &clock = board->system().board.clock();
        const sim::Nanoseconds virtual_start = clock.now();
        const auto host_start = std::chrono::steady_clock::now();
        const sim::Nanoseconds end = o.duration_s > 0 ? virtual_start + sim::Nanoseconds(o.duration_s * 1e9)
                                                      : ~sim::Nanoseconds(0) / 2;
        // Once stopped, the board runs on until the engine's batch in progress
        // ends (its read waits for servo periods) and the process exits.
        bool stopping = false;
        while (!kernel.run_until(exited,
                                 stopping ? clock.now() + kSlice : std::min(clock.now() + kSlice, end))) {
            if (!stopping && (g_stop || clock.now() >= end)) {
                engine.stop();
                stopping = true;
            }
            if (o.speed > 0)
                std::this_thread::sleep_until(
                    host_start + std::chrono::nanoseconds(
                                     sim::Nanoseconds(double(clock.now() - virtual_start) / o.speed)));
        }
        if (!failure.empty()) {
            err << "mivo-scope: " << failure << '\n';
            return 1;
        }
        out << "mivo-scope: " << format("%.3f", double(clock.now() - virtual_start) * 1e-9)
            << " s of the simulated board" << std::endl;
        return 0;
    });
    board->set_record_sink(nullptr);
    if (int r = board->unload_modules(); r != 0 && status == 0) {
        err << "mivo-scope: unloading the modules failed (" << r << ")\n";
        return 1;
    }
    return status;
}

} // namespace mivo::scope
