// The operations of the system-call fuzzer, one table entry each: the fields
// it decodes, who makes it, what it may give and the call itself. The results
// are the ones the modules give for the arguments and the system's state, as
// worked out just before the call.
#include "syscall_engine.h"

#include "mivo/motor_ioctl.h"

#include <cstdio>

namespace mivo::fuzz {

namespace {

using namespace mivo::test; // the errno values
constexpr unsigned kFIONCLEX = 0x5450, kFIOCLEX = 0x5451, kFIONBIO = 0x5421, kFIOASYNC = 0x5452;

// --- opening and closing ----------------------------------------------------------------

Prediction predict_open(Context &ctx, bool motor) {
    Engine &e = ctx.engine;
    unsigned minor = ctx.count;
    Prediction p;
    if (motor) {
        p.what = "open of " + sim::motor_node(minor);
        Held busy = e.motor_minor_open(minor);
        if (!e.motor_loaded())
            p.results = {kENXIO};
        else
            p.results = refused_if(busy, kEBUSY, {kAnyFd, e.kmalloc_may_fail() ? kENOMEM : kAnyFd});
    } else {
        p.what = "open of " + sim::interrupt_node(minor);
        Held busy = minor == 0 && e.motor_loaded() ? Held::Yes : e.interrupt_minor_open(minor);
        if (!e.interrupt_loaded())
            p.results = {kENXIO};
        else
            p.results = refused_if(busy, kEBUSY, {kAnyFd});
    }
    return p;
}

Operation open_operation(const char *name, bool motor) {
    Operation op{name, {1, 1}, Target::FreeSlot};
    op.prepare = [motor](Context &ctx) { ctx.count = motor ? ctx.fields[1] % 4 : ctx.fields[1] % 16; };
    op.predict = [motor](Context &ctx) { return predict_open(ctx, motor); };
    op.call = [motor](Context &ctx) {
        return ctx.process->open(motor ? sim::motor_node(ctx.count) : sim::interrupt_node(ctx.count),
                                 sim::kO_RDWR);
    };
    op.effect = [motor](Context &ctx, long result) {
        feature(motor ? 10 : 11, unsigned(result < 0 ? -result : 0));
        if (result >= 0) {
            *ctx.slot = {result, motor, ctx.count};
            ctx.engine.opened(*ctx.slot);
        }
    };
    return op;
}

Operation close_operation() {
    Operation op{"close", {1, 1}, Target::OpenSlot};
    op.predict = [](Context &ctx) {
        return Prediction{"close of descriptor " + std::to_string(ctx.slot->fd), {0}, {}};
    };
    op.call = [](Context &ctx) { return ctx.process->close(int(ctx.slot->fd)); };
    op.effect = [](Context &ctx, long) { ctx.slot->fd = -1; };
    return op;
}

// --- reads and writes -------------------------------------------------------------------

// A signal may end the call before `whole` bytes moved: with -EINTR when
// nothing had, else with the whole records moved by then.
std::vector<long> with_short_counts(long result, std::uint32_t whole) {
    std::vector<long> allowed = {result, kEINTR};
    for (std::uint32_t moved = 4; moved < whole; moved += 4)
        allowed.push_back(long(moved));
    return allowed;
}

// What a read or write of count bytes at `at` may give on a file of this kind.
std::vector<long> transfer_results(sim::Process &proc, bool is_read, bool motor, std::uint32_t at,
                                   std::uint32_t count) {
    if (!Engine::access_ok(at, count))
        return {kEFAULT}; // the kernel's own check, before the driver
    if (!motor)
        return {0};
    if (is_read && count < 4)
        return {long(count)}; // nothing to take, nothing written
    std::uint32_t bytes = is_read ? count & ~3u : count;
    unsigned need = is_read ? sim::UserMemory::Write : sim::UserMemory::Read;
    if (Engine::reachable(proc, at, bytes, need))
        return with_short_counts(long(count), bytes);
    // A fault ends the call after the whole records before it, if any.
    std::uint32_t reach = 0;
    while (reach + 4 <= bytes && Engine::reachable(proc, at + reach, 4, need))
        reach += 4;
    return reach ? with_short_counts(long(reach), reach) : std::vector<long>{kEFAULT};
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
    };
    op.predict = [is_read](Context &ctx) {
        const Slot &s = ctx.file;
        Prediction p;
        p.what = std::string(is_read ? "read of " : "write of ") + std::to_string(ctx.count) +
                 " bytes on descriptor " + std::to_string(s.fd) + ", a " + (s.motor ? "motor" : "interrupt") +
                 " file";
        p.results = transfer_results(*ctx.process, is_read, s.motor, ctx.address, ctx.count);
        // A call that a signal restarts looks its descriptor up again: if
        // another thread closed it meanwhile, the restart finds nothing there
        // (-EBADF) or the file opened since under the same number.
        p.restarted = [&ctx, is_read]() -> std::vector<long> {
            const Slot &s = ctx.file;
            const Slot *now = nullptr;
            for (const Slot &t : *ctx.table) {
                if (t.fd == s.fd)
                    now = &t;
            }
            if (!ctx.engine.restart() || (now && now->motor == s.motor && now->minor == s.minor))
                return {};
            std::vector<long> allowed = {kEBADF};
            if (now) {
                std::vector<long> other =
                    transfer_results(*ctx.process, is_read, now->motor, ctx.address, ctx.count);
                allowed.insert(allowed.end(), other.begin(), other.end());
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
    op.effect = [is_read](Context &ctx, long result) {
        feature((is_read ? 20 : 30) + ctx.file.motor, unsigned(result < 0 ? -result : 1));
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

Operation ioctl_operation() {
    // process, slot, command, block kind, result kind (or kRawWord0), words 0-3
    Operation op{"ioctl", {1, 1, 4, 1, 1, 4, 4, 4, 4}, Target::OpenSlot};
    op.prepare = [](Context &ctx) {
        // Half the commands from the table, the rest from the whole range.
        std::uint32_t command = ctx.fields[2];
        if (!(command & 0x80000000u) && (command & 0x40000000u))
            command = (command & 0xFF) % 27;
        ctx.command = command;
    };
    op.predict = [](Context &ctx) {
        Block b = set_up_block(ctx);
        ctx.address = b.at;
        return Prediction{"ioctl " + std::to_string(ctx.command) + " on a " +
                              (ctx.file.motor ? "motor" : "interrupt") + " file",
                          {expected_ioctl(*ctx.process, ctx.file, ctx.command, b)},
                          {}};
    };
    op.call = [](Context &ctx) { return ctx.process->ioctl(int(ctx.file.fd), ctx.command, ctx.address); };
    op.effect = [](Context &ctx, long result) {
        feature(40 + (ctx.command < 32 ? ctx.command : 32), unsigned(result < 0 ? -result : 1));
    };
    return op;
}

Operation fcntl_operation() {
    Operation op{"fcntl", {1, 1, 1}, Target::OpenSlot};
    op.predict = [](Context &ctx) {
        static const char *const what[] = {"fcntl F_SETOWN", "fcntl O_ASYNC on", "fcntl O_ASYNC off"};
        return Prediction{what[ctx.fields[2] % 3], {0}, {}};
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
    return op;
}

// --- the harness's own operations -------------------------------------------------------

Operation signal_operation() {
    Operation op{"signal", {1, 1}};
    op.act = [](Context &ctx) {
        Engine &e = ctx.engine;
        int signal = ctx.fields[1] % 2 ? rel::kSIGIO : rel::kSIGUSR1;
        sim::Pid pid = e.proc(ctx.fields[0]).pid;
        e.kernel().send_signal(pid, signal);
        if (tracing())
            std::fprintf(stderr, "signal %d to process %d\n", signal, pid);
        e.kernel().run_for(20 * sim::kMicrosecond);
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
        ctx.engine.system().board.fpga_irq().raise(ctx.fields[0] % 16);
        ctx.engine.kernel().run_for(10 * sim::kMicrosecond);
    };
    return op;
}

Operation fail_kmalloc_operation() {
    Operation op{"fail kmalloc", {1}};
    op.act = [](Context &ctx) { ctx.engine.fail_kmalloc_at(ctx.fields[0] % 8 + 1); };
    return op;
}

void module_operation(Engine &e, bool motor, bool load) {
    long result;
    bool may_fail = e.kmalloc_may_fail();
    sim::Kernel &kernel = e.kernel();
    if (motor && load) {
        bool loaded = e.motor_loaded(), base = e.interrupt_loaded();
        Held held = e.interrupt_minor_open(0);
        result = kernel.insmod(rel::probe_module_path());
        if (loaded)
            Engine::expect(result, {kEEXIST}, "second load of the motor module");
        else if (!base)
            Engine::expect(result, {kENOENT}, "load of the motor module without the interrupt module");
        else
            Engine::expect(result, refused_if(held, kEBUSY, {0, may_fail ? kENOMEM : 0}),
                           "load of the motor module");
    } else if (motor) {
        bool loaded = e.motor_loaded();
        result = kernel.rmmod(rel::kProbeModule);
        if (!loaded)
            Engine::expect(result, {kENOENT}, "unload of the motor module that is not loaded");
        else
            Engine::expect(result, refused_if(e.files_open(true), kEWOULDBLOCK, {0}),
                           "unload of the motor module");
    } else if (load) {
        bool loaded = e.interrupt_loaded();
        result = kernel.insmod(sim::System::module_path("mivointerrupt"));
        if (loaded)
            Engine::expect(result, {kEEXIST}, "second load of the interrupt module");
        else
            Engine::expect(result, {0, may_fail ? kENOMEM : 0}, "load of the interrupt module");
    } else {
        bool loaded = e.interrupt_loaded();
        result = kernel.rmmod("mivointerrupt");
        if (!loaded)
            Engine::expect(result, {kENOENT}, "unload of the interrupt module that is not loaded");
        else
            Engine::expect(result,
                           refused_if(e.motor_loaded() ? Held::Yes : e.files_open(false), kEWOULDBLOCK, {0}),
                           "unload of the interrupt module");
    }
    feature(50 + motor * 2 + load, unsigned(result < 0 ? -result : 0));
}

Operation module_op(const char *name, bool motor) {
    Operation op{name, {1}};
    op.act = [motor](Context &ctx) { module_operation(ctx.engine, motor, ctx.fields[0] & 1); };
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
    return table;
}

} // namespace

const std::vector<Operation> &operations() {
    static const std::vector<Operation> table = make_operations();
    return table;
}

} // namespace mivo::fuzz
