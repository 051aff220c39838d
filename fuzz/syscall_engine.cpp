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

constexpr std::uint32_t kTaskSize = 0xbf000000u;
constexpr std::uint8_t kPeriodSettings[4] = {99, 9, 255, 49};
constexpr sim::Nanoseconds kIdle = 3600 * sim::kSecond; // an idle process sleeps until woken
constexpr int kWake = 23; // SIGURG: wakes an idle process for its next operation
constexpr sim::Nanoseconds kOpBudget = 5 * sim::kMillisecond; // before the engine goes on
constexpr sim::Nanoseconds kInputBudget = sim::kSecond;       // of board time per input
constexpr sim::Nanoseconds kDrainBudget = 10 * sim::kSecond;  // for blocked calls to return at the end
constexpr unsigned kPageEndBytes = 6;                         // mapped bytes before the hole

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
    sys_.kernel.set_log_listener([](const std::string &line) {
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
    dispatch(*ctx.proc, [&op, ctx](sim::Process &process) mutable {
        ctx.process = &process;
        Prediction prediction = op.predict(ctx);
        long result = op.call(ctx);
        std::vector<long> allowed = std::move(prediction.results);
        if (prediction.restarted) {
            std::vector<long> more = prediction.restarted();
            allowed.insert(allowed.end(), more.begin(), more.end());
        }
        expect(result, allowed, prediction.what);
        if (op.effect)
            op.effect(ctx, result);
    });
}

void Engine::start(Proc &proc) {
    auto body = [this, &proc](sim::Process &p) {
        for (int signal : {rel::kSIGUSR1, rel::kSIGIO})
            p.sigaction(signal, {sim::SignalAction::Kind::Handler, [](int s) { feature(2000, unsigned(s)); },
                                 restart_});
        p.sigaction(kWake, {sim::SignalAction::Kind::Handler, [](int) {}, false});
        proc.valid = p.memory().allocate(2 * sim::UserMemory::kPageSize);
        proc.read_only = p.memory().allocate(sim::UserMemory::kPageSize, sim::UserMemory::Read);
        proc.page_end =
            p.memory().allocate(sim::UserMemory::kPageSize) + sim::UserMemory::kPageSize - kPageEndBytes;
        proc.ready = true;
        while (!proc.quit) {
            if (proc.pending) {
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
    kernel().fail_kmalloc_at(n);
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
    p.busy = true;
    p.pending = std::move(op);
    // Delivered as the idle sleep ends, before the operation begins.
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
}

void Engine::on_edge() {
    if (sys_.kernel.in_irq())
        return;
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
    for (const Proc &p : procs_) {
        if (p.busy)
            breach("a call never returned");
    }
    for (Proc &p : procs_) {
        p.quit = true;
        kernel().send_signal(p.pid, kWake);
    }
    if (!kernel().run(sys_.board.clock().now() + sim::kSecond))
        breach("the processes did not end");
    kernel().fail_kmalloc_at(0);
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
