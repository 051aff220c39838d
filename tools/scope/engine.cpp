#include "engine.h"

#include "mivo/motion.hpp"
#include "text.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <stdexcept>

namespace mivo::scope {

namespace {

// The write threshold at the FIFO's capacity: 64 set-points. The engine
// writes at most the room it knows of, so a write never waits.
constexpr unsigned kWriteQueueBytes = MIVO_MOTOR_QUEUE_BYTES;
constexpr std::size_t kWriteQueueRecords = kWriteQueueBytes / MIVO_MOTOR_RECORD_BYTES;

constexpr const char *kCommandNames[] = {"step",  "move",       "jog",        "hold", "release",
                                         "gains", "save-gains", "load-gains", "tune", "stop-all"};
constexpr const char *kModeNames[] = {"idle", "holding", "moving", "tuning"};

std::optional<FieldError> check_profile(double distance, const Command &c, double rate_hz) {
    if (!(c.speed > 0) || !std::isfinite(c.speed) || c.speed > 1e7)
        return FieldError{"speed", "counts per second above 0, at most 10000000"};
    if (!(c.accel > 0) || !std::isfinite(c.accel) || c.accel > 1e9)
        return FieldError{"accel", "counts per second squared above 0, at most 1000000000"};
    double periods = TrapezoidProfile(distance, c.speed, c.accel).duration() * rate_hz;
    if (periods > double(kMaxSetpoints))
        return FieldError{"speed",
                          "the move would take more than ten minutes: a higher speed or acceleration"};
    return std::nullopt;
}

} // namespace

const char *command_name(Command::Kind kind) {
    return kCommandNames[unsigned(kind)];
}

std::optional<Command::Kind> find_command(const std::string &name) {
    for (unsigned k = 0; k < std::size(kCommandNames); ++k)
        if (name == kCommandNames[k])
            return Command::Kind(k);
    return std::nullopt;
}

const char *mode_name(AxisMode mode) {
    return kModeNames[unsigned(mode)];
}

std::optional<FieldError> check(const Command &c, double rate_hz) {
    if (c.axis >= kAxes)
        return FieldError{"axis", "an axis from 0 to 3"};
    switch (c.kind) {
    case Command::Kind::Move:
        return check_profile(std::abs(double(c.target)), c, rate_hz);
    case Command::Kind::Jog:
        if (c.distance == 0)
            return FieldError{"distance", "a distance other than 0 counts"};
        return check_profile(std::abs(double(c.distance)), c, rate_hz);
    case Command::Kind::Tune:
        if (c.bounds.max_pwm < 1 || c.bounds.max_pwm > 255)
            return FieldError{"max_pwm", "a drive from 1 to 255"};
        if (c.bounds.max_travel < 1 || c.bounds.max_travel > 1000000)
            return FieldError{"max_travel", "counts from 1 to 1000000"};
        if (c.check_step < 1 || c.check_step > c.bounds.max_travel / 2)
            return FieldError{"check_step", "counts from 1 to half the largest travel"};
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

Engine::Engine(const EngineOptions &options)
    : options_(options), gains_file_(options.gains_dir), ring_(options.ring_frames),
      capture_(options.max_capture) {}

void Engine::with_view(const std::function<void(const View &)> &look) const {
    std::lock_guard lock(mutex_);
    look(View{ring_, capture_, axes_});
}

void Engine::set_trigger(const std::optional<TriggerSettings> &settings) {
    std::lock_guard lock(mutex_);
    if (settings)
        capture_.arm(*settings);
    else
        capture_.disarm();
}

std::uint64_t Engine::wait_frames(std::uint64_t seen, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    frames_changed_.wait_for(lock, timeout, [&] { return ring_.pushed() > seen || !running_; });
    return ring_.pushed();
}

Outcome Engine::submit(const Command &command) {
    std::future<Outcome> outcome;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        if (!running_)
            return {false, "", "the scope is not running", 503};
        id = ++submitted_;
        queue_.push_back(Pending{id, command, {}});
        outcome = queue_.back().outcome.get_future();
    }
    // A batch is a few servo periods; far less than this unless the axes are
    // stuck. A command not taken by then is withdrawn, so that it never runs
    // after its failure was told.
    if (outcome.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        std::lock_guard lock(mutex_);
        for (auto p = queue_.begin(); p != queue_.end(); ++p)
            if (p->id == id) {
                queue_.erase(p);
                return {false, "", "no answer from the axes: not sent", 503};
            }
        return {false, "", "no answer from the axes in 5 s: it may still be carried out", 503};
    }
    return outcome.get();
}

void Engine::controller_lost() {
    lost_ = true;
}

void Engine::stop() {
    stop_ = true;
}

void Engine::run(SystemCalls &calls) {
    std::vector<Axis> axes;
    for (unsigned a = 0; a < kAxes; ++a)
        axes.emplace_back(calls, a);
    struct Running {
        Engine &engine;
        explicit Running(Engine &e) : engine(e) { engine.running_ = true; }
        ~Running() {
            std::lock_guard lock(engine.mutex_);
            engine.running_ = false;
            for (Pending &p : engine.queue_)
                p.outcome.set_value({false, "", "the scope has stopped", 503});
            engine.queue_.clear();
            engine.frames_changed_.notify_all();
        }
    } running(*this);
    {
        RecordedGains recorded;
        std::string note;
        try {
            recorded = gains_file_.read();
        } catch (const GainsFileError &e) {
            note = e.what(); // shown; the gains stay unknown until set
        }
        std::lock_guard lock(mutex_);
        for (unsigned a = 0; a < kAxes; ++a) {
            axes_[a].gains = recorded[a];
            axes_[a].note = note;
        }
    }
    std::int32_t hz = axes[0].frequency();
    if (hz > 0)
        rate_hz_ = hz;
    axes[0].set_write_queue_size(kWriteQueueBytes);
    for (unsigned a = 0; a < kAxes; ++a) {
        setpoint_[a] = axes[a].position();
        std::lock_guard lock(mutex_);
        axes_[a].setpoint = axes_[a].position = setpoint_[a];
    }
    serve(axes);
    stop_all(axes);
}

// One wake-up per batch: the reader sleeps until half the read threshold (one
// batch) has come, so after the batch is read every axis's sample queue is
// empty just after a servo period, and set-points written then are taken from
// the next period on: the first sample of the next batch.
void Engine::serve(std::vector<Axis> &axes) {
    align(axes);
    std::vector<Frame> batch(options_.batch);
    while (!stop_) {
        read_batch(axes, batch);
        publish(batch);
        std::deque<Pending> commands;
        {
            std::lock_guard lock(mutex_);
            commands.swap(queue_);
        }
        // Before the commands: they may come from a page that took control since.
        if (lost_.exchange(false)) {
            if (options_.finish_moves)
                stop_after_moves_ = true;
            else
                stop_all(axes);
        }
        for (Pending &p : commands) {
            stop_after_moves_ = false; // a page in control again
            // A tune runs for seconds: it is answered when it starts, and its
            // result is the axis's note.
            const bool answered_first = p.command.kind == Command::Kind::Tune;
            if (answered_first)
                p.outcome.set_value({});
            Outcome o;
            try {
                o = execute(axes, p.command);
            } catch (const std::exception &e) {
                o = {false, "", e.what(), 500};
            }
            if (!answered_first)
                p.outcome.set_value(o);
        }
        feed(axes);
    }
}

// Whatever the queues hold from before (the samples of periods since the axes
// were opened, those the tuner's threshold kept on the axes it did not read)
// is read away with the alignment: it has no clock to tell a stale sample, so
// it reads as many as a queue can hold.
void Engine::align(std::vector<Axis> &axes) {
    axes[0].set_read_queue_size(MIVO_MOTOR_RECORD_BYTES);
    align_with_period(axes, kSamplesQueuedMost);
    axes[0].set_read_queue_size(2 * options_.batch * MIVO_MOTOR_RECORD_BYTES);
}

void Engine::read_batch(std::vector<Axis> &axes, std::vector<Frame> &batch) {
    std::array<std::vector<std::int32_t>, kAxes> samples;
    for (unsigned a = 0; a < kAxes; ++a)
        samples[a] = axes[a].read_samples(batch.size());
    for (unsigned a = 0; a < kAxes; ++a) {
        last_.axes[a].drive = axes[a].pwm();
        last_.axes[a].current = axes[a].current();
    }
    for (std::size_t k = 0; k < batch.size(); ++k) {
        Frame &f = batch[k];
        f.period = periods_++;
        for (unsigned a = 0; a < kAxes; ++a) {
            AxisSample &s = f.axes[a];
            s = last_.axes[a];
            s.step = false;
            if (!written_[a].empty()) {
                setpoint_[a] = written_[a].front().setpoint;
                s.step = written_[a].front().step;
                written_[a].pop_front();
            }
            s.setpoint = setpoint_[a];
            s.position = samples[a][k];
        }
    }
    if (options_.true_positions)
        options_.true_positions(batch);
    last_ = batch.back();
}

void Engine::publish(std::span<const Frame> frames) {
    std::lock_guard lock(mutex_);
    for (const Frame &f : frames) {
        ring_.push(f);
        capture_.on_frame(ring_);
    }
    for (unsigned a = 0; a < kAxes; ++a) {
        axes_[a].setpoint = frames.back().axes[a].setpoint;
        axes_[a].position = frames.back().axes[a].position;
    }
    frames_changed_.notify_all();
}

// Tops each stream up to the write threshold; an axis whose stream has all
// been taken holds its last set-point.
void Engine::feed(std::vector<Axis> &axes) {
    bool moving = false;
    for (unsigned a = 0; a < kAxes; ++a) {
        std::vector<std::int32_t> &s = stream_[a];
        std::size_t room = kWriteQueueRecords - std::min(kWriteQueueRecords, written_[a].size());
        std::size_t count = std::min(room, s.size() - streamed_[a]);
        if (count > 0) {
            axes[a].write_setpoints(std::span(s).subspan(streamed_[a], count));
            for (std::size_t k = 0; k < count; ++k)
                written_[a].push_back({s[streamed_[a] + k], false});
            streamed_[a] += count;
        }
        if (!s.empty() && streamed_[a] == s.size() && written_[a].empty()) {
            s = {};
            streamed_[a] = 0;
            std::lock_guard lock(mutex_);
            if (axes_[a].mode == AxisMode::Moving)
                axes_[a].mode = AxisMode::Holding;
        }
        moving = moving || !s.empty();
    }
    if (stop_after_moves_ && !moving) {
        stop_after_moves_ = false;
        stop_all(axes);
    }
}

void Engine::start_stream(Axis &axis, std::vector<std::int32_t> setpoints, bool step) {
    const unsigned a = axis.number();
    // Whatever was queued goes: the new stream starts from the next period.
    axis.flush();
    written_[a].clear();
    axis.set_hold(true);
    if (step) {
        axis.write_setpoints(setpoints);
        written_[a].push_back({setpoints.front(), true});
        stream_[a] = {};
        streamed_[a] = 0;
    } else {
        stream_[a] = std::move(setpoints);
        streamed_[a] = 0;
    }
    std::lock_guard lock(mutex_);
    axes_[a].mode = step ? AxisMode::Holding : AxisMode::Moving;
}

void Engine::stop_all(std::vector<Axis> &axes) {
    stop_after_moves_ = false;
    for (Axis &axis : axes) {
        const unsigned a = axis.number();
        stream_[a] = {};
        streamed_[a] = 0;
        written_[a].clear();
        axis.set_hold(false);
        axis.stop();
        std::lock_guard lock(mutex_);
        axes_[a].mode = AxisMode::Idle;
    }
}

Outcome Engine::execute(std::vector<Axis> &axes, const Command &c) {
    Axis &axis = axes[c.axis];
    // Where the axis is told to be now: the last set-point written, else the last taken.
    const std::int32_t from = written_[c.axis].empty() ? setpoint_[c.axis] : written_[c.axis].back().setpoint;
    switch (c.kind) {
    case Command::Kind::StopAll:
        stop_all(axes);
        break;
    case Command::Kind::Step:
        start_stream(axis, {c.target}, true);
        break;
    case Command::Kind::Move:
    case Command::Kind::Jog: {
        std::int64_t to = c.kind == Command::Kind::Move ? c.target : std::int64_t(from) + c.distance;
        if (to < INT32_MIN || to > INT32_MAX)
            return {false, "distance", "the jog would leave the 32-bit position range", 400};
        start_stream(axis, trapezoid_setpoints({from, std::int32_t(to), c.speed, c.accel, rate_hz_}), false);
        break;
    }
    case Command::Kind::Hold: {
        stream_[c.axis] = {};
        axis.flush();
        written_[c.axis].clear();
        axis.set_hold(true);
        // The module holds the position it had; so does the model of the set-point.
        setpoint_[c.axis] = axis.position();
        std::lock_guard lock(mutex_);
        axes_[c.axis].mode = AxisMode::Holding;
        break;
    }
    case Command::Kind::Release: {
        stream_[c.axis] = {};
        written_[c.axis].clear();
        axis.set_hold(false);
        axis.stop();
        std::lock_guard lock(mutex_);
        axes_[c.axis].mode = AxisMode::Idle;
        break;
    }
    case Command::Kind::Gains:
    case Command::Kind::SaveGains:
    case Command::Kind::LoadGains: {
        LoopGains gains = c.gains;
        if (c.kind == Command::Kind::LoadGains) {
            std::optional<LoopGains> recorded = gains_file_.read(c.axis);
            if (!recorded)
                return {false, "",
                        "no gains recorded for axis " + std::to_string(c.axis) + " in " + gains_file_.path(),
                        409};
            gains = *recorded;
        }
        if (c.kind == Command::Kind::SaveGains) {
            set_and_record(axis, gains, gains_file_);
        } else {
            axis.set_gains(gains.gains);
            axis.set_max_integral(gains.max_integral);
        }
        std::lock_guard lock(mutex_);
        axes_[c.axis].gains = gains;
        break;
    }
    case Command::Kind::Tune:
        tune(axes, c);
        break;
    }
    return {};
}

// The tuner reads the axis's samples itself, one at a time; each is drawn as
// it comes (with the drive read back), while the other axes' traces pause.
// Stop-all, the controlling page's going and stop() end it between samples.
void Engine::tune(std::vector<Axis> &axes, const Command &c) {
    Axis &axis = axes[c.axis];
    stream_[c.axis] = {};
    written_[c.axis].clear();
    std::optional<LoopGains> restore;
    {
        std::lock_guard lock(mutex_);
        axes_[c.axis].mode = AxisMode::Tuning;
        axes_[c.axis].note = "tuning";
        restore = axes_[c.axis].gains;
    }
    TuneOptions to;
    to.bounds = c.bounds;
    to.check_step = c.check_step;
    to.restore = restore.value_or(LoopGains{});
    to.interrupted = [&] {
        Frame f = last_;
        f.period = periods_++;
        AxisSample &s = f.axes[c.axis];
        s.position = axis.position();
        s.drive = axis.pwm();
        s.setpoint = s.position;
        s.step = false;
        last_ = f;
        publish(std::span(&f, 1));
        if (lost_ || stop_)
            return true;
        // Only stop-all reaches a tuning scope; it ends the tune, and runs after it.
        std::lock_guard lock(mutex_);
        bool stop_all = false;
        for (auto p = queue_.begin(); p != queue_.end();) {
            if (p->command.kind == Command::Kind::StopAll) {
                stop_all = true;
                ++p;
                continue;
            }
            p->outcome.set_value(
                {false, "", format("axis %u is tuning: wait for it, or stop all", c.axis), 409});
            p = queue_.erase(p);
        }
        return stop_all;
    };
    std::string note;
    try {
        TuneResult r = tune_axis(axis, to);
        const LoopGains &g = r.proposed;
        std::lock_guard lock(mutex_);
        axes_[c.axis].proposed = g;
        note = format("proposed P %d I %d D %d max-integral %d (%s)", int(g.gains.p), int(g.gains.i),
                      int(g.gains.d), int(g.max_integral),
                      r.goal_met ? "settled within the goal" : "closest to the goal");
        if (!r.left_running.empty())
            note += "; runaway: " + r.left_running;
    } catch (const TuneError &e) {
        note = std::string("stopped: ") + e.what();
    }
    stop_all(axes);
    // The tuner set the read threshold for itself: the batches line up anew.
    align(axes);
    setpoint_[c.axis] = axis.position();
    std::lock_guard lock(mutex_);
    axes_[c.axis].note = note;
    if (restore)
        axes_[c.axis].gains = restore;
}

} // namespace mivo::scope
