/*
 * Serves the page's files and a small JSON interface over HTTP, streams frames to each page as
 * server-sent events, and lets one page at a time command the axes. A request passes admitted
 * first, then its route; handlers read the engine through with_view, and hand it commands and
 * triggers after checking them. Control belongs to a random session string that the page must send
 * back, and a watchdog thread withdraws it once that session's event streams have been gone for
 * the grace time. The control state sits behind one mutex, the engine's data behind the engine's
 * own lock.
 */
#include "server.h"

#include "page_assets.h"

#include "text.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <random>
#include <sys/socket.h>
#include <thread>

namespace mivo::scope {

using nlohmann::json;

namespace {

constexpr std::size_t kWorkers = 12;        // connections served at once
constexpr std::size_t kQueuedJobs = 16;     // accepted connections waiting for a worker
constexpr std::size_t kMaxBody = 16384;     // a command is a few hundred bytes
constexpr int kSendBufferBytes = 65536;     // per connection: about a second of frames
constexpr std::size_t kFullRate = 400;      // frames in one message before they are thinned
constexpr std::size_t kThinPoints = 200;    // stretches of a thinned message (a min and a max each)
constexpr std::uint64_t kMostBehind = 4000; // frames a page may be behind before the oldest are dropped
// Caps a stream at 25 messages a second; at a 1 kHz servo each then carries about 40 frames, far
// below kFullRate.
constexpr auto kSendInterval = std::chrono::milliseconds(40);
constexpr auto kStateInterval = std::chrono::milliseconds(250);

// Connections served by a fixed pool; the accepting thread waits while the
// queue is full, so the kernel's listen backlog, not this program, holds the rest.
class BoundedPool : public httplib::TaskQueue {
  public:
    explicit BoundedPool(std::size_t workers) {
        for (std::size_t k = 0; k < workers; ++k)
            threads_.emplace_back([this] { work(); });
    }
    void enqueue(std::function<void()> fn) override {
        std::unique_lock lock(mutex_);
        // The wait also ends on shutdown; the job is then queued past the limit rather than
        // dropped.
        room_.wait(lock, [this] { return jobs_.size() < kQueuedJobs || shutdown_; });
        jobs_.push_back(std::move(fn));
        ready_.notify_one();
    }
    void shutdown() override {
        {
            std::lock_guard lock(mutex_);
            shutdown_ = true;
        }
        ready_.notify_all();
        room_.notify_all();
        // The joins wait for jobs in progress, so an endless job such as an event stream must be
        // told to end beforehand; Server::stop does this through stopping.
        for (std::thread &t : threads_)
            t.join();
    }

  private:
    void work() {
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [this] { return !jobs_.empty() || shutdown_; });
                // Tested after the wait, so on shutdown the jobs already queued still run and a
                // worker leaves only when none is left.
                if (jobs_.empty())
                    return;
                fn = std::move(jobs_.front());
                jobs_.pop_front();
                room_.notify_one();
            }
            fn();
        }
    }
    std::mutex mutex_;
    std::condition_variable ready_, room_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    bool shutdown_ = false;
};

bool same(const std::string &a, const std::string &b) {
    // Compared in full whatever differs, so that the time tells nothing of the token.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    // Walks all of a, the text the caller received, taking 0 for the places b lacks; the length
    // difference recorded above keeps a padded match from counting as equal.
    for (std::size_t k = 0; k < a.size(); ++k)
        diff |= std::uint8_t(a[k] ^ (k < b.size() ? b[k] : 0));
    return diff == 0;
}

void reply(httplib::Response &res, int status, const json &body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

void refuse(httplib::Response &res, int status, const std::string &message, const std::string &field = "") {
    json body = {{"ok", false}, {"error", message}};
    if (!field.empty())
        body["field"] = field;
    reply(res, status, body);
}

// A field of a command: a JSON number, or the text typed in the page.
struct Fields {
    const json &body;
    // Holds the first error only: after it integer and number return their fallbacks, so a handler
    // can read a whole command and test once at the end.
    std::optional<FieldError> error;

    const json *find(const char *name) const {
        auto it = body.find(name);
        return it == body.end() ? nullptr : &*it;
    }
    // Accepts a JSON integer or a string holding one. A JSON 3.0 is refused, being stored as
    // floating point; with a range of 0 to 3, "4" sets the error and yields the fallback.
    std::int64_t integer(const char *name, std::int64_t min, std::int64_t max, std::int64_t fallback) {
        const json *v = find(name);
        if (!v || error)
            return fallback;
        std::optional<std::int64_t> n;
        if (v->is_number_integer())
            n = v->get<std::int64_t>();
        else if (v->is_string())
            n = parse_integer(v->get<std::string>(), INT64_MIN / 2, INT64_MAX / 2);
        if (!n || *n < min || *n > max) {
            error =
                FieldError{name, format("a whole number from %lld to %lld", (long long)min, (long long)max)};
            return fallback;
        }
        return *n;
    }
    double number(const char *name, double fallback) {
        const json *v = find(name);
        if (!v || error)
            return fallback;
        double x = NAN;
        if (v->is_number()) {
            x = v->get<double>();
        } else if (v->is_string()) {
            const std::string &s = v->get_ref<const std::string &>();
            char *end = nullptr;
            x = s.empty() ? NAN : std::strtod(s.c_str(), &end);
            // strtod stops at the first character it cannot use, so the whole text must have been
            // consumed: "12mm" leaves end at the first m and is refused. An empty text leaves end
            // null and is refused too.
            if (end != s.c_str() + s.size())
                x = NAN;
        }
        if (!std::isfinite(x))
            error = FieldError{name, "a number"};
        return x;
    }
    bool flag(const char *name, bool fallback) {
        const json *v = find(name);
        return v && v->is_boolean() ? v->get<bool>() : fallback;
    }
};

// A trace's value as JSON text: whole numbers as integers, the true position
// to a hundredth, NaN as null.
void append_number(std::string &text, double x) {
    if (std::isnan(x)) {
        text += "null";
        return;
    }
    // The 1e15 limit keeps the cast to a 64-bit integer in range. Thus 3.0 becomes 3 and 12.5
    // becomes 12.50. to_chars ignores the locale, which could otherwise put a comma in the number.
    char digits[40];
    std::to_chars_result r =
        x == std::floor(x) && std::abs(x) < 1e15
            ? std::to_chars(digits, digits + sizeof digits, std::int64_t(x))
            : std::to_chars(digits, digits + sizeof digits, x, std::chars_format::fixed, 2);
    text.append(digits, r.ptr);
}

// Frames as the page takes them, written as JSON text directly (the stream's
// cost is in here): their periods, and per axis one array per trace. The
// buffers are kept from message to message.
class Columns {
  public:
    void clear() {
        periods_.clear();
        for (auto &axis : traces_)
            for (std::string &t : axis)
                t.clear();
    }
    void period(std::uint64_t p) { append(periods_, double(p)); }
    // The arrays match by position: for each period added, every trace of every axis needs one
    // point, or the columns drift apart.
    void point(unsigned axis, unsigned trace, double x) { append(traces_[axis][trace], x); }
    void add(const Frame &f) {
        period(double(f.period));
        for (unsigned a = 0; a < kAxes; ++a)
            for (unsigned t = 0; t < kTraces; ++t)
                point(a, t, value(f, a, Trace(t)));
    }
    // "period":[...],"axes":[[[...],...],...]
    void write(std::string &out) const {
        // Writes two members without the surrounding braces, so callers can add members of their
        // own beside them.
        out += "\"period\":[";
        out += periods_;
        out += "],\"axes\":[";
        for (unsigned a = 0; a < kAxes; ++a) {
            out += a ? ",[" : "[";
            for (unsigned t = 0; t < kTraces; ++t) {
                out += t ? ",[" : "[";
                out += traces_[a][t];
                out += ']';
            }
            out += ']';
        }
        out += ']';
    }

  private:
    static void append(std::string &list, double x) {
        if (!list.empty())
            list += ',';
        append_number(list, x);
    }
    std::string periods_;
    std::array<std::array<std::string, kTraces>, kAxes> traces_;
};

json gains_json(const LoopGains &g) {
    return {{"p", g.gains.p}, {"i", g.gains.i}, {"d", g.gains.d}, {"max_integral", g.max_integral}};
}

} // namespace

bool is_loopback(const std::string &address) {
    return address == "127.0.0.1" || address == "localhost" || address == "::1";
}

// Four 32-bit draws of eight hex digits each, leading zeros kept, give 32 characters. It serves
// for the access token and for the controlling page's session.
std::string make_token() {
    std::random_device random("/dev/urandom"); // the system's random source, on every kernel
    std::string token;
    for (int k = 0; k < 4; ++k)
        token += format("%08x", unsigned(random()));
    return token;
}

// Handlers run on the pool's threads, several at once. They read options and port without a lock,
// because both are fixed before the listening thread starts.
struct Server::Impl {
    Engine &engine;
    ServerOptions options;
    httplib::Server http;
    std::thread thread; // listens, and accepts connections for the pool
    // Lets start() stop waiting when listening fails, since is_running() would then never turn
    // true.
    std::atomic<bool> listen_ended{false};
    int port = -1;

    std::mutex mutex;                // guards what follows
    std::string controller;          // the controlling page's session, empty: none
    unsigned controller_streams = 0; // its event streams open
    std::chrono::steady_clock::time_point controller_seen{};
    unsigned streams = 0;
    bool stopping = false;
    std::condition_variable watchdog_wake;
    std::thread watchdog;

    Impl(Engine &e, const ServerOptions &o) : engine(e), options(o) {}

    // Gives the Host values accepted for this server, port included; an IPv6 address stands in
    // brackets there. Needs port to be set, which start() does before it listens.
    std::vector<std::string> hosts() const {
        std::vector<std::string> names;
        std::string p = ":" + std::to_string(port);
        if (is_loopback(options.address))
            names = {"127.0.0.1" + p, "localhost" + p, "[::1]" + p};
        else
            names = {(options.address.find(':') != std::string::npos ? "[" + options.address + "]"
                                                                     : options.address) +
                     p};
        return names;
    }

    // Another origin, a foreign Host on loopback, a missing token: refused.
    bool admitted(const httplib::Request &req, httplib::Response &res) {
        const std::string host = req.get_header_value("Host");
        const std::vector<std::string> own = hosts();
        const bool own_host = std::find(own.begin(), own.end(), host) != own.end();
        // With no token the Host header is the guard: a foreign name that resolves to the loopback
        // address arrives with that name in Host and is refused. With a token the Host is not
        // compared, as a machine reached over the network may go by several names.
        if (options.token.empty() && !own_host) {
            refuse(res, 403, "this server answers to " + own.front() + " only");
            return false;
        }
        if (req.has_header("Origin") && req.get_header_value("Origin") != "http://" + host) {
            refuse(res, 403, "requests from another origin are refused");
            return false;
        }
        // Only paths under /api/ ask for the token, so the page's own files load without it. The
        // query parameter serves requests that cannot carry a header of their own, such as a
        // browser's EventSource.
        if (!options.token.empty() && req.path.rfind("/api/", 0) == 0) {
            std::string given = req.has_header("X-Mivo-Token") ? req.get_header_value("X-Mivo-Token")
                                                               : req.get_param_value("token");
            if (!same(given, options.token)) {
                refuse(res, 403, "the token printed at start is needed");
                return false;
            }
        }
        return true;
    }

    std::string session_of(const httplib::Request &req) {
        return req.has_header("X-Mivo-Session") ? req.get_header_value("X-Mivo-Session")
                                                : req.get_param_value("session");
    }

    bool controls(const std::string &session) {
        std::lock_guard lock(mutex);
        // The test for empty matters: a request without a session has the empty string, which
        // would equal the controller when nobody has control.
        return !controller.empty() && same(session, controller);
    }

    // Reads the engine first and the control state second, one lock released before the other is
    // taken. lose_control_locked calls the engine with the mutex held, so nesting them the other
    // way round here would risk a deadlock.
    json state(const std::string &session) {
        json axes = json::array();
        json capture;
        std::uint64_t periods = 0;
        engine.with_view([&](const Engine::View &v) {
            for (const AxisState &a : v.axes) {
                json j = {{"mode", mode_name(a.mode)},
                          {"setpoint", a.setpoint},
                          {"position", a.position},
                          {"note", a.note}};
                j["gains"] = a.gains ? gains_json(*a.gains) : json(nullptr);
                j["proposed"] = a.proposed ? gains_json(*a.proposed) : json(nullptr);
                axes.push_back(j);
            }
            // Indexed by the enumerator's value, so the order here must follow that of the
            // capture's states.
            const char *states[] = {"idle", "armed", "filling"};
            capture = {{"state", states[unsigned(v.capture.state())]}, {"held", v.capture.held_count()}};
            periods = v.ring.pushed();
        });
        std::string control;
        {
            std::lock_guard lock(mutex);
            control = controller.empty() ? "none" : same(session, controller) ? "you" : "other";
        }
        return {
            {"board", options.board},      {"rate_hz", engine.rate_hz()}, {"batch", engine.options().batch},
            {"running", engine.running()}, {"control", control},          {"axes", axes},
            {"capture", capture},          {"periods", periods}};
    }

    // Call with mutex held. Clearing the session makes its later commands fail in controls(), and
    // the engine is told once per loss, since a second call finds no controller.
    void lose_control_locked() {
        if (controller.empty())
            return;
        controller.clear();
        controller_streams = 0;
        engine.controller_lost();
    }

    void watch_controller() {
        std::unique_lock lock(mutex);
        while (!stopping) {
            // Wakes every 100 ms, so control ends up to about that much later than the grace time;
            // stop() wakes it early. A spurious wake-up only repeats the test.
            watchdog_wake.wait_for(lock, std::chrono::milliseconds(100));
            // A page that reopens its stream with the same session within the grace time keeps
            // control; one that takes control and opens no stream loses it.
            if (!controller.empty() && controller_streams == 0 &&
                std::chrono::steady_clock::now() - controller_seen > options.control_grace)
                lose_control_locked();
        }
    }

    // What a page's stream keeps between messages.
    struct Stream {
        std::uint64_t cursor = 0; // the next frame to send
        std::chrono::steady_clock::time_point state_sent{};
        std::vector<Frame> frames; // copied out of the ring
        Columns columns;
        std::string text;
    };

    // The frames since the last message as one: full rate, or thinned to a
    // min and a max of each stretch when the page has fallen behind, and
    // beyond kMostBehind frames (or the ring) a gap. Only the copy is made
    // under the engine's lock: the control loop never waits for a page.
    const std::string &frames_message(Stream &s) {
        std::uint64_t dropped = 0;
        s.frames.clear();
        engine.with_view([&](const Engine::View &v) {
            // With 10000 frames pushed and a ring reaching back far enough, from is 6000: a cursor
            // at 5000 jumps there and dropped is 1000. The inner min keeps the unsigned
            // subtraction from wrapping while fewer than 4000 frames exist.
            const std::uint64_t from =
                std::max(v.ring.oldest(), v.ring.pushed() - std::min(v.ring.pushed(), kMostBehind));
            if (s.cursor < from) {
                dropped = from - s.cursor;
                s.cursor = from;
            }
            for (; s.cursor < v.ring.pushed(); ++s.cursor)
                s.frames.push_back(v.ring.at(s.cursor));
        });
        const std::vector<Frame> &f = s.frames;
        const std::size_t n = f.size();
        // Rounded up, so there are at most 200 stretches: 1000 frames give (1000 + 199) / 200 = 5
        // frames each, 200 stretches and 400 points; 400 frames or fewer go out whole.
        const std::size_t stretch = n > kFullRate ? (n + kThinPoints - 1) / kThinPoints : 1;
        s.columns.clear();
        for (std::size_t k = 0; k < n; k += stretch) {
            if (stretch == 1) {
                s.columns.add(f[k]);
                continue;
            }
            // Two points per stretch: each trace's min and max, in the order they came.
            const std::size_t last = std::min(n, k + stretch);
            // Two periods to go with the two points: the first frame's and the middle one's. For
            // frames 0 to 4 these are frames 0 and 2, whatever frames the extremes came from, so
            // the times in a thinned message are approximate.
            s.columns.period(f[k].period);
            s.columns.period(f[k + (last - k) / 2].period);
            for (unsigned a = 0; a < kAxes; ++a)
                for (unsigned t = 0; t < kTraces; ++t) {
                    // A brief spike survives the thinning because it is the min or max of its
                    // stretch; taking every n-th frame could miss it.
                    std::size_t lo = k, hi = k;
                    for (std::size_t j = k; j < last; ++j) {
                        double x = value(f[j], a, Trace(t));
                        if (x < value(f[lo], a, Trace(t)))
                            lo = j;
                        if (x > value(f[hi], a, Trace(t)))
                            hi = j;
                    }
                    // Sorted by index, so that a rising trace stays rising. A flat stretch leaves
                    // lo and hi both at k and gives the same value twice, which keeps the count at
                    // two.
                    for (std::size_t j : {std::min(lo, hi), std::max(lo, hi)})
                        s.columns.point(a, t, value(f[j], a, Trace(t)));
                }
        }
        s.text = "event: frames\ndata: {";
        s.columns.write(s.text);
        s.text += format(",\"dropped\":%llu,\"thinned\":%s}\n\n", (unsigned long long)dropped,
                         stretch > 1 ? "true" : "false");
        return s.text;
    }

    void events(const httplib::Request &req, httplib::Response &res) {
        const std::string session = session_of(req);
        {
            std::lock_guard lock(mutex);
            // Each stream keeps a pool thread busy; without a limit the streams could take them
            // all and leave none for commands.
            if (streams >= options.max_streams)
                return refuse(res, 503, format("at most %u pages at once", options.max_streams));
            ++streams;
            // Counts only if the session already has control at this point: a stream opened before
            // its page took control does not count, and the page has to open a new one with the
            // session.
            if (!controller.empty() && same(session, controller))
                ++controller_streams;
        }
        auto stream = std::make_shared<Stream>();
        engine.with_view([&](const Engine::View &v) { stream->cursor = v.ring.pushed(); });
        res.set_header("Cache-Control", "no-store");
        // The library calls the first function again and again on this connection's worker, and
        // the second once at the end, whether the stream finished or broke. Both share the Stream
        // through the pointer, which keeps it alive after events() returns.
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, stream, session](std::size_t, httplib::DataSink &sink) {
                std::this_thread::sleep_for(kSendInterval);
                {
                    std::lock_guard lock(mutex);
                    // Returning false breaks the connection off, which frees the worker that
                    // shutdown waits to join.
                    if (stopping)
                        return false;
                }
                if (!engine.running()) {
                    sink.done();
                    return true;
                }
                // When no frames came, the message below has empty arrays; it is sent all the
                // same, so a closed connection shows up as a failed write.
                engine.wait_frames(stream->cursor, std::chrono::milliseconds(500));
                frames_message(*stream);
                auto now = std::chrono::steady_clock::now();
                if (now - stream->state_sent >= kStateInterval) {
                    stream->state_sent = now;
                    stream->text += "event: state\ndata: " + state(session).dump() + "\n\n";
                }
                return sink.write(stream->text.data(), stream->text.size());
            },
            [this, stream, session](bool) {
                std::lock_guard lock(mutex);
                // Undoes the counts made when the stream opened. The session is compared again
                // because control may have passed on meanwhile, and an old page's stream must not
                // lower the new controller's count.
                --streams;
                if (!controller.empty() && same(session, controller) && controller_streams > 0) {
                    --controller_streams;
                    controller_seen = std::chrono::steady_clock::now();
                }
            });
    }

    void take_control(const httplib::Request &req, httplib::Response &res, const json &body) {
        const std::string session = session_of(req);
        const bool take = body.value("take", true);
        std::lock_guard lock(mutex);
        if (!take) {
            if (!controller.empty() && same(session, controller))
                lose_control_locked();
            return reply(res, 200, {{"ok", true}, {"control", "none"}});
        }
        if (!controller.empty() && !same(session, controller))
            return refuse(res, 409, "another page has control; this one watches");
        // A fresh random session each time, so one from an earlier turn matches no longer. The
        // page now has the grace time to open a stream with it. A repeat by the page in control
        // skips this and gets the same session back.
        if (controller.empty()) {
            controller = make_token();
            controller_streams = 0;
            controller_seen = std::chrono::steady_clock::now();
        }
        reply(res, 200, {{"ok", true}, {"control", "you"}, {"session", controller}});
    }

    void command(const httplib::Request &req, httplib::Response &res, const json &body) {
        const std::string name = body.value("command", "");
        std::optional<Command::Kind> kind = find_command(name);
        if (!kind)
            return refuse(res, 400, "unknown command '" + name + "'", "command");
        // Stopping all axes needs no control, so a watching page can do it too.
        if (*kind != Command::Kind::StopAll && !controls(session_of(req)))
            return refuse(res, 409, "this page watches: take control to command the axes");
        Command c;
        c.kind = *kind;
        Fields f{body, std::nullopt};
        c.axis = unsigned(f.integer("axis", 0, kAxes - 1, 0));
        c.target = std::int32_t(f.integer("target", INT32_MIN, INT32_MAX, 0));
        c.distance = std::int32_t(f.integer("distance", INT32_MIN, INT32_MAX, 0));
        c.speed = f.number("speed", c.speed);
        c.accel = f.number("accel", c.accel);
        c.gains.gains.p = std::int32_t(f.integer("p", INT32_MIN, INT32_MAX, 0));
        c.gains.gains.i = std::int32_t(f.integer("i", INT32_MIN, INT32_MAX, 0));
        c.gains.gains.d = std::int32_t(f.integer("d", INT32_MIN, INT32_MAX, 0));
        c.gains.max_integral = std::int32_t(f.integer("max_integral", INT32_MIN, INT32_MAX, 0));
        c.bounds.max_pwm = std::int32_t(f.integer("max_pwm", 1, 255, c.bounds.max_pwm));
        c.bounds.max_travel = std::int32_t(f.integer("max_travel", 1, 1000000, c.bounds.max_travel));
        c.check_step = std::int32_t(f.integer("check_step", 1, 1000000, c.check_step));
        // The combined check runs only on values that were read without error. submit comes after
        // it, has the last word and supplies its own HTTP status.
        if (!f.error)
            f.error = check(c, engine.rate_hz());
        if (f.error)
            return refuse(res, 400, f.error->message, f.error->field);
        Outcome o = engine.submit(c);
        if (!o.ok)
            return refuse(res, o.status, o.message, o.field);
        reply(res, 200, {{"ok", true}});
    }

    void trigger(const httplib::Request &req, httplib::Response &res, const json &body) {
        if (!controls(session_of(req)))
            return refuse(res, 409, "this page watches: take control to set the trigger");
        const std::string kind = body.value("kind", "step");
        if (kind == "off") {
            engine.set_trigger(std::nullopt);
            return reply(res, 200, {{"ok", true}});
        }
        TriggerSettings t;
        if (kind == "level")
            t.kind = TriggerSettings::Kind::Level;
        else if (kind == "error")
            t.kind = TriggerSettings::Kind::Error;
        else if (kind != "step")
            return refuse(res, 400, "step, level, error or off", "kind");
        std::optional<Trace> trace = find_trace(body.value("trace", "position"));
        if (!trace)
            return refuse(res, 400, "a trace: setpoint, position, error, drive, current, true_position",
                          "trace");
        t.trace = *trace;
        Fields f{body, std::nullopt};
        t.axis = unsigned(f.integer("axis", 0, kAxes - 1, 0));
        t.level = f.number("level", 0);
        t.rising = f.flag("rising", true);
        t.continuous = f.flag("continuous", false);
        t.pre = unsigned(f.integer("pre", 0, 1000000, t.pre));
        t.total = unsigned(f.integer("total", 0, 1000000, t.total));
        if (!f.error)
            f.error = check(t, engine.options().max_capture, engine.options().ring_frames);
        if (f.error)
            return refuse(res, 400, f.error->message, f.error->field);
        engine.set_trigger(t);
        reply(res, 200, {{"ok", true}});
    }

    // The held capture, copied out under the engine's lock and written outside it.
    struct Held {
        std::vector<Frame> frames;
        std::size_t trigger = 0;
        std::uint64_t count = 0;
    };
    Held held() {
        Held h;
        engine.with_view([&](const Engine::View &v) {
            h.frames = v.capture.held();
            h.trigger = v.capture.held_trigger();
            h.count = v.capture.held_count();
        });
        return h;
    }

    void capture(httplib::Response &res) {
        const Held h = held();
        Columns columns;
        for (const Frame &f : h.frames)
            columns.add(f);
        std::string body =
            format("{\"count\":%llu,\"trigger\":%zu,\"rate_hz\":", (unsigned long long)h.count, h.trigger);
        append_number(body, engine.rate_hz());
        body += ',';
        columns.write(body);
        body += '}';
        res.set_content(body, "application/json");
    }

    void capture_csv(const httplib::Request &req, httplib::Response &res) {
        std::optional<std::int64_t> axis = parse_integer(req.get_param_value("axis"), 0, kAxes - 1);
        if (!axis)
            return refuse(res, 400, "an axis from 0 to 3", "axis");
        const Held h = held();
        res.set_header("Content-Disposition", format("attachment; filename=\"axis%d.csv\"", int(*axis)));
        // scope:: is needed: inside Impl the bare name finds this member function, not the free
        // one.
        res.set_content(scope::capture_csv(h.frames, h.trigger, unsigned(*axis), engine.period_s(),
                                           engine.options().current_lsb_per_amp),
                        "text/csv");
    }

    // A POST body as JSON; false (and the answer given) when it is not.
    static bool parse_body(const httplib::Request &req, httplib::Response &res, json &body) {
        // A prefix test, so a charset after the type is accepted. A browser sends this type to
        // another origin only after asking by a preflight request, which no route here grants.
        if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
            refuse(res, 415, "a JSON body (application/json) is needed");
            return false;
        }
        // With exceptions off, malformed text gives a discarded value, which is not an object and
        // so meets the same 400.
        body = json::parse(req.body, nullptr, false);
        if (!body.is_object()) {
            refuse(res, 400, "the body is not a JSON object");
            return false;
        }
        return true;
    }

    void routes() {
        // The library takes ownership of the raw pointer and deletes the pool when listening ends.
        http.new_task_queue = [] { return std::make_unique<BoundedPool>(kWorkers).release(); };
        http.set_payload_max_length(kMaxBody);
        // A page's unread frames wait here, not in the kernel's socket buffers:
        // with a small send buffer a slow page is soon behind and gets fewer frames.
        http.set_socket_options([](socket_t sock) {
            httplib::default_socket_options(sock);
            int bytes = kSendBufferBytes;
            setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
        });
        // Short timeouts, in seconds: an idle or stalled connection would otherwise keep one of
        // the few workers.
        http.set_keep_alive_timeout(2);
        http.set_read_timeout(5);
        http.set_write_timeout(5);
        http.set_default_headers(
            {{"X-Content-Type-Options", "nosniff"},
             {"X-Frame-Options", "DENY"},
             {"Content-Security-Policy",
              "default-src 'self'; img-src 'self' data: blob:; frame-ancestors 'none'"}});
        // Runs before every route, the page's files included; Handled sends the refusal already
        // written in res.
        http.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
            return admitted(req, res) ? httplib::Server::HandlerResponse::Unhandled
                                      : httplib::Server::HandlerResponse::Handled;
        });
        for (const Asset &asset : page_assets()) {
            std::string path = asset.path;
            http.Get(path == "/index.html" ? "/" : path,
                     [asset](const httplib::Request &, httplib::Response &res) {
                         res.set_content(reinterpret_cast<const char *>(asset.data), asset.size, asset.type);
                     });
        }
        http.Get("/api/state", [this](const httplib::Request &req, httplib::Response &res) {
            reply(res, 200, state(session_of(req)));
        });
        http.Get("/api/events",
                 [this](const httplib::Request &req, httplib::Response &res) { events(req, res); });
        http.Get("/api/capture", [this](const httplib::Request &, httplib::Response &res) { capture(res); });
        http.Get("/api/capture.csv",
                 [this](const httplib::Request &req, httplib::Response &res) { capture_csv(req, res); });
        auto post = [this](const char *path, void (Impl::*handler)(const httplib::Request &,
                                                                   httplib::Response &, const json &)) {
            http.Post(path, [this, handler](const httplib::Request &req, httplib::Response &res) {
                json body;
                if (parse_body(req, res, body))
                    (this->*handler)(req, res, body);
            });
        };
        post("/api/control", &Impl::take_control);
        post("/api/command", &Impl::command);
        post("/api/trigger", &Impl::trigger);
    }
};

Server::Server(Engine &engine, const ServerOptions &options)
    : impl_(std::make_unique<Impl>(engine, options)) {
    impl_->routes();
}

Server::~Server() {
    stop();
}

bool Server::start() {
    Impl &i = *impl_;
    // Binding happens on the caller's thread, so a taken port is reported by the return value
    // before either thread is started.
    i.port = i.options.port == 0
                 ? i.http.bind_to_any_port(i.options.address)
                 : (i.http.bind_to_port(i.options.address, i.options.port) ? i.options.port : -1);
    if (i.port < 0)
        return false;
    i.thread = std::thread([&i] {
        i.http.listen_after_bind();
        i.listen_ended = true;
    });
    // The library's stop() closes the socket only of a server already
    // listening: a stop before the thread got there would be lost, and its
    // join would wait for ever. So start() returns once it listens (or has
    // already ended).
    while (!i.http.is_running() && !i.listen_ended)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    i.watchdog = std::thread([&i] { i.watch_controller(); });
    return true;
}

// The order matters: stopping goes first, so the event streams return and their workers can be
// joined; then the listener closes, and joining its thread waits for the pool. Each thread is
// tested with joinable(), so the destructor can call this again after an explicit stop.
void Server::stop() {
    Impl &i = *impl_;
    {
        std::lock_guard lock(i.mutex);
        i.stopping = true;
    }
    i.watchdog_wake.notify_all();
    i.http.stop();
    if (i.thread.joinable())
        i.thread.join();
    if (i.watchdog.joinable())
        i.watchdog.join();
}

// Gives -1 before start() and after a failed bind.
int Server::port() const {
    return impl_->port;
}

} // namespace mivo::scope
