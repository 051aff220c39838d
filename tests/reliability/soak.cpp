#include "soak.h"

#include "harness.h"
#include "host_board.h"

#include "libc/process_calls.h"
#include "mivo/motion.hpp"
#include "mivo/motor_ioctl.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <random>
#include <sstream>

namespace mivo::rel {

namespace {

constexpr unsigned kAxes = 4;
constexpr std::size_t kBatch = 16;            // set-points per write, samples per read
constexpr std::size_t kSettlePeriods = 60;    // read after a move: the loop's 50 idle periods and a few
constexpr double kSettleBand = 30;            // counts from the last set-point after an undisturbed move
constexpr std::int32_t kRunaway = 1000000;    // counts; the moves stay within a few thousand
constexpr std::size_t kHistoryKeep = 400000;  // servo periods of positions kept for matching samples
constexpr std::size_t kBaseBlocks = 3;        // source table, device records, axis records
constexpr std::size_t kBlocksPerOpenAxis = 4; // two FIFOs, each a record and its buffer
const std::int32_t kGains[4] = {2048, 0, 16384, 0};

// The positions after each servo period, as the probe showed them at the next
// timer edge; row i is period i since the watch began.
class History {
  public:
    std::uint64_t end() const { return first_ + rows_.size(); }
    void push(const std::array<std::int32_t, kAxes> &row) {
        rows_.push_back(row);
        if (rows_.size() > kHistoryKeep) {
            rows_.pop_front();
            ++first_;
        }
    }
    // The first row at or after `from` whose axis column is value; with the
    // tentative row (the period that ended last, not pushed yet) at end().
    std::optional<std::uint64_t> find(unsigned axis, std::int32_t value, std::uint64_t from,
                                      const std::optional<std::array<std::int32_t, kAxes>> &tentative) const {
        for (std::uint64_t i = std::max(from, first_); i < end(); ++i) {
            if (rows_[i - first_][axis] == value)
                return i;
        }
        if (tentative && (*tentative)[axis] == value && from <= end())
            return end();
        return std::nullopt;
    }
    // Whether the four values equal a row of the state at `since` (end() when
    // the call began: the row before it, or the tentative row of then, which
    // is row since) or of any later period, or the tentative row of now.
    bool recent(const std::array<std::int32_t, kAxes> &values, std::uint64_t since,
                const std::optional<std::array<std::int32_t, kAxes>> &tentative) const {
        if (tentative && *tentative == values)
            return true;
        for (std::uint64_t i = std::max(since ? since - 1 : 0, first_); i < end(); ++i) {
            if (rows_[i - first_] == values)
                return true;
        }
        return false;
    }

  private:
    std::uint64_t first_ = 0;
    std::deque<std::array<std::int32_t, kAxes>> rows_;
};

struct Soak {
    Soak(sim::System &system, SoakResult &r, const SoakOptions &options, sim::Nanoseconds until)
        : sys(system), result(r), end(until), start(system.board.clock().now()), progress(options.progress),
          jitter_on(options.jitter), rng(options.seed) {}
    sim::System &sys;
    SoakResult &result;
    sim::Nanoseconds end, start;
    std::ostream *progress;
    bool jitter_on;
    std::mt19937_64 rng;
    History history;

    // The previous edge's view, for the check of the next.
    std::optional<motprobe_state> prev;
    std::uint64_t prev_acks = 0;
    std::array<std::int32_t, kAxes> prev_sums{};

    // Per axis: the open descriptor (-1 while closed), the count of disturbing
    // actions, and where in the history its last sample was found.
    std::array<long, kAxes> fd{-1, -1, -1, -1};
    std::array<std::uint64_t, kAxes> disturbed{};
    std::array<std::uint64_t, kAxes> cursor{};
    std::array<bool, kAxes> cursor_valid{};
    std::array<bool, kAxes> hold{};

    void fail(const std::string &what) {
        if (result.broken.size() < 50)
            result.broken.push_back("at " + std::to_string(double(sys.board.clock().now()) / 1e9) +
                                    " s: " + what);
    }

    std::array<std::int32_t, kAxes> latched_sums() {
        std::array<std::int32_t, kAxes> sums{};
        for (unsigned k = 0; k < kAxes; ++k) {
            for (unsigned i = 0; i < sim::kSamplesPerPeriod; ++i)
                sums[k] += sys.board.motor_block().bemf_sample(k, i);
        }
        return sums;
    }

    static std::array<std::int32_t, kAxes> positions(const motprobe_state &s) {
        std::array<std::int32_t, kAxes> row{};
        for (unsigned k = 0; k < kAxes; ++k)
            row[k] = s.axis[k].position;
        return row;
    }

    // The period that ended last, when its row is not in the history yet.
    std::optional<std::array<std::int32_t, kAxes>> tentative() {
        std::optional<motprobe_state> s = snapshot(sys.kernel);
        if (!s || sys.board.fpga_irq().acknowledgements(0) == prev_acks)
            return std::nullopt;
        return positions(*s);
    }

    void on_edge() {
        std::optional<motprobe_state> s = snapshot(sys.kernel);
        if (!s)
            return;
        if (sys.kernel.in_irq()) {
            fail("a timer edge came while the servo handler still ran");
            prev.reset();
            return;
        }
        ++result.edges_checked;
        std::uint64_t acks = sys.board.fpga_irq().acknowledgements(0);
        if (prev) {
            if (acks - prev_acks != 1) {
                result.missed_periods += acks - prev_acks == 0 ? 1 : 0;
                fail(std::to_string(acks - prev_acks) + " servo periods ran between two timer edges");
            } else {
                for (unsigned k = 0; k < kAxes; ++k) {
                    std::int64_t moved = accumulator(s->axis[k]) - accumulator(prev->axis[k]);
                    if (moved != prev_sums[k])
                        fail("axis " + std::to_string(k) + ": the accumulator moved by " +
                             std::to_string(moved) + " in a period whose back-EMF summed to " +
                             std::to_string(prev_sums[k]));
                }
            }
            std::uint32_t bound = std::max(prev->read_queue_size, s->read_queue_size);
            for (const std::string &b : motor_invariants(*s, bound))
                fail(b);
        }
        history.push(positions(*s));
        jitter();
        if (progress && result.edges_checked % 600000 == 0)
            *progress << "soak: " << (sys.board.clock().now() - start) / (60 * sim::kSecond)
                      << " min of board time, " << result.samples_checked << " samples checked, "
                      << result.broken.size() << " faults" << std::endl;
        prev = s;
        prev_acks = acks;
        prev_sums = latched_sums();
    }

    // Now and then the next edge comes early, at a random interrupt point of
    // whatever runs then: natural edges fall only where the clock moves (bus
    // accesses, system calls), never inside a FIFO step or between two
    // commands' stores, and this brings them there. Not inside the handler
    // (that would tear the latched samples, a period overrun on the board) and
    // not onto a pending edge.
    void jitter() {
        if (!jitter_on || std::uniform_int_distribution<int>(0, 3)(rng) != 0)
            return;
        sys.kernel.inject_at_point(std::uniform_int_distribution<std::uint64_t>(1, 400)(rng),
                                   [this] { early_edge(); });
    }
    void early_edge() {
        if (sys.kernel.in_irq()) {
            sys.kernel.inject_at_point(1, [this] { early_edge(); });
            return;
        }
        if (sys.board.fpga_irq().status() & 1)
            return;
        if (std::optional<sim::Nanoseconds> edge = sys.board.motor_block().next_edge()) {
            ++result.early_edges;
            sys.board.clock().advance_to(*edge);
        }
    }

    // Samples of axis k, just read: each the position of a later servo period
    // than the one before, and no earlier than the open.
    void check_samples(unsigned k, const std::vector<std::int32_t> &samples) {
        std::optional<std::array<std::int32_t, kAxes>> t = tentative();
        for (std::int32_t v : samples) {
            if (std::abs(v) > kRunaway)
                fail("axis " + std::to_string(k) + " ran away to " + std::to_string(v));
            std::uint64_t from = cursor_valid[k] ? cursor[k] + 1 : cursor[k];
            std::optional<std::uint64_t> at = history.find(k, v, from, t);
            if (!at) {
                fail("axis " + std::to_string(k) + ": sample " + std::to_string(v) +
                     " is no servo period's position after the previous sample's");
                return;
            }
            if (cursor_valid[k])
                result.samples_dropped += *at - cursor[k] - 1;
            cursor[k] = *at;
            cursor_valid[k] = true;
            ++result.samples_checked;
        }
    }

    // since: history.end() before the call, which may have given up the CPU
    // on its way back (the values are then of its start, periods ago).
    void check_vector(const std::array<std::int32_t, kAxes> &values, std::uint64_t since) {
        ++result.vector_reads;
        if (!history.recent(values, since, tentative()))
            fail("the position vector " + std::to_string(values[0]) + " " + std::to_string(values[1]) + " " +
                 std::to_string(values[2]) + " " + std::to_string(values[3]) + " is not one servo period's");
    }

    void check_blocks(const char *when) {
        std::optional<motprobe_state> s = snapshot(sys.kernel);
        if (!s)
            return;
        std::size_t open = 0;
        for (unsigned k = 0; k < kAxes; ++k)
            open += s->axis[k].open;
        std::size_t expect = kBaseBlocks + kBlocksPerOpenAxis * open;
        if (sys.kernel.kmalloc_blocks() != expect) {
            ++result.leaks;
            fail(std::string(when) + ": " + std::to_string(sys.kernel.kmalloc_blocks()) +
                 " kernel blocks with " + std::to_string(open) + " axes open, not " + std::to_string(expect));
        }
    }
};

// Commands and streams through the control library's system calls.
struct Calls {
    host::ProcessCalls &calls;
    Soak &soak;
    unsigned axis;

    bool command(long fd, unsigned number, std::array<std::uint32_t, 4> words = {}, void *result = nullptr,
                 std::size_t bytes = 0) {
        mivo_motor_args args{{words[0], words[1], words[2], words[3], 0}};
        long r = calls.ioctl(int(fd), number, args, result, bytes);
        if (r != 0)
            soak.fail("axis " + std::to_string(axis) + ": command " + std::to_string(number) + " gave " +
                      std::to_string(r));
        return r == 0;
    }
    std::int32_t get32(long fd, unsigned number) {
        std::int32_t value = 0;
        command(fd, number, {}, &value, sizeof value);
        return value;
    }
    bool write(long fd, const std::vector<std::int32_t> &values) {
        long r = calls.write(int(fd), values.data(), 4 * values.size());
        if (r != long(4 * values.size()))
            soak.fail("axis " + std::to_string(axis) + ": write gave " + std::to_string(r));
        return r == long(4 * values.size());
    }
    std::optional<std::vector<std::int32_t>> read(long fd, std::size_t count) {
        std::vector<std::int32_t> values(count);
        long r = calls.read(int(fd), values.data(), 4 * count);
        if (r != long(4 * count)) {
            soak.fail("axis " + std::to_string(axis) + ": read gave " + std::to_string(r));
            return std::nullopt;
        }
        return values;
    }
};

std::uint32_t random_threshold(std::mt19937_64 &rng) {
    return 4 * std::uniform_int_distribution<std::uint32_t>(1, 64)(rng);
}

// One axis's control process: moves, session after session, and reopens.
void axis_worker(Soak &soak, sim::Process &p, unsigned k, std::uint64_t seed, bool &companion_done) {
    host::ProcessCalls calls(p);
    Calls c{calls, soak, k};
    std::mt19937_64 rng(seed);
    sim::Clock &clock = soak.sys.board.clock();
    bool first = true;
    while (clock.now() < soak.end && soak.result.broken.empty()) {
        // The samples may start with any period after the open began.
        std::uint64_t opened_at = soak.history.end();
        long fd = calls.open(sim::motor_node(k));
        if (fd < 0) {
            soak.fail("open of axis " + std::to_string(k) + " gave " + std::to_string(fd));
            break;
        }
        soak.result.reopens += !first;
        first = false;
        soak.fd[k] = fd;
        soak.cursor[k] = opened_at;
        soak.cursor_valid[k] = false;
        soak.hold[k] = false;
        soak.check_blocks("after an open");
        c.command(fd, MIVO_MOTOR_SET_PIDV_GAINS,
                  {std::uint32_t(kGains[0]), std::uint32_t(kGains[1]), std::uint32_t(kGains[2]), 0});
        c.command(fd, MIVO_MOTOR_SET_MAX_INTEGRAL, {0});
        // The back-EMF wait (all axes): the drive current must die out first.
        c.command(fd, MIVO_MOTOR_SET_BEMF_TIMING, {100});
        unsigned sessions = std::uniform_int_distribution<unsigned>(1, 6)(rng);
        for (unsigned s = 0; s < sessions && clock.now() < soak.end && soak.result.broken.empty(); ++s) {
            std::int32_t from = c.get32(fd, MIVO_MOTOR_GET_POSITION);
            std::int32_t to = std::uniform_int_distribution<std::int32_t>(-3000, 3000)(rng);
            double velocity = std::uniform_real_distribution<double>(500, 5000)(rng);
            double distance = double(to) - double(from);
            std::vector<std::int32_t> setpoints;
            const TrapezoidProfile profile(distance, velocity, 20000);
            for (double t = 0.001;; t += 0.001) {
                double x = profile.position(t);
                setpoints.push_back(std::int32_t(std::lround(double(from) + x)));
                if (x == distance || setpoints.size() > 20000)
                    break;
            }
            std::uint64_t epoch = soak.disturbed[k];
            ++soak.result.moves;
            for (std::size_t at = 0; at < setpoints.size() && soak.result.broken.empty(); at += kBatch) {
                std::vector<std::int32_t> batch(setpoints.begin() + long(at),
                                                setpoints.begin() +
                                                    long(std::min(at + kBatch, setpoints.size())));
                if (!c.write(fd, batch))
                    break;
                soak.result.setpoints_written += batch.size();
                if (std::optional<std::vector<std::int32_t>> samples = c.read(fd, batch.size()))
                    soak.check_samples(k, *samples);
            }
            // After an undisturbed move, the loop settles before it goes idle.
            std::optional<std::vector<std::int32_t>> tail = c.read(fd, kSettlePeriods);
            if (!tail)
                break;
            soak.check_samples(k, *tail);
            if (soak.disturbed[k] == epoch && !soak.hold[k]) {
                double error = std::abs(double(tail->back()) - double(setpoints.back()));
                soak.result.worst_settle_error = std::max(soak.result.worst_settle_error, error);
                ++soak.result.settled_moves;
                if (error > kSettleBand)
                    soak.fail("axis " + std::to_string(k) + " ended " + std::to_string(error) +
                              " counts from its last set-point " + std::to_string(setpoints.back()));
            }
        }
        soak.fd[k] = -1;
        if (calls.close(int(fd)) != 0)
            soak.fail("close of axis " + std::to_string(k));
        soak.check_blocks("after a close");
        p.sleep_for(std::uniform_int_distribution<sim::Nanoseconds>(0, 50)(rng) * sim::kMillisecond);
    }
    while (!companion_done)
        p.sleep_for(10 * sim::kMillisecond);
}

// The axis process's second thread: disturbs the stream now and then.
void companion(Soak &soak, sim::Process &t, unsigned k, std::uint64_t seed) {
    host::ProcessCalls calls(t);
    Calls c{calls, soak, k};
    std::mt19937_64 rng(seed);
    sim::Clock &clock = soak.sys.board.clock();
    while (clock.now() < soak.end && soak.result.broken.empty()) {
        t.sleep_for(std::uniform_int_distribution<sim::Nanoseconds>(200, 2000)(rng) * sim::kMillisecond);
        long fd = soak.fd[k];
        if (fd < 0)
            continue;
        switch (std::uniform_int_distribution<int>(0, 6)(rng)) {
        case 0:
            c.command(fd, MIVO_MOTOR_FLUSH_WRITE_QUEUE);
            ++soak.result.flushes, ++soak.disturbed[k];
            break;
        case 1:
            c.command(fd, MIVO_MOTOR_STOP);
            ++soak.result.stops, ++soak.disturbed[k];
            break;
        case 2:
            soak.hold[k] = !soak.hold[k];
            c.command(fd, MIVO_MOTOR_SET_HOLD, {soak.hold[k] ? 1u : 0u});
            ++soak.result.holds, ++soak.disturbed[k];
            break;
        case 3:
            c.command(fd, MIVO_MOTOR_SET_WRITE_QUEUE_SIZE, {random_threshold(rng)});
            ++soak.result.threshold_changes;
            break;
        case 4:
            c.command(fd, MIVO_MOTOR_SET_READ_QUEUE_SIZE, {random_threshold(rng)});
            ++soak.result.threshold_changes;
            break;
        default: {
            std::array<std::int32_t, kAxes> values{};
            std::uint64_t since = soak.history.end();
            if (c.command(fd, MIVO_MOTOR_GET_POSITION_VECTOR, {}, values.data(), sizeof values))
                soak.check_vector(values, since);
            break;
        }
        }
    }
}

} // namespace

std::string SoakResult::figures() const {
    std::ostringstream out;
    char hours[32];
    std::snprintf(hours, sizeof hours, "%.3f", board_hours);
    out << hours << " virtual hours soaked (" << periods << " servo periods, " << edges_checked
        << " checked at their edge, " << early_edges << " brought forward, " << missed_periods << " missed), "
        << moves << " moves (" << settled_moves << " undisturbed, worst settling error " << worst_settle_error
        << " counts), " << setpoints_written << " set-points written, " << samples_checked
        << " samples checked in order (" << samples_dropped << " dropped by the queue bound), " << reopens
        << " reopens, " << flushes << " flushes, " << stops << " stops, " << holds << " hold changes, "
        << threshold_changes << " threshold changes, " << vector_reads << " vector reads, leaks " << leaks;
    return out.str();
}

SoakResult run_soak(const SoakOptions &options) {
    SoakResult result;
    bringup::HostBoardOptions host_options;
    for (unsigned k = 0; k < kAxes; ++k) {
        sim::DcMotorParams &params = host_options.motors[k];
        params.bemf_noise_lsb = params.current_noise_lsb = 1.0;
        params.seed = options.seed * kAxes + k;
    }
    bringup::HostBoard host(host_options);
    sim::System &sys = host.system();

    if (host.configure(MIVO_SAMPLE_BIT) != 0) {
        result.broken.push_back(std::string("config did not configure the FPGA from ") + MIVO_SAMPLE_BIT);
        return result;
    }
    if (host.load_modules(probe_module_path()) != 0) {
        result.broken.push_back("the modules did not load");
        return result;
    }

    const sim::Nanoseconds start = sys.board.clock().now();
    const sim::Nanoseconds length = sim::Nanoseconds(options.hours * 3600.0 * double(sim::kSecond));
    Soak soak(sys, result, options, start + length);
    const std::uint64_t first_edge = sys.board.motor_block().edges();
    EdgeWatch watch(sys, [&soak](std::uint64_t) { soak.on_edge(); });

    std::array<bool, kAxes> companion_done{};
    for (unsigned k = 0; k < kAxes; ++k) {
        sim::Pid pid = sys.kernel.spawn("axis" + std::to_string(k), [&, k](sim::Process &p) {
            axis_worker(soak, p, k, options.seed * 64 + k, companion_done[k]);
        });
        sys.kernel.spawn_thread(pid, "axis" + std::to_string(k) + "-companion", [&, k](sim::Process &t) {
            companion(soak, t, k, options.seed * 64 + 32 + k);
            companion_done[k] = true;
        });
    }
    if (!sys.kernel.run(start + length + 600 * sim::kSecond))
        result.broken.push_back("the control processes did not finish");
    result.periods = sys.board.motor_block().edges() - first_edge;
    result.board_hours = double(sys.board.clock().now() - start) / (3600.0 * double(sim::kSecond));

    if (host.unload_modules() != 0)
        result.broken.push_back("the modules did not unload");
    Footprint left = footprint(sys.kernel);
    if (!(left == Footprint{})) {
        ++result.leaks;
        std::ostringstream text;
        text << "left behind: " << left;
        result.broken.push_back(text.str());
    }
    return result;
}

} // namespace mivo::rel
