// The scope's owner of the four axes. run() is the control program: it opens
// the four device files through the control library, reads every axis's
// position samples in batches, polls each axis's drive and current once a
// batch, keeps the frames (acquisition.h) and carries out the commands that
// the server hands it between batches. On the board it runs in a thread of its
// own with the C library's calls; on the host in a simulated process.
//
// Everything else is called from the server's threads; a mutex guards what
// both sides share, and run() never waits for a page: a page that reads
// slowly loses display frames (it reads from the ring), never a sample of the
// axes' streams or of the capture.
#pragma once

#include "acquisition.h"

#include "mivo/axis.hpp"
#include "mivo/gains_file.hpp"
#include "mivo/tuning.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace mivo::scope {

struct EngineOptions {
    unsigned batch = 10; // samples of each axis per wake-up; drive and current polled once a batch
    std::size_t ring_frames = 20000;  // the newest frames kept for the pages (20 s at 1 kHz)
    std::size_t max_capture = 20000;  // frames of one capture at most
    bool finish_moves = false;        // a move in progress when the controlling page goes completes
    double current_lsb_per_amp = 256; // the current converter's scale, for the CSV's amperes
    // The control library's gains file (mivo/gains_file.hpp): what it records
    // is shown as the gains in force at the start; save records, load sets them.
    std::string gains_dir = kGainsDirectory;
    // Where the board has a model of its motors (the simulator): fills in each
    // frame's true_position. Called right after a batch's samples were read,
    // with that batch (its last frame is the servo period just ended).
    std::function<void(std::span<Frame> batch)> true_positions;
};

// A command of a page, checked before it is queued.
struct Command {
    // Gains: set them; SaveGains: set them and record them in the gains file;
    // LoadGains: set what the file records.
    enum class Kind { Step, Move, Jog, Hold, Release, Gains, SaveGains, LoadGains, Tune, StopAll };
    Kind kind = Kind::StopAll;
    unsigned axis = 0;
    std::int32_t target = 0;       // Step, Move: counts
    std::int32_t distance = 0;     // Jog: counts, signed
    double speed = 1000;           // Move, Jog: counts per second
    double accel = 10000;          // Move, Jog: counts per second squared
    LoopGains gains;               // Gains, SaveGains
    Bounds bounds;                 // Tune
    std::int32_t check_step = 500; // Tune
};

// The command's name as the API takes it ("step", ...), and back.
const char *command_name(Command::Kind kind);
std::optional<Command::Kind> find_command(const std::string &name);

// What the engine says of a command: done, or refused with a message (and
// the field at fault, where one is).
struct Outcome {
    bool ok = true;
    std::string field, message;
    int status = 200; // as HTTP says it: 400 a bad field, 409 refused now, 500 a failed call, 503 no answer
};

// A command's numbers against what the tools accept (mivoctl's ranges, the
// control library's limits); rate_hz is the servo rate.
std::optional<FieldError> check(const Command &command, double rate_hz);

enum class AxisMode { Idle, Holding, Moving, Tuning };
const char *mode_name(AxisMode mode);

struct AxisState {
    AxisMode mode = AxisMode::Idle;
    std::optional<LoopGains> gains; // in force, where known (the module cannot report them)
    std::int32_t setpoint = 0, position = 0;
    std::optional<LoopGains> proposed; // by the last tune
    std::string note;                  // the last tune's result or failure
};

class Engine {
  public:
    explicit Engine(const EngineOptions &options);

    // --- the control program's side ----------------------------------------------
    // Runs until stop() (or a failed device call, which it throws); the axes
    // are stopped and closed when it returns.
    void run(SystemCalls &calls);

    // --- the server's side ---------------------------------------------------------
    // Queues a command (already checked) and waits for its outcome.
    Outcome submit(const Command &command);
    // The controlling page has gone: moves stop (or, with finish_moves, run to
    // their end), then every axis is stopped.
    void controller_lost();
    // Ends run() after the batch in progress.
    void stop();
    bool running() const { return running_; }
    double rate_hz() const { return rate_hz_; }
    double period_s() const { return 1.0 / rate_hz_; }
    const EngineOptions &options() const { return options_; }

    // Under the lock: the frames, the capture and the axes' state.
    struct View {
        const FrameRing &ring;
        const Capture &capture;
        const std::array<AxisState, kAxes> &axes;
    };
    void with_view(const std::function<void(const View &)> &look) const;
    // Arms (or with nullopt disarms) the capture; settings already checked.
    void set_trigger(const std::optional<TriggerSettings> &settings);
    // Waits until frames after `seen` are there, or the time-out; the frames pushed.
    std::uint64_t wait_frames(std::uint64_t seen, std::chrono::milliseconds timeout) const;

  private:
    struct Pending {
        std::uint64_t id;
        Command command;
        std::promise<Outcome> outcome;
    };
    void align(std::vector<Axis> &axes); // the batches with the servo periods
    void serve(std::vector<Axis> &axes);
    void read_batch(std::vector<Axis> &axes, std::vector<Frame> &batch);
    void feed(std::vector<Axis> &axes);
    Outcome execute(std::vector<Axis> &axes, const Command &command);
    void stop_all(std::vector<Axis> &axes);
    void start_stream(Axis &axis, std::vector<std::int32_t> setpoints, bool step);
    void tune(std::vector<Axis> &axes, const Command &command);
    void publish(std::span<const Frame> frames);

    EngineOptions options_;
    GainsFile gains_file_;
    double rate_hz_ = 1000;
    std::atomic<bool> running_{false}, stop_{false}, lost_{false};

    // Only run()'s: per axis, the set-points written that no period has taken
    // yet (with whether each is a step's), the last taken, and the stream left.
    struct Written {
        std::int32_t setpoint;
        bool step;
    };
    std::array<std::deque<Written>, kAxes> written_;
    std::array<std::int32_t, kAxes> setpoint_{};
    std::array<std::vector<std::int32_t>, kAxes> stream_;
    std::array<std::size_t, kAxes> streamed_{};
    bool stop_after_moves_ = false;
    std::uint64_t periods_ = 0;
    Frame last_{};

    mutable std::mutex mutex_;
    mutable std::condition_variable frames_changed_;
    FrameRing ring_;
    Capture capture_;
    std::array<AxisState, kAxes> axes_{};
    std::deque<Pending> queue_;
    std::uint64_t submitted_ = 0;
};

} // namespace mivo::scope
