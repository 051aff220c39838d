// Fuzzer of the device files: random sequences of open, close, read, write,
// ioctl and fcntl from three processes on the four motor and sixteen
// interrupt device files, with command numbers over the whole 32-bit range,
// buffers, argument blocks and result addresses at valid, null, unmapped,
// kernel, read-only, page-crossing, wrapping and odd addresses, signals, servo
// interrupts at several rates, other sources' interrupts, failing kernel
// allocations, and module unloads and loads (syscall_ops.h has the language).
//
// Every call's result must be the one the modules give for its arguments and
// the system's state (computed here for each call just before it is made), or
// for a blocking call that a signal ended, -EINTR or the whole records it had
// moved by then. After every operation and
// at every servo timer edge the motor module's invariants must hold (the probe
// build of mivomotor shows them); the kernel must hold exactly the blocks of
// what is loaded and open; and once the input is done, every call has
// returned, and after closing and unloading nothing is left. Any breach aborts,
// which libFuzzer reports with the input. MIVO_FUZZ_TRACE=1 in the
// environment prints every call and its result.
#include "harness.h"
#include "syscall_ops.h"

#include "mivo/motor_ioctl.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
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
constexpr unsigned kFIONCLEX = 0x5450, kFIOCLEX = 0x5451, kFIONBIO = 0x5421, kFIOASYNC = 0x5452;
constexpr std::uint8_t kPeriodSettings[4] = {99, 9, 255, 49};
constexpr sim::Nanoseconds kIdle = 3600 * sim::kSecond; // an idle process sleeps until woken
constexpr int kWake = 23; // SIGURG: wakes an idle process for its next operation
constexpr sim::Nanoseconds kOpBudget = 5 * sim::kMillisecond; // before the harness goes on
constexpr sim::Nanoseconds kInputBudget = sim::kSecond;       // of board time per input
constexpr sim::Nanoseconds kDrainBudget = 10 * sim::kSecond;  // for blocked calls to return at the end
constexpr unsigned kPageEndBytes = 6;                         // mapped bytes before the hole

void feature(std::uint32_t a, std::uint32_t b) {
    std::uint32_t h = (a * 0x9E3779B1u) ^ (b + 0x7F4A7C15u + (a << 6) + (a >> 2));
    std::uint8_t &c = mivo_fuzz_features[h % sizeof mivo_fuzz_features];
    if (c != 0xFF)
        ++c;
}

[[noreturn]] void breach(const std::string &what) {
    std::fprintf(stderr, "syscall fuzzer: %s\n", what.c_str());
    std::abort();
}

struct Slot {
    long fd = -1;
    bool motor = false;
    unsigned minor = 0;
};

using Slots = std::array<Slot, kSlots>;

// One control process or thread: it runs the operations the harness hands it.
// The third is a thread of the first and shares its descriptors, so that one
// can flush or close what the other waits on.
struct Proc {
    sim::Pid pid = 0;
    Slots own;
    Slots *slots = &own;
    std::function<void(sim::Process &)> pending;
    bool ready = false, busy = false, quit = false;
    // The files a call that may still sleep may hold: the one it began on,
    // and, when signals restart calls, each file opened under its descriptor
    // number since (a restart looks the number up afresh).
    std::vector<Slot> in_flight;
    std::uint32_t valid = 0, read_only = 0, page_end = 0;
};

class Input {
  public:
    Input(const std::uint8_t *data, std::size_t n) : data_(data), n_(n) {}
    bool byte(std::uint8_t &b) {
        if (at_ >= n_)
            return false;
        b = data_[at_++];
        return true;
    }
    bool word(std::uint32_t &w, int bytes = 4) {
        w = 0;
        for (int i = 0; i < bytes; ++i) {
            std::uint8_t b;
            if (!byte(b))
                return false;
            w |= std::uint32_t(b) << (8 * i);
        }
        return true;
    }

  private:
    const std::uint8_t *data_;
    std::size_t n_, at_ = 0;
};

class Harness {
  public:
    explicit Harness(std::uint8_t setup) : restart_(setup & 1), period_(kPeriodSettings[(setup >> 1) & 3]) {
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

    ~Harness() { sys_.kernel.set_log_listener(nullptr); }

    void run(Input &in) {
        const sim::Nanoseconds end = sys_.board.clock().now() + kInputBudget;
        std::uint8_t code;
        while (sys_.board.clock().now() < end && in.byte(code)) {
            if (!operation(Op(code % kOps), in))
                break;
            after_operation();
        }
        finish();
    }

  private:
    sim::Kernel &kernel() { return sys_.kernel; }
    bool motor_loaded() const { return sys_.kernel.module_loaded(rel::kProbeModule); }
    bool interrupt_loaded() const { return sys_.kernel.module_loaded("mivointerrupt"); }

    void start(Proc &proc) {
        auto body = [this, &proc](sim::Process &p) {
            for (int signal : {rel::kSIGUSR1, rel::kSIGIO})
                p.sigaction(signal, {sim::SignalAction::Kind::Handler,
                                     [](int s) { feature(2000, unsigned(s)); }, restart_});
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
                    // Until the harness wakes it with work (a context switch
                    // costs much under AddressSanitizer: no polling).
                    p.sleep_for(kIdle);
                }
            }
        };
        if (&proc == &procs_[2])
            proc.pid = kernel().spawn_thread(procs_[0].pid, "fuzz-thread", body);
        else
            proc.pid = kernel().spawn("fuzz", body);
    }

    std::uint32_t address(const Proc &p, std::uint8_t where) const {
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

    // The kernel's access_ok: the range lies below the top of user space.
    static bool access_ok(std::uint32_t at, std::uint64_t n) { return std::uint64_t(at) + n <= kTaskSize; }
    // access_ok, and every byte mapped with the permission.
    static bool reachable(sim::Process &p, std::uint32_t at, std::uint64_t n, unsigned need) {
        if (!access_ok(at, n))
            return false;
        for (std::uint64_t i = 0; i < n; ++i) {
            if (!p.memory().mapped(std::uint64_t(at) + i, need))
                return false;
        }
        return true;
    }

    // Files in the kernel: those in the descriptor tables, and those that a
    // call still sleeping holds after another thread closed them. The latter
    // are only maybe still there: a call restarted after a signal looks its
    // descriptor up afresh, as the kernel's restart does, and lets the closed
    // file go.
    enum class Held { No, Maybe, Yes };
    template <typename Pred> Held any_file(Pred pred) const {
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
    Held motor_minor_open(unsigned minor) const {
        return any_file([minor](const Slot &s) { return s.motor && s.minor == minor; });
    }
    Held interrupt_minor_open(unsigned minor) const {
        return any_file([minor](const Slot &s) { return !s.motor && s.minor == minor; });
    }
    Held files_open(bool motor) const {
        return any_file([motor](const Slot &s) { return s.motor == motor; });
    }
    // The results allowed when a refusal depends on whether something is held.
    static std::vector<long> refused_if(Held held, long refusal, std::vector<long> otherwise) {
        if (held == Held::Yes)
            return {refusal};
        if (held == Held::Maybe)
            otherwise.push_back(refusal);
        return otherwise;
    }
    bool kmalloc_may_fail() const { return kmalloc_target_ != 0 && kernel_calls() < kmalloc_target_; }
    std::uint64_t kernel_calls() const { return sys_.kernel.kmalloc_calls(); }

    static bool tracing() {
        static const bool trace = std::getenv("MIVO_FUZZ_TRACE") != nullptr;
        return trace;
    }
    static void expect(long got, const std::vector<long> &allowed, const std::string &call) {
        if (tracing())
            std::fprintf(stderr, "  %s: %ld\n", call.c_str(), got);
        for (long a : allowed) {
            if (got == a)
                return;
        }
        std::ostringstream text;
        text << call << " gave " << got << ", expected";
        for (long a : allowed)
            text << " " << a;
        breach(text.str());
    }

    // Hands op to the process and lets the board run until it returns, or for
    // the operation budget (a blocking call then goes on meanwhile).
    void dispatch(Proc &p, std::function<void(sim::Process &)> op) {
        if (tracing())
            std::fprintf(stderr, "%.6f s: process %d\n", double(sys_.board.clock().now()) / 1e9, p.pid);
        p.busy = true;
        p.pending = std::move(op);
        // Delivered as the idle sleep ends, before the operation begins.
        kernel().send_signal(p.pid, kWake);
        kernel().run_until([&p] { return !p.busy; }, sys_.board.clock().now() + kOpBudget);
    }

    bool operation(Op code, Input &in) {
        std::uint8_t a = 0, b = 0, c = 0;
        switch (code) {
        case kOpenMotor:
        case kOpenInterrupt: {
            if (!in.byte(a) || !in.byte(b))
                return false;
            Proc &p = procs_[a % kProcesses];
            bool motor = code == kOpenMotor;
            unsigned minor = motor ? b % 4 : b % 16;
            Slot *slot = nullptr;
            for (Slot &s : (*p.slots)) {
                if (s.fd < 0 && !slot)
                    slot = &s;
            }
            if (!slot || p.busy)
                return true;
            dispatch(p, [this, slot, motor, minor](sim::Process &proc) { open(proc, *slot, motor, minor); });
            return true;
        }
        case kClose: {
            if (!in.byte(a) || !in.byte(b))
                return false;
            Proc &p = procs_[a % kProcesses];
            Slot &s = (*p.slots)[b % kSlots];
            if (s.fd < 0 || p.busy)
                return true;
            dispatch(p, [&s](sim::Process &proc) {
                expect(proc.close(int(s.fd)), {0}, "close of descriptor " + std::to_string(s.fd));
                s.fd = -1;
            });
            return true;
        }
        case kRead:
        case kWrite: {
            std::uint32_t count = 0;
            if (!in.byte(a) || !in.byte(b) || !in.byte(c) || !in.word(count, 2))
                return false;
            std::uint8_t seed = 0;
            if (code == kWrite && !in.byte(seed))
                return false;
            Proc &p = procs_[a % kProcesses];
            Slot &s = (*p.slots)[b % kSlots];
            if (s.fd < 0 || p.busy)
                return true;
            count %= 513;
            std::uint32_t at = address(p, c);
            feature(code * 16 + c % kWheres, count & ~3u);
            // The file as it is now: another thread may close the descriptor
            // and reuse its number while this call sleeps.
            p.in_flight = {s};
            const Slots &table = *p.slots;
            dispatch(p, [this, &table, s, code, at, count, seed](sim::Process &proc) {
                if (code == kWrite)
                    write_values(proc, at, count, seed);
                transfer(proc, table, s, code == kRead, at, count);
            });
            return true;
        }
        case kIoctl: {
            std::uint32_t command = 0, words[4] = {};
            std::uint8_t block = 0, result = 0;
            if (!in.byte(a) || !in.byte(b) || !in.word(command) || !in.byte(block) || !in.byte(result))
                return false;
            for (std::uint32_t &w : words) {
                if (!in.word(w))
                    return false;
            }
            Proc &p = procs_[a % kProcesses];
            Slot &s = (*p.slots)[b % kSlots];
            if (s.fd < 0 || p.busy)
                return true;
            // Half the commands from the table, the rest from the whole range.
            if (!(command & 0x80000000u) && (command & 0x40000000u))
                command = (command & 0xFF) % 27;
            dispatch(p, [this, &s, &p, command, block, result, words](sim::Process &proc) {
                ioctl(proc, p, s, command, block, result, words);
            });
            return true;
        }
        case kFcntl: {
            if (!in.byte(a) || !in.byte(b) || !in.byte(c))
                return false;
            Proc &p = procs_[a % kProcesses];
            Slot &s = (*p.slots)[b % kSlots];
            if (s.fd < 0 || p.busy)
                return true;
            dispatch(p, [&s, c](sim::Process &proc) {
                switch (c % 3) {
                case 0:
                    expect(proc.fcntl(int(s.fd), sim::kF_SETOWN, proc.pid()), {0}, "fcntl F_SETOWN");
                    break;
                case 1:
                    expect(proc.fcntl(int(s.fd), sim::kF_SETFL, sim::kO_ASYNC), {0}, "fcntl O_ASYNC on");
                    break;
                default:
                    expect(proc.fcntl(int(s.fd), sim::kF_SETFL, 0), {0}, "fcntl O_ASYNC off");
                    break;
                }
            });
            return true;
        }
        case kSignal:
            if (!in.byte(a) || !in.byte(b))
                return false;
            kernel().send_signal(procs_[a % kProcesses].pid, b % 2 ? rel::kSIGIO : rel::kSIGUSR1);
            if (tracing())
                std::fprintf(stderr, "signal %d to process %d\n", b % 2 ? rel::kSIGIO : rel::kSIGUSR1,
                             procs_[a % kProcesses].pid);
            kernel().run_for(20 * sim::kMicrosecond);
            return true;
        case kWait:
            if (!in.byte(a) || !in.byte(b))
                return false;
            kernel().run_for(sim::Nanoseconds(a % 32) * sys_.board.motor_block().period() +
                             sim::Nanoseconds(b) * sim::kMicrosecond);
            return true;
        case kRaise:
            if (!in.byte(a))
                return false;
            sys_.board.fpga_irq().raise(a % 16);
            kernel().run_for(10 * sim::kMicrosecond);
            return true;
        case kFailKmalloc:
            if (!in.byte(a))
                return false;
            kernel().fail_kmalloc_at(a % 8 + 1);
            kmalloc_target_ = kernel_calls() + a % 8 + 1;
            return true;
        case kMotorModule:
        case kInterruptModule:
            if (!in.byte(a))
                return false;
            module(code == kMotorModule, a & 1);
            return true;
        case kOps:
            break;
        }
        return true;
    }

    void open(sim::Process &proc, Slot &slot, bool motor, unsigned minor) {
        const std::string path = motor ? sim::motor_node(minor) : sim::interrupt_node(minor);
        long result;
        if (motor) {
            bool may_fail = kmalloc_may_fail();
            Held busy = motor_minor_open(minor);
            result = proc.open(path, sim::kO_RDWR);
            if (!motor_loaded())
                expect(result, {kENXIO}, "open of " + path + " without the module");
            else if (busy == Held::Yes || result < 0)
                expect(result, refused_if(busy, kEBUSY, {may_fail ? kENOMEM : 0}), "second open of " + path);
        } else {
            Held busy = minor == 0 && motor_loaded() ? Held::Yes : interrupt_minor_open(minor);
            result = proc.open(path, sim::kO_RDWR);
            if (!interrupt_loaded())
                expect(result, {kENXIO}, "open of " + path + " without the module");
            else if (busy == Held::Yes || result < 0)
                expect(result, refused_if(busy, kEBUSY, {0}), "open of " + path + " while held");
        }
        feature(motor ? 10 : 11, unsigned(result < 0 ? -result : 0));
        if (tracing())
            std::fprintf(stderr, "  open of %s: %ld\n", path.c_str(), result);
        if (result >= 0) {
            slot = {result, motor, minor};
            for (Proc &p : procs_) {
                if (restart_ && p.busy && !p.in_flight.empty() && p.in_flight.front().fd == result &&
                    &slot >= p.slots->data() && &slot < p.slots->data() + kSlots)
                    p.in_flight.push_back(slot);
            }
        }
    }

    // What a read or write of count bytes at `at` may give on a file of this kind.
    std::vector<long> transfer_results(sim::Process &proc, bool is_read, bool motor, std::uint32_t at,
                                       std::uint32_t count) const {
        if (!access_ok(at, count))
            return {kEFAULT}; // the kernel's own check, before the driver
        if (!motor)
            return {0};
        if (is_read && count < 4)
            return {long(count)}; // nothing to take, nothing written
        std::uint32_t bytes = is_read ? count & ~3u : count;
        unsigned need = is_read ? sim::UserMemory::Write : sim::UserMemory::Read;
        if (reachable(proc, at, bytes, need))
            return with_short_counts(long(count), bytes);
        // A fault ends the call after the whole records before it, if any.
        std::uint32_t reach = 0;
        while (reach + 4 <= bytes && reachable(proc, at + reach, 4, need))
            reach += 4;
        return reach ? with_short_counts(long(reach), reach) : std::vector<long>{kEFAULT};
    }
    // A signal may end the call before `whole` bytes moved: with -EINTR when
    // nothing had, else with the whole records moved by then.
    static std::vector<long> with_short_counts(long result, std::uint32_t whole) {
        std::vector<long> allowed = {result, kEINTR};
        for (std::uint32_t moved = 4; moved < whole; moved += 4)
            allowed.push_back(long(moved));
        return allowed;
    }

    // A call that a signal restarts looks its descriptor up again: if another
    // thread closed it meanwhile, the restart finds nothing there (-EBADF) or
    // the file opened since under the same number.
    void transfer(sim::Process &proc, const Slots &table, const Slot &s, bool is_read, std::uint32_t at,
                  std::uint32_t count) {
        long result = is_read ? proc.read(int(s.fd), at, count) : proc.write(int(s.fd), at, count);
        feature((is_read ? 20 : 30) + s.motor, unsigned(result < 0 ? -result : 1));
        std::vector<long> allowed = transfer_results(proc, is_read, s.motor, at, count);
        const Slot *now = nullptr;
        for (const Slot &t : table) {
            if (t.fd == s.fd)
                now = &t;
        }
        if (restart_ && (!now || now->motor != s.motor || now->minor != s.minor)) {
            allowed.push_back(kEBADF);
            if (now) {
                std::vector<long> other = transfer_results(proc, is_read, now->motor, at, count);
                allowed.insert(allowed.end(), other.begin(), other.end());
            }
        }
        expect(result, allowed,
               std::string(is_read ? "read of " : "write of ") + std::to_string(count) +
                   " bytes on descriptor " + std::to_string(s.fd) + ", a " +
                   (s.motor ? "motor" : "interrupt") + " file");
    }

    void write_values(sim::Process &proc, std::uint32_t at, std::uint32_t count, std::uint8_t seed) {
        // Set-points where the program can put them (its own stores ignore
        // the pages' write permission, as its set-up would).
        for (std::uint32_t i = 0; i + 4 <= count && reachable(proc, at + i, 4, sim::UserMemory::Read); i += 4)
            proc.memory().store<std::int32_t>(at + i, std::int32_t(seed) * 37 - std::int32_t(i));
    }

    void ioctl(sim::Process &proc, Proc &p, Slot &s, std::uint32_t command, std::uint8_t block_where,
               std::uint8_t result_where, const std::uint32_t (&words)[4]) {
        std::uint32_t block = address(p, block_where);
        mivo_motor_args args{{words[0], words[1], words[2], words[3], 0}};
        // Word 0 of a getter is where its result goes; a setter keeps its value.
        if (result_where < kRawWord0)
            args.word[0] = address(p, result_where);
        bool block_readable = reachable(proc, block, sizeof args, sim::UserMemory::Read);
        if (block_readable && proc.memory().mapped(block, sim::UserMemory::Write) &&
            proc.memory().mapped(block + sizeof args - 1, sim::UserMemory::Write))
            proc.memory().store(block, args);
        else if (block_readable) // a read-only block holds what the program left there
            args = proc.memory().load<mivo_motor_args>(block);
        long expected = expected_ioctl(proc, s, command, block, block_readable, args);
        long result = proc.ioctl(int(s.fd), command, block);
        feature(40 + (command < 32 ? command : 32), unsigned(result < 0 ? -result : 1));
        expect(result, {expected},
               "ioctl " + std::to_string(command) + " on a " + (s.motor ? "motor" : "interrupt") + " file");
    }

    long expected_ioctl(sim::Process &proc, const Slot &s, std::uint32_t command, std::uint32_t block,
                        bool block_readable, const mivo_motor_args &args) {
        switch (command) { // answered by the kernel's own ioctl layer
        case kFIONCLEX:
        case kFIOCLEX:
            return 0;
        case kFIONBIO:
        case kFIOASYNC: {
            bool readable = true;
            for (std::uint32_t i = 0; i < 4; ++i)
                readable &= proc.memory().mapped(std::uint64_t(block) + i, sim::UserMemory::Read);
            return readable ? 0 : kEFAULT;
        }
        default:
            break;
        }
        if (!s.motor)
            return 0;
        if (command >= MIVO_MOTOR_COMMANDS)
            return kEINVAL;
        if (!block_readable && command != MIVO_MOTOR_FLUSH_WRITE_QUEUE && command != MIVO_MOTOR_STOP)
            return kEFAULT;
        auto writable = [&](std::uint32_t at, unsigned n) {
            return reachable(proc, at, n, sim::UserMemory::Write);
        };
        std::uint32_t w0 = block_readable ? args.word[0] : 0;
        switch (command) {
        case MIVO_MOTOR_GET_FREQUENCY:
        case MIVO_MOTOR_GET_POSITION:
        case MIVO_MOTOR_GET_PWM:
        case MIVO_MOTOR_GET_MCURRENT:
        case MIVO_MOTOR_GET_VELOCITY:
        case MIVO_MOTOR_GET_BEMF:
            return writable(w0, 4) ? 0 : kEFAULT;
        case MIVO_MOTOR_GET_STATUS:
        case MIVO_MOTOR_GET_DONE:
            return writable(w0, 2) ? 0 : kEFAULT;
        case MIVO_MOTOR_GET_POSITION_VECTOR:
        case MIVO_MOTOR_GET_MCURRENT_VECTOR:
        case MIVO_MOTOR_GET_VELOCITY_VECTOR: {
            bool all = true;
            for (std::uint32_t k = 0; k < 4; ++k)
                all &= writable(w0 + 4 * k, 4);
            return all ? 0 : kEFAULT;
        }
        case MIVO_MOTOR_SET_WRITE_QUEUE_SIZE:
        case MIVO_MOTOR_SET_READ_QUEUE_SIZE: {
            std::uint32_t v = w0 & ~3u;
            return v >= 4 && v <= 256 ? 0 : kEINVAL;
        }
        default:
            return 0;
        }
    }

    void module(bool motor, bool load) {
        long result;
        bool may_fail = kmalloc_may_fail();
        if (motor && load) {
            bool loaded = motor_loaded(), base = interrupt_loaded();
            Held held = interrupt_minor_open(0);
            result = kernel().insmod(rel::probe_module_path());
            if (loaded)
                expect(result, {kEEXIST}, "second load of the motor module");
            else if (!base)
                expect(result, {kENOENT}, "load of the motor module without the interrupt module");
            else
                expect(result, refused_if(held, kEBUSY, {0, may_fail ? kENOMEM : 0}),
                       "load of the motor module");
        } else if (motor) {
            bool loaded = motor_loaded();
            result = kernel().rmmod(rel::kProbeModule);
            if (!loaded)
                expect(result, {kENOENT}, "unload of the motor module that is not loaded");
            else
                expect(result, refused_if(files_open(true), kEWOULDBLOCK, {0}), "unload of the motor module");
        } else if (load) {
            bool loaded = interrupt_loaded();
            result = kernel().insmod(sim::System::module_path("mivointerrupt"));
            if (loaded)
                expect(result, {kEEXIST}, "second load of the interrupt module");
            else
                expect(result, {0, may_fail ? kENOMEM : 0}, "load of the interrupt module");
        } else {
            bool loaded = interrupt_loaded();
            result = kernel().rmmod("mivointerrupt");
            if (!loaded)
                expect(result, {kENOENT}, "unload of the interrupt module that is not loaded");
            else
                expect(result, refused_if(motor_loaded() ? Held::Yes : files_open(false), kEWOULDBLOCK, {0}),
                       "unload of the interrupt module");
        }
        feature(50 + motor * 2 + load, unsigned(result < 0 ? -result : 0));
    }

    // The blocks the kernel must hold for what is loaded and open.
    void check_blocks() {
        if (kmalloc_may_fail())
            return;
        std::size_t expect = (interrupt_loaded() ? 1 : 0) + (motor_loaded() ? 2 : 0);
        if (std::optional<motprobe_state> s = rel::snapshot(sys_.kernel)) {
            for (unsigned k = 0; k < 4; ++k)
                expect += 4 * s->axis[k].open;
        }
        if (sys_.kernel.kmalloc_blocks() != expect)
            breach(std::to_string(sys_.kernel.kmalloc_blocks()) + " kernel blocks, " +
                   std::to_string(expect) + " expected for what is loaded and open");
    }

    void check_probe(std::optional<std::uint32_t> read_bound) {
        if (std::optional<motprobe_state> s = rel::snapshot(sys_.kernel)) {
            std::vector<std::string> broken = rel::motor_invariants(*s, read_bound);
            if (!broken.empty())
                breach(rel::join(broken));
        }
    }

    void after_operation() {
        check_probe(std::nullopt);
        check_blocks();
    }

    void on_edge() {
        if (sys_.kernel.in_irq())
            return;
        std::optional<motprobe_state> s = rel::snapshot(sys_.kernel);
        std::uint32_t threshold = s ? s->read_queue_size : 0;
        if (tracing() && s)
            std::fprintf(
                stderr, "edge at %.6f s: read threshold %u (before %u), acks %llu, read queues %u %u %u %u\n",
                double(sys_.board.clock().now()) / 1e9, threshold, last_read_threshold_,
                (unsigned long long)sys_.board.fpga_irq().acknowledgements(0),
                rel::queue_length(s->axis[0].read_queue), rel::queue_length(s->axis[1].read_queue),
                rel::queue_length(s->axis[2].read_queue), rel::queue_length(s->axis[3].read_queue));
        check_probe(std::max(threshold, last_read_threshold_));
        last_read_threshold_ = threshold;
    }

    void finish() {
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

    bool restart_;
    std::uint8_t period_;
    sim::System sys_;
    std::array<Proc, kProcesses> procs_;
    std::unique_ptr<rel::EdgeWatch> watch_;
    std::uint64_t kmalloc_target_ = 0;
    std::uint32_t last_read_threshold_ = 256; // at the last edge; the FIFO's size before the first
};

} // namespace
} // namespace mivo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t n) {
    if (n == 0)
        return 0;
    mivo::fuzz::Input in(data + 1, n - 1);
    mivo::fuzz::Harness harness(data[0]);
    harness.run(in);
    return 0;
}
