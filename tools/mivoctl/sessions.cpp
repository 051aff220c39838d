// Sessions keep their device files open while they run. They pace themselves
// by the sample stream, one position sample per axis per servo period, so
// that they end promptly on Ctrl-C (the blocked read returns EINTR) and after
// --for, and print their rows in step with the servo.
#include "commands.h"

#include "mivo/motion.hpp"
#include "mivo/setpoint_stream.hpp"
#include "mivo/tuning.hpp"
#include "tool_error.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace mivo::ctl {

namespace {

// The queue thresholds are module-wide and a reader is woken only once half
// the read threshold has come, so every session sets the read threshold
// itself: the module's default of 20 bytes (woken every third sample, five
// kept). A move streams through the control library's SetpointStream, which
// sets both for its batches and leaves both at the default.
constexpr unsigned kDefaultQueueBytes = MIVO_MOTOR_QUEUE_SIZE_DEFAULT;

std::string span(const Options &options) {
    return options.duration ? "for " + format_seconds(*options.duration) + " s" : "until interrupted";
}

// A session's time is the servo's: the periods streamed over the servo
// frequency, so --for 300ms is 300 samples at 1 kHz however the reads fall.
// Without a measured frequency it is the clock's.
class Session {
  public:
    Session(const Options &options, Environment &env, std::int32_t hz)
        : options_(options), env_(env), hz_(hz), start_(env.now()) {}

    // Periods in --for, when the servo frequency is known.
    std::optional<std::uint64_t> period_limit() const {
        if (!options_.duration || hz_ <= 0)
            return std::nullopt;
        return std::uint64_t(std::ceil(double(*options_.duration) * hz_ / double(kSecond) - 1e-6));
    }
    // After this many periods: has --for passed, or Ctrl-C come?
    bool over(std::uint64_t periods) const {
        if (env_.interrupted())
            return true;
        if (std::optional<std::uint64_t> limit = period_limit())
            return periods >= *limit;
        return options_.duration && env_.now() - start_ >= *options_.duration;
    }
    Nanoseconds time(std::uint64_t periods) const {
        return hz_ > 0 ? Nanoseconds(periods) * kSecond / hz_ : env_.now() - start_;
    }

    // What step gives (a call of the control library that may wait); false
    // when Ctrl-C ended the wait.
    bool unless_interrupted(const std::function<bool()> &step) {
        try {
            return step();
        } catch (const AxisError &e) {
            if (e.error() == EINTR && env_.interrupted())
                return false;
            throw;
        }
    }

    // One sample; false when Ctrl-C ended the wait.
    bool read(Axis &axis, std::int32_t &sample) {
        return unless_interrupted([&] {
            axis.read_samples(std::span<std::int32_t>(&sample, 1));
            return true;
        });
    }

  private:
    const Options &options_;
    Environment &env_;
    std::int32_t hz_;
    Nanoseconds start_;
};

// Rows of samples with each axis's velocity, current, back-EMF and drive,
// asked for when the row is printed.
class SampleRows {
  public:
    SampleRows(std::vector<Axis> &axes, bool csv, std::ostream &out) : axes_(axes), csv_(csv), out_(out) {}

    void header() {
        out_ << (csv_ ? "n,t" : "       n        t");
        for (const Axis &axis : axes_) {
            unsigned a = axis.number();
            if (csv_)
                out_ << format(",position%u,velocity%u,current%u,bemf%u,pwm%u", a, a, a, a, a);
            else
                out_ << format(" %10s %9s %7s %7s %5s", ("pos" + std::to_string(a)).c_str(),
                               ("vel" + std::to_string(a)).c_str(), ("cur" + std::to_string(a)).c_str(),
                               ("bemf" + std::to_string(a)).c_str(), ("pwm" + std::to_string(a)).c_str());
        }
        out_ << '\n';
    }

    void row(std::uint64_t n, Nanoseconds t, const std::vector<std::int32_t> &positions) {
        out_ << format(csv_ ? "%llu,%s" : "%8llu %8s", (unsigned long long)n, format_seconds(t).c_str());
        for (std::size_t k = 0; k < axes_.size(); ++k) {
            Axis &axis = axes_[k];
            int velocity = axis.velocity(), current = axis.current(), bemf = axis.bemf(), pwm = axis.pwm();
            out_ << format(csv_ ? ",%d,%d,%d,%d,%d" : " %10d %9d %7d %7d %5d", int(positions[k]), velocity,
                           current, bemf, pwm);
        }
        out_ << '\n';
    }

  private:
    std::vector<Axis> &axes_;
    bool csv_;
    std::ostream &out_;
};

struct Streamed {
    std::uint64_t periods = 0;
    Nanoseconds elapsed = 0;
};

// Reads a sample of every axis each period until the session is over, with a
// row every options.every periods.
Streamed stream_samples(std::vector<Axis> &axes, const Options &options, Environment &env,
                        std::ostream &out) {
    axes.front().set_read_queue_size(kDefaultQueueBytes);
    Session session(options, env, axes.front().frequency());
    SampleRows rows(axes, options.csv, out);
    if (options.every)
        rows.header();
    std::vector<std::int32_t> positions(axes.size());
    Streamed streamed;
    while (!session.over(streamed.periods)) {
        bool whole = true;
        for (std::size_t k = 0; k < axes.size() && whole; ++k)
            whole = session.read(axes[k], positions[k]);
        if (!whole)
            break;
        ++streamed.periods;
        if (options.every && streamed.periods % options.every == 0)
            rows.row(streamed.periods, session.time(streamed.periods), positions);
    }
    streamed.elapsed = session.time(streamed.periods);
    return streamed;
}

std::vector<Axis> open_axes(SystemCalls &calls, const std::vector<unsigned> &numbers) {
    std::vector<Axis> axes;
    for (unsigned a : numbers)
        axes.emplace_back(calls, a);
    return axes;
}

} // namespace

int hold(const Options &options, SystemCalls &calls, Environment &env, std::ostream &out) {
    env.catch_interrupt();
    std::vector<Axis> axes = open_axes(calls, options.axes);
    Axis &axis = axes.front();
    axis.set_hold(true);
    const std::int32_t held = axis.position();
    out << "axis " << axis.number() << ": holding position " << held << ' ' << span(options) << '\n';
    Streamed streamed = stream_samples(axes, options, env, out);
    const std::int32_t position = axis.position();
    axis.close();
    out << "axis " << axis.number() << ": released after " << format_seconds(streamed.elapsed)
        << " s at position " << position << ", error " << (std::int64_t(held) - position) << '\n';
    return 0;
}

int pwm(const Options &options, SystemCalls &calls, Environment &env, std::ostream &out) {
    env.catch_interrupt();
    std::vector<Axis> axes = open_axes(calls, options.axes);
    Axis &axis = axes.front();
    axis.set_pwm(options.drive);
    const std::int32_t word = axis.pwm();
    out << "axis " << axis.number() << ": drive " << options.drive << " (the PWM word reads " << word << ") "
        << span(options) << '\n';
    Streamed streamed = stream_samples(axes, options, env, out);
    const std::int32_t position = axis.position(), velocity = axis.velocity();
    axis.close();
    out << "axis " << axis.number() << ": drive off after " << format_seconds(streamed.elapsed)
        << " s at position " << position << ", velocity " << velocity << '\n';
    return 0;
}

int watch(const Options &options, SystemCalls &calls, Environment &env, std::ostream &out) {
    env.catch_interrupt();
    std::vector<Axis> axes = open_axes(calls, options.axes);
    Streamed streamed = stream_samples(axes, options, env, out);
    for (Axis &axis : axes)
        axis.close();
    out << "# " << streamed.periods << " samples per axis in " << format_seconds(streamed.elapsed) << " s\n";
    return 0;
}

namespace {

std::vector<std::int32_t> load_setpoints(const std::string &path) {
    std::ifstream in(path);
    if (!in)
        throw ToolError(path + ": cannot open: " + std::strerror(errno));
    std::vector<std::int32_t> setpoints;
    try {
        std::vector<std::vector<std::int32_t>> columns = read_setpoints(in, path, 1);
        if (!columns.empty())
            setpoints = std::move(columns[0]);
    } catch (const std::invalid_argument &e) {
        throw ToolError(e.what());
    }
    if (setpoints.empty())
        throw ToolError(path + ": no set-points");
    return setpoints;
}

// A trapezoid from the present position, or the set-points of --file.
std::vector<std::int32_t> move_setpoints(const Options &options, std::int32_t from, std::int32_t hz) {
    if (!options.file.empty())
        return load_setpoints(options.file);
    try {
        return trapezoid_setpoints({from, *options.to, options.speed, options.accel, double(hz)});
    } catch (const std::exception &e) {
        throw ToolError(e.what());
    }
}

// The rows of a move, every --every set-points (each one with --csv alone).
// With a lead (or pre-shaping) the stream runs ahead of the trajectory;
// the rows show both, and the errors stay against the trajectory.
class MoveRows {
  public:
    MoveRows(const Options &options, std::ostream &out)
        : csv_(options.csv), led_(options.lead > 0 || options.accel_lead > 0),
          shown_(options.every || options.csv), every_(options.every ? options.every : 1), out_(out) {}

    void header() {
        if (shown_)
            out_ << (csv_
                         ? (led_ ? "n,t,setpoint,streamed,position,error\n" : "n,t,setpoint,position,error\n")
                         : (led_ ? "       n        t   setpoint   streamed   position      error\n"
                                 : "       n        t   setpoint   position      error\n"));
    }

    bool shows(std::size_t done) const { return shown_ && done % every_ == 0; }

    void row(std::size_t done, Nanoseconds t, std::int32_t setpoint, std::int32_t streamed,
             std::int32_t position, std::int32_t error) {
        const std::string n_t =
            format(csv_ ? "%llu,%s," : "%8llu %8s ", (unsigned long long)done, format_seconds(t).c_str());
        out_ << n_t
             << (led_ ? format(csv_ ? "%d,%d," : "%10d %10d ", int(setpoint), int(streamed))
                      : format(csv_ ? "%d," : "%10d ", int(setpoint)))
             << format(csv_ ? "%d,%d\n" : "%10d %10d\n", int(position), int(error));
    }

  private:
    bool csv_, led_, shown_;
    unsigned every_;
    std::ostream &out_;
};

struct Followed {
    FollowingError error;
    std::size_t done = 0; // set-points the module took
};

// Streams the set-points through the control library, printing the rows, and
// gathers the following error.
Followed stream_move(Axis &axis, std::int32_t hz, const std::vector<std::int32_t> &setpoints,
                     Session &session, const Options &options, Environment &env, std::ostream &out) {
    const std::size_t n = setpoints.size();
    // --for streams the set-points of that many periods.
    const std::size_t planned = std::min<std::uint64_t>(n, session.period_limit().value_or(n));
    SetpointStream stream(
        std::span<Axis>(&axis, 1), planned,
        [&](std::size_t, std::size_t k) { return setpoints[std::min<std::size_t>(k, n - 1)]; },
        {double(options.lead) * hz / double(kSecond), double(options.accel_lead) * hz / double(kSecond)});
    // A read that came back within a quarter period found a stale sample.
    const bool aligned = stream.align([&](Axis &a) {
        std::int32_t sample;
        Nanoseconds before = env.now();
        if (!session.read(a, sample))
            return AlignRead::stop;
        return env.now() - before >= kSecond / hz / 4 ? AlignRead::waited : AlignRead::stale;
    });

    MoveRows rows(options, out);
    rows.header();
    Followed followed;
    // Ctrl-C between two batches ends the move as well as one in a wait.
    while (aligned && !env.interrupted() && session.unless_interrupted([&] { return stream.next(); })) {
        const AxisBatch &batch = stream.batch().axes.front();
        for (std::size_t j = 0; j < batch.samples.size(); ++j) {
            const std::int32_t position = batch.samples[j], setpoint = batch.setpoints[j];
            const std::int32_t e = counts_between(position, setpoint);
            followed.error.add(e);
            ++followed.done;
            if (rows.shows(followed.done))
                rows.row(followed.done, session.time(followed.done), setpoint, batch.streamed[j], position,
                         e);
        }
    }
    stream.end();
    return followed;
}

// What was cut short, and the following error.
void report_move(const Options &options, unsigned axis, std::size_t n, const Followed &followed,
                 std::int32_t position, bool interrupted, std::ostream &out) {
    const FollowingError &error = followed.error;
    std::string head = options.csv ? "# " : "";
    if (followed.done < n)
        out << head << "axis " << axis << ": cut short after " << followed.done << " of " << n
            << " set-points (" << (interrupted ? "interrupted" : "--for") << ")\n";
    if (error.count)
        out << head << "axis " << axis << ": following error max " << error.max << " at set-point "
            << error.max_at + 1 << ", rms " << format("%.1f", error.rms()) << ", at the end " << error.last
            << "; position " << position << '\n';
}

} // namespace

int move(const Options &options, SystemCalls &calls, Environment &env, std::ostream &out) {
    env.catch_interrupt();
    Axis axis(calls, options.axes.at(0));
    const std::int32_t hz = axis.frequency();
    if (hz <= 0)
        throw ToolError("the servo frequency is not measured yet (" + axis.path() + " gives " +
                        std::to_string(hz) + "); try again in a moment");
    const std::int32_t from = axis.position();
    const std::vector<std::int32_t> setpoints = move_setpoints(options, from, hz);
    const std::size_t n = setpoints.size();
    out << "axis " << axis.number() << ": " << n << " set-points ("
        << format_seconds(Nanoseconds(n) * kSecond / hz) << " s) from position " << from << " to "
        << setpoints.back() << '\n';

    Session session(options, env, hz);
    const Followed followed = stream_move(axis, hz, setpoints, session, options, env, out);
    const std::int32_t position = axis.position();
    axis.close();
    report_move(options, axis.number(), n, followed, position, env.interrupted(), out);
    return 0;
}

} // namespace mivo::ctl
