#include "syscall_engine.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

// Feedback for libFuzzer from what the modules did, beside code coverage: the
// modules are loaded and unloaded for every input, so their own code is built
// without coverage (libFuzzer cannot follow a shared object that goes away);
// the kinds of results and kernel log lines stand in for it.
__attribute__((section("__libfuzzer_extra_counters"))) std::uint8_t mivo_fuzz_features[8192];

namespace mivo::fuzz {

namespace {

using namespace mivo::test; // the errno values
constexpr std::uint32_t kTaskSize = 0xbf000000u;
constexpr std::uint8_t kPeriodSettings[4] = {99, 9, 255, 49};
constexpr sim::Nanoseconds kIdle = 3600 * sim::kSecond; // an idle process sleeps until woken
constexpr int kWake = 23; // SIGURG: wakes an idle process for its next operation
constexpr sim::Nanoseconds kOpBudget = 5 * sim::kMillisecond; // before the engine goes on
constexpr sim::Nanoseconds kInputBudget = sim::kSecond;       // of board time per input
constexpr sim::Nanoseconds kDrainBudget = 10 * sim::kSecond;  // for blocked calls to return at the end
constexpr unsigned kPageEndBytes = 6;                         // mapped bytes before the hole
constexpr int kPOLL_IN = 0x20001;                             // SIGIO's code from kill_fasync
constexpr std::size_t kLogKept = 1024;                        // observations kept for the getters' windows
// An owed SIGIO must have come by the time the engine hands its process the
// next operation, or this much later.
constexpr sim::Nanoseconds kSigioLatency = 200 * sim::kMicrosecond;
constexpr const char kStuckNotice[] = "<5>mivo_interrupt: source ";
constexpr const char kStuckTail[] = " stuck, disabled until released";

} // namespace

void feature(std::uint32_t a, std::uint32_t b) {
    std::uint32_t h = (a * 0x9E3779B1u) ^ (b + 0x7F4A7C15u + (a << 6) + (a >> 2));
    std::uint8_t &c = mivo_fuzz_features[h % sizeof mivo_fuzz_features];
    if (c != 0xFF)
        ++c;
}

void breach(const std::string &what) {
    std::fprintf(stderr, "syscall fuzzer: %s\n", what.c_str());
    std::abort();
}

bool tracing() {
    static const bool trace = std::getenv("MIVO_FUZZ_TRACE") != nullptr;
    return trace;
}

std::vector<long> refused_if(Held held, long refusal, std::vector<long> otherwise) {
    if (held == Held::Yes)
        return {refusal};
    if (held == Held::Maybe)
        otherwise.push_back(refusal);
    return otherwise;
}

Engine::Engine(std::uint8_t setup) : restart_(setup & 1), period_(kPeriodSettings[(setup >> 1) & 3]) {
    sys_.board.motor_block().set_sample_source(std::make_unique<rel::StepSource>());
    sys_.board.motor_block().set_pwm_recording(false);
    sys_.kernel.set_log_listener([this](const std::string &line) {
        unsigned source = 0;
        if (line.rfind(kStuckNotice, 0) == 0 && line.find(kStuckTail) != std::string::npos &&
            std::sscanf(line.c_str() + sizeof kStuckNotice - 1, "%u", &source) == 1 && source < 16)
            ++stuck_notices_[source];
        std::uint32_t h = 2166136261u;
        for (char c : line) {
            if (c < '0' || c > '9')
                h = (h ^ std::uint8_t(c)) * 16777619u;
        }
        feature(1000, h);
    });
    // The period as command 0 sets it, before anything is loaded.
    sys_.board.bus().write(sim::kMotorBlockBase + sim::MotorBlock::kTiming, sim::Width::Half,
                           sim::MotorBlock::kTimingKey | period_);
    int interrupt = sys_.load_interrupt_module();
    int motor = interrupt == 0 ? sys_.kernel.insmod(rel::probe_module_path()) : 0;
    if (interrupt != 0 || motor != 0) {
        std::string log;
        for (const std::string &line : sys_.kernel.dmesg())
            log += "\n  " + line;
        breach("the modules did not load (" + std::to_string(interrupt) + ", " + std::to_string(motor) +
               "); the kernel's log:" + log);
    }
    motor_module_loaded();
    watch_ = std::make_unique<rel::EdgeWatch>(sys_, [this](std::uint64_t) { on_edge(); });
    procs_[2].slots = &procs_[0].own;
    for (Proc &p : procs_)
        start(p);
    if (!kernel().run_until([this] { return procs_[0].ready && procs_[1].ready && procs_[2].ready; }))
        breach("the processes did not start");
}

Engine::~Engine() {
    sys_.kernel.set_log_listener(nullptr);
}

void Engine::run(Input &in) {
    const sim::Nanoseconds end = sys_.board.clock().now() + kInputBudget;
    const std::vector<Operation> &table = operations();
    std::uint8_t code;
    while (sys_.board.clock().now() < end && in.byte(code)) {
        if (!operation(table[code % table.size()], in))
            break;
        after_operation();
    }
    finish();
}

bool Engine::motor_loaded() const {
    return sys_.kernel.module_loaded(rel::kProbeModule);
}

bool Engine::interrupt_loaded() const {
    return sys_.kernel.module_loaded("mivointerrupt");
}

// Decodes the operation's fields, finds who makes it and has it made; false
// when the input ends inside its fields.
bool Engine::operation(const Operation &op, Input &in) {
    Context ctx(*this);
    for (std::size_t i = 0; i < op.fields.size(); ++i) {
        if (!in.word(ctx.fields[i], op.fields[i]))
            return false;
    }
    switch (op.target) {
    case Target::Harness:
        op.act(ctx);
        return true;
    case Target::FreeSlot:
        ctx.proc = &proc(ctx.fields[0]);
        for (Slot &s : *ctx.proc->slots) {
            if (s.fd < 0 && !ctx.slot)
                ctx.slot = &s;
        }
        if (!ctx.slot || ctx.proc->busy)
            return true;
        break;
    case Target::OpenSlot:
        ctx.proc = &proc(ctx.fields[0]);
        ctx.slot = &(*ctx.proc->slots)[ctx.fields[1] % kSlots];
        if (ctx.slot->fd < 0 || ctx.proc->busy)
            return true;
        break;
    }
    hand_over(op, ctx);
    return true;
}

void Engine::hand_over(const Operation &op, Context &ctx) {
    ctx.file = *ctx.slot;
    ctx.table = ctx.proc->slots;
    if (op.prepare)
        op.prepare(ctx);
    dispatch(*ctx.proc, [this, &op, ctx](sim::Process &process) mutable {
        ctx.process = &process;
        Proc &proc = *ctx.proc;
        Prediction prediction = op.predict(ctx);
        Outcome out;
        proc.memory_changed = false;
        const unsigned signals = proc.signals;
        out.first = observe();
        out.result = op.call(ctx);
        out.last = observe();
        out.signalled = proc.signals != signals;
        out.memory_changed = proc.memory_changed;
        std::vector<long> allowed = std::move(prediction.results);
        // A signal handled during a sleeping call is the only thing that ends
        // it early; restarted, it begins again and may find another file.
        if (prediction.interruptible && (out.signalled || out.memory_changed)) {
            if (!restart_ && out.signalled)
                allowed.push_back(kEINTR);
            for (std::uint32_t moved = 4; moved < prediction.whole; moved += 4)
                allowed.push_back(long(moved));
            if (out.memory_changed)
                allowed.push_back(kEFAULT); // the buffer went away while the call slept
            if (restart_ && out.signalled && prediction.restarted) {
                std::vector<long> more = prediction.restarted();
                allowed.insert(allowed.end(), more.begin(), more.end());
            }
        }
        expect(out.result, allowed, prediction.what);
        if (op.effect)
            op.effect(ctx, out);
    });
}

void Engine::start(Proc &proc) {
    auto body = [this, &proc](sim::Process &p) {
        auto handler = [this, &proc, &p](int s) {
            feature(2000, unsigned(s));
            ++proc.signals;
            if (s != rel::kSIGIO)
                return;
            // The raises owed (or maybe owed) whose interrupt has been handled
            // by now: this SIGIO stands for them (signals are not queued), and
            // for no later one.
            auto settle = [this](std::vector<std::pair<unsigned, std::uint64_t>> &raises) {
                return std::erase_if(raises, [this](const std::pair<unsigned, std::uint64_t> &o) {
                           return sys_.board.fpga_irq().acknowledgements(o.first) > o.second;
                       }) != 0;
            };
            bool owed = settle(proc.sigio_owed);
            bool maybe = settle(proc.sigio_maybe);
            // A SIGIO of the harness's own may have merged with one owed:
            // either may come second, or neither.
            if (p.signal_code() != kPOLL_IN) {
                proc.sigio_merged |= owed;
                return;
            }
            // From the interrupt module: only to the owner of an armed file
            // whose source was raised.
            if (!owed && !maybe && !proc.sigio_merged)
                breach("process " + std::to_string(proc.pid) +
                       " got a SIGIO (POLL_IN) that no armed interrupt file owed it");
            proc.sigio_merged = false;
        };
        for (int signal : {rel::kSIGUSR1, rel::kSIGIO})
            p.sigaction(signal, {sim::SignalAction::Kind::Handler, handler, restart_});
        p.sigaction(kWake,
                    {sim::SignalAction::Kind::Handler, [&proc](int) { proc.wake_pending = false; }, false});
        proc.valid = p.memory().allocate(2 * sim::UserMemory::kPageSize);
        proc.read_only = p.memory().allocate(sim::UserMemory::kPageSize, sim::UserMemory::Read);
        proc.page_end =
            p.memory().allocate(sim::UserMemory::kPageSize) + sim::UserMemory::kPageSize - kPageEndBytes;
        proc.ready = true;
        while (!proc.quit) {
            if (proc.pending && proc.wake_pending) {
                // Handed its work while not yet asleep: the wake-up signal is
                // taken here, so that it cannot end the operation's call.
                p.sleep_for(0);
            } else if (proc.pending) {
                auto op = std::move(proc.pending);
                proc.pending = nullptr;
                op(p);
                proc.busy = false;
                proc.in_flight.clear();
            } else {
                // Until the engine wakes it with work (a context switch costs
                // much under AddressSanitizer: no polling).
                p.sleep_for(kIdle);
            }
        }
    };
    if (&proc == &procs_[2])
        proc.pid = kernel().spawn_thread(procs_[0].pid, "fuzz-thread", body);
    else
        proc.pid = kernel().spawn("fuzz", body);
}

std::uint32_t Engine::address(const Proc &p, std::uint8_t where) const {
    switch (Where(where % kWheres)) {
    case kValid:
        return p.valid;
    case kNull:
        return 0;
    case kUnmapped:
        return 0x1000;
    case kKernel:
        return 0xC0000000u;
    case kReadOnly:
        return p.read_only;
    case kPageEnd:
        return p.page_end;
    case kTop:
        return 0xFFFFFFFCu;
    case kOdd:
        return p.valid + 1;
    case kWheres:
        break;
    }
    return 0;
}

bool Engine::access_ok(std::uint32_t at, std::uint64_t n) {
    return std::uint64_t(at) + n <= kTaskSize;
}

bool Engine::reachable(sim::Process &p, std::uint32_t at, std::uint64_t n, unsigned need) {
    if (!access_ok(at, n))
        return false;
    for (std::uint64_t i = 0; i < n; ++i) {
        if (!p.memory().mapped(std::uint64_t(at) + i, need))
            return false;
    }
    return true;
}

template <typename Pred> Held Engine::any_file(Pred pred) const {
    Held held = Held::No;
    for (const Proc &p : procs_) {
        for (const Slot &s : p.own) {
            if (s.fd >= 0 && pred(s))
                return Held::Yes;
        }
        for (const Slot &s : p.in_flight) {
            if (p.busy && pred(s))
                held = Held::Maybe;
        }
    }
    return held;
}

Held Engine::motor_minor_open(unsigned minor) const {
    return any_file([minor](const Slot &s) { return s.motor && s.minor == minor; });
}

Held Engine::interrupt_minor_open(unsigned minor) const {
    return any_file([minor](const Slot &s) { return !s.motor && s.minor == minor; });
}

Held Engine::files_open(bool motor) const {
    return any_file([motor](const Slot &s) { return s.motor == motor; });
}

bool Engine::kmalloc_may_fail() const {
    return kmalloc_target_ != 0 && sys_.kernel.kmalloc_calls() < kmalloc_target_;
}

void Engine::fail_kmalloc_at(std::uint32_t n) {
    kernel().fail_at(sim::KernelFault::Kmalloc, n);
    kmalloc_target_ = sys_.kernel.kmalloc_calls() + n;
}

void Engine::expect(long got, const std::vector<long> &allowed, const std::string &call) {
    if (tracing())
        std::fprintf(stderr, "  %s: %ld\n", call.c_str(), got);
    for (long a : allowed) {
        if (got == a || (a == kAnyFd && got >= 0))
            return;
    }
    std::ostringstream text;
    text << call << " gave " << got << ", expected";
    for (long a : allowed) {
        if (a == kAnyFd)
            text << " a descriptor";
        else
            text << " " << a;
    }
    breach(text.str());
}

void Engine::opened(Slot &slot) {
    for (Proc &p : procs_) {
        if (restart_ && p.busy && !p.in_flight.empty() && p.in_flight.front().fd == slot.fd &&
            &slot >= p.slots->data() && &slot < p.slots->data() + kSlots)
            p.in_flight.push_back(slot);
    }
}

// Hands op to the process and lets the board run until it returns, or for the
// operation budget (a blocking call then goes on meanwhile).
void Engine::dispatch(Proc &p, std::function<void(sim::Process &)> op) {
    if (tracing())
        std::fprintf(stderr, "%.6f s: process %d\n", double(sys_.board.clock().now()) / 1e9, p.pid);
    check_owed(p);
    p.busy = true;
    p.pending = std::move(op);
    // Delivered as the idle sleep ends, before the operation begins.
    p.wake_pending = true;
    kernel().send_signal(p.pid, kWake);
    kernel().run_until([&p] { return !p.busy; }, sys_.board.clock().now() + kOpBudget);
}

// The blocks the kernel must hold for what is loaded and open.
void Engine::check_blocks() {
    if (kmalloc_may_fail())
        return;
    std::size_t expect = (interrupt_loaded() ? 1 : 0) + (motor_loaded() ? 2 : 0);
    if (std::optional<motprobe_state> s = rel::snapshot(sys_.kernel)) {
        for (unsigned k = 0; k < 4; ++k)
            expect += 4 * s->axis[k].open;
    }
    if (sys_.kernel.kmalloc_blocks() != expect)
        breach(std::to_string(sys_.kernel.kmalloc_blocks()) + " kernel blocks, " + std::to_string(expect) +
               " expected for what is loaded and open");
}

void Engine::check_probe(std::optional<std::uint32_t> read_bound) {
    if (std::optional<motprobe_state> s = rel::snapshot(sys_.kernel)) {
        std::vector<std::string> broken = rel::motor_invariants(*s, read_bound);
        if (!broken.empty())
            breach(rel::join(broken));
    }
}

void Engine::after_operation() {
    check_probe(std::nullopt);
    check_blocks();
    check_interrupts();
}

void Engine::on_edge() {
    for (std::size_t i = 0; i < wakeup_signals_.size(); ++i) {
        sim::Pid pid = wakeup_signals_[i].first;
        int signal = wakeup_signals_[i].second;
        kernel().inject_at_point(wakeup_points_[i],
                                 [this, pid, signal] { kernel().send_signal(pid, signal); });
    }
    wakeup_signals_.clear();
    wakeup_points_.clear();
    // Source 0 held by a file with SIGIO on: every edge raises it.
    if (!motor_loaded() && interrupt_loaded())
        raise_owed(0);
    if (sys_.kernel.in_irq())
        return;
    check_periods(sys_.board.motor_block().edges());
    std::optional<motprobe_state> s = rel::snapshot(sys_.kernel);
    std::uint32_t threshold = s ? s->read_queue_size : 0;
    if (tracing() && s)
        std::fprintf(stderr,
                     "edge at %.6f s: read threshold %u (before %u), acks %llu, read queues %u %u %u %u\n",
                     double(sys_.board.clock().now()) / 1e9, threshold, last_read_threshold_,
                     (unsigned long long)sys_.board.fpga_irq().acknowledgements(0),
                     rel::queue_length(s->axis[0].read_queue), rel::queue_length(s->axis[1].read_queue),
                     rel::queue_length(s->axis[2].read_queue), rel::queue_length(s->axis[3].read_queue));
    check_probe(std::max(threshold, last_read_threshold_));
    last_read_threshold_ = threshold;
}

void Engine::finish() {
    // Every call returns once nothing new comes.
    kernel().run_until(
        [this] {
            for (const Proc &p : procs_) {
                if (p.busy)
                    return false;
            }
            return true;
        },
        sys_.board.clock().now() + kDrainBudget);
    for (Proc &p : procs_) {
        if (p.busy)
            breach("a call never returned");
        check_owed(p);
    }
    for (Proc &p : procs_) {
        p.quit = true;
        kernel().send_signal(p.pid, kWake);
    }
    if (!kernel().run(sys_.board.clock().now() + sim::kSecond))
        breach("the processes did not end");
    kernel().fail_at(sim::KernelFault::Kmalloc, 0);
    if (motor_loaded() && kernel().rmmod(rel::kProbeModule) != 0)
        breach("the motor module did not unload at the end");
    if (interrupt_loaded() && kernel().rmmod("mivointerrupt") != 0)
        breach("the interrupt module did not unload at the end");
    rel::Footprint left = rel::footprint(sys_.kernel);
    if (!(left == rel::Footprint{})) {
        std::ostringstream text;
        text << "left behind: " << left;
        breach(text.str());
    }
}

} // namespace mivo::fuzz

namespace mivo::fuzz {

// --- the model ---------------------------------------------------------------------------

std::uint64_t Engine::periods() {
    return sys_.board.fpga_irq().acknowledgements(0);
}

std::uint64_t Engine::observe() {
    Observation o;
    o.seq = ++seq_;
    o.periods = periods();
    const sim::MotorBlock &block = sys_.board.motor_block();
    o.status = block.status();
    for (unsigned k = 0; k < 4; ++k)
        o.drive[k] = sim::PwmWord{block.pwm_word(k)}.drive();
    if (std::optional<motprobe_state> s = rel::snapshot(sys_.kernel); s && s->records) {
        o.records = true;
        std::int32_t period = s->period_usec;
        o.frequency = period <= 0 ? -1 : (1000000 + (period >> 1)) / period; // nearest hertz
        for (unsigned k = 0; k < 4; ++k) {
            const motprobe_axis &a = s->axis[k];
            o.position[k] = a.position;
            o.accum[k] = rel::accumulator(a);
            o.velocity[k] = a.velocity;
            o.bemf[k] = a.bemf;
            o.mcurrent[k] = a.mcurrent;
            o.pwm[k] = a.pwm;
            o.done[k] = a.running ? 0 : 1;
            // One entry per period (and per change a command made).
            std::vector<std::int64_t> &history = positions_[k];
            // Periods that ran between two observations went unseen.
            std::uint64_t unseen =
                o.periods > history_periods_[k] + 1 ? o.periods - history_periods_[k] - 1 : 0;
            history.insert(history.end(), std::min<std::uint64_t>(unseen, 64), kAnyPosition);
            if (history.empty() || history_periods_[k] != o.periods || history.back() != a.position) {
                history.push_back(a.position);
                history_periods_[k] = o.periods;
            }
        }
    }
    if (log_.size() >= kLogKept)
        log_.erase(log_.begin(), log_.begin() + kLogKept / 2);
    log_.push_back(o);
    return o.seq;
}

std::vector<const Observation *> Engine::observations(std::uint64_t first, std::uint64_t last) const {
    std::vector<const Observation *> out;
    for (const Observation &o : log_) {
        if (o.seq >= first && o.seq <= last)
            out.push_back(&o);
    }
    if (out.empty() || out.front()->seq != first)
        return {}; // no longer all kept: nothing to compare with
    return out;
}

void Engine::unsettle(unsigned axis) {
    settled_after_[axis] = sys_.board.motor_block().edges() + 1;
}

void Engine::motor_module_loaded() {
    for (unsigned k = 0; k < 4; ++k) {
        offset_[k] = 0;
        calibrate_[k] = 2048;
        unsettle(k);
    }
}

// At a timer edge outside the handler, with exactly one servo period since the
// last: each axis moved as the period's arithmetic says, from the back-EMF sum
// latched at the edge before (commands 8 and 14 give offset and calibration),
// and its current is that of the drive before the period.
void Engine::check_periods(std::uint64_t edge) {
    observe();
    const Observation now = log_.back();
    if (last_edge_ && now.records && last_edge_->records && now.periods == last_edge_->periods + 1 &&
        last_edge_number_ + 1 == edge) {
        for (unsigned k = 0; k < 4; ++k) {
            if (changing_[k] || last_edge_number_ < settled_after_[k])
                continue;
            std::int32_t delta = rel::position_delta(last_sums_[k], offset_[k], calibrate_[k]);
            std::int32_t pwm = last_edge_->pwm[k];
            std::int32_t current = pwm == 0 ? 0 : pwm > 0 ? std::int32_t(k + 1) : -std::int32_t(k + 1);
            std::int64_t accum =
                std::int64_t(std::uint64_t(last_edge_->accum[k]) + std::uint64_t(std::int64_t(delta)));
            if (now.accum[k] != accum || now.velocity[k] != delta || now.bemf[k] != last_sums_[k] ||
                now.mcurrent[k] != current) {
                std::ostringstream text;
                text << "axis " << k << ", servo period " << now.periods << ": accumulator "
                     << last_edge_->accum[k] << " -> " << now.accum[k] << ", velocity " << now.velocity[k]
                     << ", back-EMF " << now.bemf[k] << ", current " << now.mcurrent[k]
                     << "; the back-EMF sum " << last_sums_[k] << " with offset " << offset_[k]
                     << " and calibration " << calibrate_[k] << " gives " << accum << ", " << delta << ", "
                     << last_sums_[k] << ", " << current;
                breach(text.str());
            }
        }
    }
    last_edge_ = now;
    last_edge_number_ = edge;
    for (unsigned k = 0; k < 4; ++k) {
        std::int32_t sum = 0;
        for (unsigned i = 0; i < sim::kSamplesPerPeriod; ++i)
            sum += sys_.board.motor_block().bemf_sample(k, i);
        last_sums_[k] = sum;
    }
}

const Slot *Engine::holder(unsigned source) const {
    for (const Proc &p : procs_) {
        for (const Slot &s : p.own) {
            if (s.fd >= 0 && !s.motor && s.minor == source)
                return &s;
        }
    }
    return nullptr;
}

Proc *Engine::owner_proc(sim::Pid pid) {
    for (Proc &p : procs_) {
        if (p.pid == pid)
            return &p;
    }
    return nullptr;
}

void Engine::owe(sim::Pid pid, unsigned source) {
    if (Proc *p = owner_proc(pid)) {
        p->sigio_owed.emplace_back(source, sys_.board.fpga_irq().acknowledgements(source));
    }
}

void Engine::raise_owed(unsigned source) {
    if (const Slot *h = holder(source); h && (h->async || h->changing))
        signal_owed(*h);
}

void Engine::signal_owed(const Slot &armed) {
    if (!interrupt_loaded() || quarantined_[armed.minor])
        return;
    if (!armed.changing) {
        owe(armed.owner, armed.minor);
        return;
    }
    // Either owner may get it, or no one (not armed yet, or no longer).
    for (sim::Pid pid : {armed.owner, armed.new_owner}) {
        if (Proc *p = owner_proc(pid))
            p->sigio_maybe.emplace_back(armed.minor, sys_.board.fpga_irq().acknowledgements(armed.minor));
    }
}

void Engine::raise(unsigned source) {
    raise_owed(source);
    sys_.board.fpga_irq().raise(source);
}

// Scheduler: the process has had the CPU since the SIGIO became owed (a
// handler that ran long, a stuck source's, may still keep it from it).
void Engine::check_owed(Proc &p) {
    if (!p.sigio_owed.empty())
        kernel().run_until([&p] { return p.sigio_owed.empty(); }, sys_.board.clock().now() + kSigioLatency);
    if (!p.sigio_owed.empty())
        breach("process " + std::to_string(p.pid) +
               " never got the SIGIO that its armed interrupt file owed it");
}

void Engine::set_stuck(unsigned source, bool stuck) {
    stuck_[source] = stuck;
    sys_.board.fpga_irq().set_stuck(source, stuck);
}

void Engine::signal_at_wakeup(sim::Pid pid, int signal, unsigned point) {
    wakeup_signals_.emplace_back(pid, signal);
    wakeup_points_.push_back(point);
}

void Engine::memory_changed(Proc &p) {
    // The first process and its thread share their memory.
    for (Proc &q : procs_) {
        bool shared = &q == &p || (&p != &procs_[1] && &q != &procs_[1]);
        if (shared && q.busy)
            q.memory_changed = true;
    }
}

void Engine::file_closed(const Slot &s) {
    // Closing the holder frees the source, and ends its quarantine.
    if (!s.motor)
        quarantined_[s.minor] = false;
}

bool Engine::close_files(bool motor) {
    for (unsigned t : {0u, 1u}) {
        for (unsigned j = 0; j < kSlots; ++j) {
            Slot &s = procs_[t].own[j];
            if (s.fd < 0 || s.motor != motor)
                continue;
            unsigned by = !procs_[t].busy ? t : t == 0 && !procs_[2].busy ? 2 : kProcesses;
            if (by == kProcesses)
                return false;
            Context ctx(*this);
            ctx.fields[0] = by;
            ctx.fields[1] = j;
            ctx.proc = &procs_[by];
            ctx.slot = &s;
            hand_over(operations()[kClose], ctx);
            after_operation();
        }
    }
    return true;
}

// The interrupt module's state as the engine expects it: a source is enabled
// exactly while the file that holds it has SIGIO on and it is not in
// quarantine (source 0 while the motor module runs); a stuck source that is
// pending and enabled is put in quarantine with one notice.
void Engine::check_interrupts() {
    if (!interrupt_loaded())
        return;
    const sim::FpgaInterruptController &irq = sys_.board.fpga_irq();
    std::optional<rel::InterruptWords> words = rel::interrupt_words(sys_.kernel);
    if (!words)
        breach("the interrupt module's words cannot be read");
    if (words->enabled != irq.enable())
        breach("the interrupt module's copy of the enable register is " + std::to_string(words->enabled) +
               ", the register " + std::to_string(irq.enable()));
    for (unsigned s = 0; s < 16; ++s) {
        bool on;
        if (s == 0 && motor_loaded()) {
            on = true;
        } else {
            const Slot *h = holder(s);
            bool armed = h && h->async;
            if (armed && stuck_[s] && (irq.status() >> s & 1) && !quarantined_[s]) {
                quarantined_[s] = true;
                ++quarantines_[s];
            }
            on = armed && !quarantined_[s];
        }
        if (bool(irq.enable() >> s & 1) != on)
            breach("source " + std::to_string(s) + " is " + (on ? "disabled" : "enabled") +
                   " in the enable register (" + std::to_string(irq.enable()) + ")");
        if (stuck_notices_[s] != quarantines_[s])
            breach("source " + std::to_string(s) + ": " + std::to_string(stuck_notices_[s]) +
                   " stuck notices, " + std::to_string(quarantines_[s]) + " quarantines expected");
        if (bool(words->quarantined >> s & 1) != quarantined_[s])
            breach("source " + std::to_string(s) + " is " + (quarantined_[s] ? "not " : "") +
                   "in the interrupt module's quarantine word (" + std::to_string(words->quarantined) + ")");
    }
}

} // namespace mivo::fuzz
