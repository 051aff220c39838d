// The operations of the system-call fuzzer, one table entry each: the fields
// it decodes, who makes it, what it may give and the call itself. The results
// are the ones the modules give for the arguments and the system's state, as
// worked out just before the call; a sleeping call gives -EINTR or a short
// count only when a signal was handled during it (-EINTR only when signals do
// not restart calls). What a getter answers and the samples a read delivers
// are compared with what the axis held (syscall_engine.h).
#include "syscall_engine.h"

#include "mivo/motor_ioctl.h"

#include <algorithm>
#include <cstdio>

namespace mivo::fuzz {

namespace {

using namespace mivo::test; // the errno values
constexpr unsigned kFIONCLEX = 0x5450, kFIOCLEX = 0x5451, kFIONBIO = 0x5421, kFIOASYNC = 0x5452;

Prediction predicted(std::string what, std::vector<long> results) {
    Prediction p;
    p.what = std::move(what);
    p.results = std::move(results);
    return p;
}

// An fcntl, FIOASYNC or close of an interrupt file changes what a raise
// brings at a moment inside the call.
void changing(Context &ctx, sim::Pid new_owner) {
    if (!ctx.slot->motor) {
        ctx.slot->changing = true;
        ctx.slot->new_owner = new_owner;
    }
}

void changed(Context &ctx) {
    ctx.slot->changing = false;
    ctx.slot->new_owner = 0;
}

// --- opening and closing ----------------------------------------------------------------

Prediction predict_open(Context &ctx, bool motor) {
    Engine &e = ctx.engine;
    unsigned minor = ctx.count;
    Prediction p;
    if (motor) {
        p.what = "open of " + sim::motor_node(minor);
        Held busy = e.motor_minor_open(minor);
        if (!e.motor_loaded() || e.missing_minor(true) == minor)
            p.results = {kENXIO};
        else
            p.results = refused_if(busy, kEBUSY, {kAnyFd, e.kmalloc_may_fail() ? kENOMEM : kAnyFd});
    } else {
        p.what = "open of " + sim::interrupt_node(minor);
        Held busy = minor == 0 && e.motor_loaded() ? Held::Yes : e.interrupt_minor_open(minor);
        if (!e.interrupt_loaded() || e.missing_minor(false) == minor)
            p.results = {kENXIO};
        else
            p.results = refused_if(busy, kEBUSY, {kAnyFd});
    }
    return p;
}

Operation open_operation(const char *name, bool motor) {
    Operation op{name, {1, 1}, Target::FreeSlot};
    op.prepare = [motor](Context &ctx) {
        ctx.count = motor ? ctx.fields[1] % 4 : ctx.fields[1] % 16;
        // The axis's samples begin with the periods after the open.
        if (motor)
            ctx.mark = ctx.engine.positions(ctx.count).size();
    };
    op.predict = [motor](Context &ctx) { return predict_open(ctx, motor); };
    op.call = [motor](Context &ctx) {
        return ctx.process->open(motor ? sim::motor_node(ctx.count) : sim::interrupt_node(ctx.count),
                                 sim::kO_RDWR);
    };
    op.effect = [motor](Context &ctx, const Outcome &out) {
        feature(motor ? 10 : 11, unsigned(out.result < 0 ? -out.result : 0));
        if (out.result >= 0) {
            *ctx.slot = {out.result, motor, ctx.count, ctx.engine.next_serial(), false, 0, ctx.mark};
            ctx.engine.opened(*ctx.slot);
        }
    };
    return op;
}

Operation close_operation() {
    Operation op{"close", {1, 1}, Target::OpenSlot};
    // The release frees the source, disabled, before it drops the file's
    // SIGIO: a raise before that point is signalled, one after it is left
    // pending for the next holder, who acknowledges it unsignalled. So the
    // owner of an armed file may or may not get a SIGIO for a raise during
    // the close, and owes nothing after it.
    op.prepare = [](Context &ctx) { changing(ctx, 0); };
    op.predict = [](Context &ctx) {
        return predicted("close of descriptor " + std::to_string(ctx.slot->fd), {0});
    };
    op.call = [](Context &ctx) { return ctx.process->close(int(ctx.slot->fd)); };
    op.effect = [](Context &ctx, const Outcome &) {
        changed(ctx);
        ctx.engine.file_closed(*ctx.slot);
        ctx.slot->fd = -1;
    };
    return op;
}

// --- reads and writes -------------------------------------------------------------------

// What a read or write of count bytes at `at` may give on a file of this
// kind, and the bytes before which a signal may end it.
struct Transfer {
    std::vector<long> results;
    std::uint32_t whole = 0;
};

Transfer transfer_results(sim::Process &proc, bool is_read, bool motor, std::uint32_t at,
                          std::uint32_t count) {
    if (!Engine::access_ok(at, count))
        return {{kEFAULT}}; // the kernel's own check, before the driver
    if (!motor)
        return {{0}}; // the interrupt module's read and write move nothing
    if (is_read && count < 4)
        return {{long(count)}}; // nothing to take, nothing written
    std::uint32_t bytes = is_read ? count & ~3u : count;
    unsigned need = is_read ? sim::UserMemory::Write : sim::UserMemory::Read;
    if (Engine::reachable(proc, at, bytes, need))
        return {{long(count)}, bytes};
    // A fault ends the call after the whole records before it, if any.
    std::uint32_t reach = 0;
    while (reach + 4 <= bytes && Engine::reachable(proc, at + reach, 4, need))
        reach += 4;
    return reach ? Transfer{{long(reach)}, reach} : Transfer{{kEFAULT}};
}

// The samples a read delivered, first to last: positions that the file's axis
// took in later and later servo periods since its open (the queue may drop
// the oldest, so periods may be missing, never repeated or out of order).
void check_samples(Context &ctx, const Outcome &out) {
    const Slot &file = ctx.file;
    const std::vector<std::int64_t> &history = ctx.engine.positions(file.minor);
    std::size_t at = ctx.mark;
    std::vector<std::int32_t> samples =
        rel::load_words(ctx.process->memory(), ctx.address, std::size_t(out.result) / 4);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        std::size_t found = at;
        while (found < history.size() && history[found] != samples[i] &&
               history[found] != Engine::kAnyPosition)
            ++found;
        if (found == history.size()) {
            std::string text = "read of axis " + std::to_string(file.minor) + ": sample " +
                               std::to_string(i) + " of " + std::to_string(samples.size()) + " (" +
                               std::to_string(samples[i]) +
                               ") is no position of a servo period after the one before it; periods since:";
            for (std::size_t j = ctx.mark; j < history.size() && j < ctx.mark + 40; ++j) {
                text += ' '; // not " " + ...: GCC 12 at -O3 warns falsely of an overlapping copy there
                text += std::to_string(history[j]);
            }
            breach(text);
        }
        at = found + 1;
    }
    // The next read of the file begins after these, unless another read of
    // it went on meanwhile.
    if (ctx.slot->serial == file.serial && ctx.slot->samples_from < at)
        ctx.slot->samples_from = at;
}

void write_values(sim::Process &proc, std::uint32_t at, std::uint32_t count, std::uint8_t seed) {
    // Set-points where the program can put them (its own stores ignore the
    // pages' write permission, as its set-up would).
    for (std::uint32_t i = 0; i + 4 <= count && Engine::reachable(proc, at + i, 4, sim::UserMemory::Read);
         i += 4)
        proc.memory().store<std::int32_t>(at + i, std::int32_t(seed) * 37 - std::int32_t(i));
}

Operation transfer_operation(const char *name, bool is_read) {
    Operation op{name, {1, 1, 1, 2}, Target::OpenSlot};
    if (!is_read)
        op.fields.push_back(1); // the values' seed
    op.prepare = [is_read](Context &ctx) {
        ctx.count = ctx.fields[3] % 513;
        ctx.address = ctx.engine.address(*ctx.proc, std::uint8_t(ctx.fields[2]));
        feature((is_read ? kRead : kWrite) * 16 + ctx.fields[2] % kWheres, ctx.count & ~3u);
        // The file as it is now: another thread may close the descriptor and
        // reuse its number while this call sleeps.
        ctx.proc->in_flight = {ctx.file};
        ctx.mark = ctx.file.samples_from;
    };
    op.predict = [is_read](Context &ctx) {
        const Slot &s = ctx.file;
        Prediction p;
        p.what = std::string(is_read ? "read of " : "write of ") + std::to_string(ctx.count) +
                 " bytes on descriptor " + std::to_string(s.fd) + ", a " + (s.motor ? "motor" : "interrupt") +
                 " file";
        Transfer t = transfer_results(*ctx.process, is_read, s.motor, ctx.address, ctx.count);
        p.results = t.results;
        p.interruptible = s.motor;
        p.whole = t.whole;
        // A call that a signal restarts looks its descriptor up again: if
        // another thread closed it meanwhile, the restart finds nothing there
        // (-EBADF) or the file opened since under the same number.
        p.restarted = [&ctx, is_read]() -> std::vector<long> {
            const Slot *now = nullptr;
            for (const Slot &t : *ctx.table) {
                if (t.fd == ctx.file.fd)
                    now = &t;
            }
            if (now && now->serial == ctx.file.serial)
                return {};
            std::vector<long> allowed = {kEBADF};
            if (now) {
                Transfer other = transfer_results(*ctx.process, is_read, now->motor, ctx.address, ctx.count);
                allowed.insert(allowed.end(), other.results.begin(), other.results.end());
                for (std::uint32_t moved = 4; moved < other.whole; moved += 4)
                    allowed.push_back(long(moved));
            }
            return allowed;
        };
        return p;
    };
    op.call = [is_read](Context &ctx) {
        sim::Process &proc = *ctx.process;
        if (!is_read)
            write_values(proc, ctx.address, ctx.count, std::uint8_t(ctx.fields[4]));
        return is_read ? proc.read(int(ctx.file.fd), ctx.address, ctx.count)
                       : proc.write(int(ctx.file.fd), ctx.address, ctx.count);
    };
    op.effect = [is_read](Context &ctx, const Outcome &out) {
        feature((is_read ? 20 : 30) + ctx.file.motor, unsigned(out.result < 0 ? -out.result : 1));
        // Restarted, the read may have gone to another file.
        bool same_file = !(ctx.engine.restart() && out.signalled);
        if (is_read && ctx.file.motor && out.result > 0 && same_file && !out.memory_changed)
            check_samples(ctx, out);
    };
    return op;
}

// --- commands ---------------------------------------------------------------------------

// Where the argument block lies, and what it holds once the program set it up.
struct Block {
    std::uint32_t at = 0;
    bool readable = false;
    mivo_motor_args args{};
};

Block set_up_block(Context &ctx) {
    sim::Process &proc = *ctx.process;
    const Fields &f = ctx.fields;
    Block b;
    b.at = ctx.engine.address(*ctx.proc, std::uint8_t(f[3]));
    b.args = {{f[5], f[6], f[7], f[8], 0}};
    // Word 0 of a getter is where its result goes; a setter keeps its value.
    if (std::uint8_t(f[4]) < kRawWord0)
        b.args.word[0] = ctx.engine.address(*ctx.proc, std::uint8_t(f[4]));
    b.readable = Engine::reachable(proc, b.at, sizeof b.args, sim::UserMemory::Read);
    if (b.readable && proc.memory().mapped(b.at, sim::UserMemory::Write) &&
        proc.memory().mapped(b.at + sizeof b.args - 1, sim::UserMemory::Write))
        proc.memory().store(b.at, b.args);
    else if (b.readable) // a read-only block holds what the program left there
        b.args = proc.memory().load<mivo_motor_args>(b.at);
    return b;
}

long expected_ioctl(sim::Process &proc, const Slot &s, std::uint32_t command, const Block &b) {
    switch (command) { // answered by the kernel's own ioctl layer
    case kFIONCLEX:
    case kFIOCLEX:
        return 0;
    case kFIONBIO:
    case kFIOASYNC: {
        bool readable = true;
        for (std::uint32_t i = 0; i < 4; ++i)
            readable &= proc.memory().mapped(std::uint64_t(b.at) + i, sim::UserMemory::Read);
        return readable ? 0 : kEFAULT;
    }
    default:
        break;
    }
    if (!s.motor)
        return 0;
    if (command >= MIVO_MOTOR_COMMANDS)
        return kEINVAL;
    if (!b.readable && command != MIVO_MOTOR_FLUSH_WRITE_QUEUE && command != MIVO_MOTOR_STOP)
        return kEFAULT;
    auto writable = [&](std::uint32_t at, unsigned n) {
        return Engine::reachable(proc, at, n, sim::UserMemory::Write);
    };
    std::uint32_t w0 = b.readable ? b.args.word[0] : 0;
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

// Whether a getter's answer is what the file's axis (or the module) held at
// one moment during the call.
void check_getter(Context &ctx, const Outcome &out) {
    const unsigned axis = ctx.file.minor;
    const std::uint32_t at = ctx.result_at;
    sim::UserMemory &memory = ctx.process->memory();
    using Field = std::array<std::int32_t, 4> Observation::*;
    auto word = [&](Field field) {
        std::int32_t v = memory.load<std::int32_t>(at);
        return std::pair{std::to_string(v), std::function<bool(const Observation &)>(
                                                [=](const Observation &o) { return (o.*field)[axis] == v; })};
    };
    auto vector = [&](Field field) {
        std::vector<std::int32_t> v = rel::load_words(memory, at, 4);
        std::string text = std::to_string(v[0]) + " " + std::to_string(v[1]) + " " + std::to_string(v[2]) +
                           " " + std::to_string(v[3]);
        return std::pair{text, std::function<bool(const Observation &)>([=](const Observation &o) {
                             return std::equal(v.begin(), v.end(), (o.*field).begin());
                         })};
    };
    std::pair<std::string, std::function<bool(const Observation &)>> answer;
    switch (ctx.command) {
    case MIVO_MOTOR_GET_FREQUENCY: {
        std::int32_t v = memory.load<std::int32_t>(at);
        answer = {std::to_string(v), [v](const Observation &o) { return o.frequency == v; }};
        break;
    }
    case MIVO_MOTOR_GET_STATUS: {
        std::uint16_t v = memory.load<std::uint16_t>(at);
        answer = {std::to_string(v), [v](const Observation &o) { return o.status == v; }};
        break;
    }
    case MIVO_MOTOR_GET_DONE: {
        std::uint16_t v = memory.load<std::uint16_t>(at);
        answer = {std::to_string(v), [v, axis](const Observation &o) { return o.done[axis] == v; }};
        break;
    }
    case MIVO_MOTOR_GET_POSITION:
        answer = word(&Observation::position);
        break;
    case MIVO_MOTOR_GET_PWM:
        answer = word(&Observation::drive);
        break;
    case MIVO_MOTOR_GET_MCURRENT:
        answer = word(&Observation::mcurrent);
        break;
    case MIVO_MOTOR_GET_VELOCITY:
        answer = word(&Observation::velocity);
        break;
    case MIVO_MOTOR_GET_BEMF:
        answer = word(&Observation::bemf);
        break;
    case MIVO_MOTOR_GET_POSITION_VECTOR:
        answer = vector(&Observation::position);
        break;
    case MIVO_MOTOR_GET_MCURRENT_VECTOR:
        answer = vector(&Observation::mcurrent);
        break;
    case MIVO_MOTOR_GET_VELOCITY_VECTOR:
        answer = vector(&Observation::velocity);
        break;
    default:
        return;
    }
    std::vector<const Observation *> window = ctx.engine.observations(out.first, out.last);
    for (const Observation *o : window) {
        if (o->records && answer.second(*o))
            return;
    }
    // The status register changes as the period reads the samples (fresh
    // goes) and as it is read (overrun goes): a period inside the call, before
    // the read, leaves a state between two observations. Its timer bit stays.
    if (ctx.command == MIVO_MOTOR_GET_STATUS && !window.empty() &&
        window.front()->periods != window.back()->periods) {
        std::uint16_t v = memory.load<std::uint16_t>(at);
        for (const Observation *o : window) {
            if (v <= 7 && (v & 4) == (o->status & 4))
                return;
        }
    }
    if (!window.empty())
        breach("command " + std::to_string(ctx.command) + " on axis " + std::to_string(axis) + " answered " +
               answer.first + ", which is not what the axis held during the call");
}

// Commands that change what the period arithmetic starts from.
bool changes_position(std::uint32_t command) {
    return command == MIVO_MOTOR_SET_BEMF_OFFSET || command == MIVO_MOTOR_SET_POSITION ||
           command == MIVO_MOTOR_SET_BEMF_CALIBRATE;
}

// FIOASYNC and F_SETFL turn SIGIO on for the file: on the file that holds a
// source, the interrupt module arms it, and a bit already pending is
// signalled at once (unless the source is in quarantine).
void arming(Context &ctx, bool on) {
    Slot &s = *ctx.slot;
    if (!s.motor && on && !s.async && (ctx.engine.system().board.fpga_irq().status() >> s.minor & 1))
        ctx.engine.signal_owed(s);
}

Operation ioctl_operation() {
    // process, slot, command, block kind, result kind (or kRawWord0), words 0-3
    Operation op{"ioctl", {1, 1, 4, 1, 1, 4, 4, 4, 4}, Target::OpenSlot};
    op.prepare = [](Context &ctx) {
        // Half the commands from the table, the rest from the whole range.
        std::uint32_t command = ctx.fields[2];
        if (!(command & 0x80000000u) && (command & 0x40000000u))
            command = (command & 0xFF) % 27;
        ctx.command = command;
        if (command == kFIOASYNC)
            changing(ctx, 0);
        if (ctx.file.motor && changes_position(command))
            ctx.engine.begin_change(ctx.file.minor);
    };
    op.predict = [](Context &ctx) {
        Block b = set_up_block(ctx);
        ctx.address = b.at;
        ctx.result_at = b.args.word[0];
        ctx.count = 0;
        if (ctx.command == kFIOASYNC && b.readable) {
            ctx.count = ctx.process->memory().load<std::uint32_t>(b.at);
            arming(ctx, ctx.count != 0);
        }
        return predicted("ioctl " + std::to_string(ctx.command) + " on a " +
                             (ctx.file.motor ? "motor" : "interrupt") + " file",
                         {expected_ioctl(*ctx.process, ctx.file, ctx.command, b)});
    };
    op.call = [](Context &ctx) { return ctx.process->ioctl(int(ctx.file.fd), ctx.command, ctx.address); };
    op.effect = [](Context &ctx, const Outcome &out) {
        feature(40 + (ctx.command < 32 ? ctx.command : 32), unsigned(out.result < 0 ? -out.result : 1));
        if (ctx.file.motor && changes_position(ctx.command))
            ctx.engine.end_change(ctx.file.minor);
        if (ctx.command == kFIOASYNC)
            changed(ctx);
        if (out.result != 0)
            return;
        if (ctx.command == kFIOASYNC) {
            ctx.slot->async = ctx.count != 0;
            return;
        }
        if (!ctx.file.motor)
            return;
        Engine &e = ctx.engine;
        unsigned axis = ctx.file.minor;
        std::uint32_t w0 = ctx.result_at;
        if (changes_position(ctx.command)) {
            if (ctx.command == MIVO_MOTOR_SET_BEMF_OFFSET)
                e.set_bemf_offset(axis, std::int16_t(std::uint16_t(w0)));
            if (ctx.command == MIVO_MOTOR_SET_BEMF_CALIBRATE)
                e.set_bemf_calibrate(axis, std::uint16_t(w0));
            // A period before the change, inside the call, went unobserved.
            std::vector<const Observation *> window = e.observations(out.first, out.last);
            if (window.empty() || window.front()->periods != window.back()->periods)
                e.unobserved_period(axis);
            return;
        }
        check_getter(ctx, out);
    };
    return op;
}

Operation fcntl_operation() {
    Operation op{"fcntl", {1, 1, 1}, Target::OpenSlot};
    op.prepare = [](Context &ctx) { changing(ctx, ctx.fields[2] % 3 == 0 ? ctx.proc->pid : 0); };
    op.predict = [](Context &ctx) {
        static const char *const what[] = {"fcntl F_SETOWN", "fcntl O_ASYNC on", "fcntl O_ASYNC off"};
        if (ctx.fields[2] % 3 == 1)
            arming(ctx, true);
        return predicted(what[ctx.fields[2] % 3], {0});
    };
    op.call = [](Context &ctx) {
        sim::Process &proc = *ctx.process;
        int fd = int(ctx.slot->fd);
        switch (ctx.fields[2] % 3) {
        case 0:
            return proc.fcntl(fd, sim::kF_SETOWN, proc.pid());
        case 1:
            return proc.fcntl(fd, sim::kF_SETFL, sim::kO_ASYNC);
        default:
            return proc.fcntl(fd, sim::kF_SETFL, 0);
        }
    };
    op.effect = [](Context &ctx, const Outcome &out) {
        changed(ctx);
        if (out.result != 0)
            return;
        switch (ctx.fields[2] % 3) {
        case 0:
            ctx.slot->owner = ctx.proc->pid;
            break;
        case 1:
            ctx.slot->async = true;
            break;
        default:
            ctx.slot->async = false;
            break;
        }
    };
    return op;
}

// --- the harness's own operations -------------------------------------------------------

Operation signal_operation() {
    Operation op{"signal", {1, 1}};
    op.act = [](Context &ctx) {
        Engine &e = ctx.engine;
        int signal = ctx.fields[1] % 2 ? rel::kSIGIO : rel::kSIGUSR1;
        Proc &p = e.proc(ctx.fields[0]);
        e.kernel().send_signal(p.pid, signal);
        if (tracing())
            std::fprintf(stderr, "signal %d to process %d\n", signal, p.pid);
        e.kernel().run_for(20 * sim::kMicrosecond);
    };
    return op;
}

// A signal at an interrupt point just after the next servo edge: where the
// period wakes the call that sleeps, or in the handler before it does.
Operation signal_at_wakeup_operation() {
    Operation op{"signal at a wake-up", {1, 1, 1}};
    op.act = [](Context &ctx) {
        int signal = ctx.fields[1] % 2 ? rel::kSIGIO : rel::kSIGUSR1;
        ctx.engine.signal_at_wakeup(ctx.engine.proc(ctx.fields[0]).pid, signal, ctx.fields[2] % 32 + 1);
    };
    return op;
}

Operation wait_operation() {
    Operation op{"wait", {1, 1}};
    op.act = [](Context &ctx) {
        sim::System &sys = ctx.engine.system();
        ctx.engine.kernel().run_for(sim::Nanoseconds(ctx.fields[0] % 32) * sys.board.motor_block().period() +
                                    sim::Nanoseconds(ctx.fields[1]) * sim::kMicrosecond);
    };
    return op;
}

Operation raise_operation() {
    Operation op{"raise", {1}};
    op.act = [](Context &ctx) {
        ctx.engine.raise(ctx.fields[0] % 16);
        ctx.engine.kernel().run_for(10 * sim::kMicrosecond);
    };
    return op;
}

// Sources 1 to 15 (the servo source stays healthy: its stuck case has tests of its own).
Operation stick_operation() {
    Operation op{"stick", {1, 1}};
    op.act = [](Context &ctx) {
        ctx.engine.set_stuck(1 + ctx.fields[0] % 15, ctx.fields[1] & 1);
        ctx.engine.kernel().run_for(10 * sim::kMicrosecond);
    };
    return op;
}

Operation fail_kmalloc_operation() {
    Operation op{"fail kmalloc", {1}};
    op.act = [](Context &ctx) { ctx.engine.fail_kmalloc_at(ctx.fields[0] % 8 + 1); };
    return op;
}

// A fault the stand-in injects into one module load: the nth ioremap,
// cdev_add or request_irq of it fails.
struct LoadFault {
    enum Kind { Ioremap, CdevAdd, RequestIrq, ChrdevRegion, RequestRegion, Kinds } kind;
    unsigned n;
};
// The stand-in's call behind each kind.
constexpr sim::KernelFault kLoadFaultCalls[LoadFault::Kinds] = {
    sim::KernelFault::Ioremap, sim::KernelFault::CdevAdd, sim::KernelFault::RequestIrq,
    sim::KernelFault::ChrdevRegion, sim::KernelFault::RequestRegion};

// What the load gives with the fault, and the device it leaves out.
std::pair<long, std::optional<unsigned>> faulted_load(bool motor, const LoadFault &f) {
    switch (f.kind) {
    case LoadFault::Ioremap:
        // The motor module maps its window first, then the board set-up's
        // ranges (skipped when they cannot be mapped); the interrupt module
        // the bus set-up's range (skipped likewise), then its controller.
        return {f.n == (motor ? 1u : 2u) ? kENOMEM : 0, std::nullopt};
    case LoadFault::CdevAdd:
        // The device is logged and left out; the others serve.
        return {0, f.n <= (motor ? 4u : 16u) ? std::optional<unsigned>(f.n - 1) : std::nullopt};
    case LoadFault::RequestIrq:
        return {!motor && f.n == 1 ? kENOMEM : 0, std::nullopt};
    case LoadFault::ChrdevRegion:
        // One region a module, reserved first.
        return {f.n == 1 ? kENOMEM : 0, std::nullopt};
    case LoadFault::RequestRegion:
        // The motor module claims its window first, then the board set-up's
        // ranges (skipped when taken); the interrupt module the bus set-up's
        // range (skipped likewise), then its controller.
        return {f.n == (motor ? 1u : 2u) ? kEBUSY : 0, std::nullopt};
    case LoadFault::Kinds:
        break;
    }
    return {0, std::nullopt};
}

void module_operation(Engine &e, bool motor, bool load, std::optional<LoadFault> fault = std::nullopt) {
    long result;
    bool may_fail = e.kmalloc_may_fail();
    sim::Kernel &kernel = e.kernel();
    if (motor && load) {
        bool loaded = e.motor_loaded(), base = e.interrupt_loaded();
        Held held = e.interrupt_minor_open(0);
        auto [faulted, missing] =
            fault ? faulted_load(true, *fault) : std::pair{0L, std::optional<unsigned>()};
        if (!loaded)
            e.motor_module_loaded(); // its periods may begin before insmod returns
        result = kernel.insmod(rel::probe_module_path());
        if (loaded)
            Engine::expect(result, {kEEXIST}, "second load of the motor module");
        else if (!base)
            Engine::expect(result, {kENOENT}, "load of the motor module without the interrupt module");
        else if (faulted != 0) // the window's mapping comes before source 0's registration
            Engine::expect(result, {faulted}, "load of the motor module");
        else
            Engine::expect(result, refused_if(held, kEBUSY, {0, may_fail ? kENOMEM : 0}),
                           "load of the motor module");
        if (!loaded && result == 0) {
            e.motor_module_loaded();
            e.missing_minor(true) = missing;
        }
    } else if (motor) {
        bool loaded = e.motor_loaded();
        result = kernel.rmmod(rel::kProbeModule);
        if (!loaded)
            Engine::expect(result, {kENOENT}, "unload of the motor module that is not loaded");
        else
            Engine::expect(result, refused_if(e.files_open(true), kEWOULDBLOCK, {0}),
                           "unload of the motor module");
        if (result == 0)
            e.missing_minor(true).reset();
    } else if (load) {
        bool loaded = e.interrupt_loaded();
        auto [faulted, missing] =
            fault ? faulted_load(false, *fault) : std::pair{0L, std::optional<unsigned>()};
        result = kernel.insmod(sim::System::module_path("mivointerrupt"));
        if (loaded)
            Engine::expect(result, {kEEXIST}, "second load of the interrupt module");
        else
            Engine::expect(result, {faulted, may_fail ? kENOMEM : faulted}, "load of the interrupt module");
        if (!loaded && result == 0)
            e.missing_minor(false) = missing;
    } else {
        bool loaded = e.interrupt_loaded();
        result = kernel.rmmod("mivointerrupt");
        if (!loaded)
            Engine::expect(result, {kENOENT}, "unload of the interrupt module that is not loaded");
        else
            Engine::expect(result,
                           refused_if(e.motor_loaded() ? Held::Yes : e.files_open(false), kEWOULDBLOCK, {0}),
                           "unload of the interrupt module");
        if (result == 0) {
            e.missing_minor(false).reset();
            e.interrupt_module_unloaded();
        }
    }
    feature(50 + motor * 2 + load, unsigned(result < 0 ? -result : 0));
}

Operation module_op(const char *name, bool motor) {
    Operation op{name, {1}};
    op.act = [motor](Context &ctx) { module_operation(ctx.engine, motor, ctx.fields[0] & 1); };
    return op;
}

Operation load_with_fault_operation() {
    Operation op{"load with a fault", {1, 1, 1}};
    op.act = [](Context &ctx) {
        bool motor = ctx.fields[0] % 2 == 0;
        LoadFault fault{LoadFault::Kind(ctx.fields[1] % LoadFault::Kinds),
                        ctx.fields[2] % (motor ? 4 : 16) + 1};
        sim::Kernel &kernel = ctx.engine.kernel();
        kernel.fail_at(kLoadFaultCalls[fault.kind], fault.n);
        module_operation(ctx.engine, motor, true, fault);
        for (sim::KernelFault call : kLoadFaultCalls)
            kernel.fail_at(call, 0);
    };
    return op;
}

// Unload while a file is open: refused; then the files that keep the module
// are closed (and the motor module unloaded, for the interrupt module), and
// the unload goes through.
Operation unload_open_operation() {
    Operation op{"unload with a file open", {1}};
    op.act = [](Context &ctx) {
        Engine &e = ctx.engine;
        bool motor = ctx.fields[0] % 2 == 0;
        auto loaded = [&] { return motor ? e.motor_loaded() : e.interrupt_loaded(); };
        if (!loaded())
            return;
        module_operation(e, motor, false);
        if (!loaded() || !e.close_files(motor))
            return;
        if (!motor && e.motor_loaded()) {
            if (!e.close_files(true))
                return;
            module_operation(e, true, false);
            if (e.motor_loaded())
                return;
        }
        module_operation(e, motor, false);
    };
    return op;
}

// The first page of the process's buffer goes away (or comes back, zeroed),
// also under a call that sleeps on it.
Operation unmap_buffer_operation() {
    Operation op{"unmap a buffer", {1}};
    op.act = [](Context &ctx) {
        Proc &p = ctx.engine.proc(ctx.fields[0]);
        sim::Process *process = ctx.engine.kernel().process(p.pid);
        if (!process)
            return;
        sim::UserMemory &memory = process->memory();
        if (memory.mapped(p.valid, sim::UserMemory::Read))
            memory.unmap(p.valid, sim::UserMemory::kPageSize);
        else
            memory.map(p.valid, sim::UserMemory::kPageSize, sim::UserMemory::ReadWrite);
        ctx.engine.memory_changed(p);
    };
    return op;
}

// A kernel client (the test module irqclient, loaded for the call and
// unloaded after it) calls one of the interrupt module's functions with a
// source from the whole byte and any mode and callback: a source out of
// range, a free one, or a held one where the call would not change the hold
// (register), predicted from who holds what. A register that succeeds is
// undone at once.
Operation client_operation() {
    Operation op{"kernel client call", {1, 1, 1}};
    op.act = [](Context &ctx) {
        Engine &e = ctx.engine;
        sim::Kernel &kernel = e.kernel();
        unsigned call = ctx.fields[0] % 5;
        int source = std::int8_t(std::uint8_t(ctx.fields[1])); // unregister and time take an int
        std::uint8_t byte = std::uint8_t(ctx.fields[1]);
        std::uint8_t mode = std::uint8_t(ctx.fields[2]);
        bool in_range = call == 1 || call == 4 ? source >= 0 && source < 16 : byte < 16;
        unsigned minor = in_range ? (call == 1 || call == 4 ? unsigned(source) : byte) : 0;
        Held held = !in_range                        ? Held::No
                    : minor == 0 && e.motor_loaded() ? Held::Yes
                                                     : e.interrupt_minor_open(minor);
        if (held == Held::Maybe || (held == Held::Yes && call != 0))
            return; // would take a file's source from it, or cannot be told
        long loaded = kernel.insmod(sim::System::module_path("irqclient"));
        Engine::expect(loaded, {e.interrupt_loaded() ? 0 : kENOENT}, "load of the test client");
        if (loaded != 0)
            return;
        auto fn = [&kernel](const char *name) { return kernel.module_symbol("irqclient", name); };
        long result = 0;
        long refusal = in_range ? (call == 0 ? kEBUSY : kEACCES) : kEINVAL;
        std::string what = "kernel client's ";
        switch (call) {
        case 0:
            what += "register";
            result = reinterpret_cast<int (*)(std::uint8_t, std::uint8_t, int)>(fn("irqclient_register"))(
                byte, mode, mode & 1);
            if (in_range && held == Held::No)
                refusal = 0;
            break;
        case 1:
            what += "unregister";
            result = reinterpret_cast<int (*)(int)>(fn("irqclient_unregister"))(source);
            break;
        case 2:
            what += "enable";
            result = reinterpret_cast<int (*)(std::uint8_t)>(fn("irqclient_enable"))(byte);
            break;
        case 3:
            what += "disable";
            result = reinterpret_cast<int (*)(std::uint8_t)>(fn("irqclient_disable"))(byte);
            break;
        default: {
            what += "time";
            long sec = 0, usec = 0;
            result =
                reinterpret_cast<int (*)(int, long *, long *)>(fn("irqclient_time"))(source, &sec, &usec);
            break;
        }
        }
        Engine::expect(result, {refusal},
                       what + " of source " + std::to_string(call == 1 || call == 4 ? source : byte));
        feature(3000 + call, unsigned(-result));
        // The client gives back what it took as it goes.
        Engine::expect(kernel.rmmod("irqclient"), {0}, "unload of the test client");
    };
    return op;
}

std::vector<Operation> make_operations() {
    std::vector<Operation> table(kOps);
    table[kOpenMotor] = open_operation("open of a motor file", true);
    table[kOpenInterrupt] = open_operation("open of an interrupt file", false);
    table[kClose] = close_operation();
    table[kRead] = transfer_operation("read", true);
    table[kWrite] = transfer_operation("write", false);
    table[kIoctl] = ioctl_operation();
    table[kFcntl] = fcntl_operation();
    table[kSignal] = signal_operation();
    table[kWait] = wait_operation();
    table[kRaise] = raise_operation();
    table[kFailKmalloc] = fail_kmalloc_operation();
    table[kMotorModule] = module_op("motor module", true);
    table[kInterruptModule] = module_op("interrupt module", false);
    table[kSignalAtWakeup] = signal_at_wakeup_operation();
    table[kStick] = stick_operation();
    table[kLoadWithFault] = load_with_fault_operation();
    table[kUnloadOpen] = unload_open_operation();
    table[kUnmapBuffer] = unmap_buffer_operation();
    table[kClient] = client_operation();
    return table;
}

} // namespace

const std::vector<Operation> &operations() {
    static const std::vector<Operation> table = make_operations();
    return table;
}

} // namespace mivo::fuzz
