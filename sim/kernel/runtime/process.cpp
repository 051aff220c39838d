// Processes and signals: their making and their end, the system calls of a
// process beside its files' (files.cpp), and signal delivery on the way back
// to user space.
#include "kernel/runtime/kernel_state.h"

#include <cstdio>
#include <stdexcept>

namespace sim {

namespace {
constexpr int kSigKill = 9;

// Consulted twice: send_signal drops such a signal before it becomes pending, and return_to_user
// tests again because the disposition may have gone back to default since the signal was sent.
bool default_ignored(int signal) {
    return signal == SIGCHLD || signal == 23 /* SIGURG */ || signal == 28 /* SIGWINCH */;
}
} // namespace

Pid Kernel::spawn(const std::string &name, ProcessBody body) {
    return start_task(name, std::move(body), nullptr);
}

Pid Kernel::spawn_thread(Pid parent, const std::string &name, ProcessBody body) {
    Process *owner = process(parent);
    if (!owner || owner->exited())
        throw std::invalid_argument("spawn_thread: no live process " + std::to_string(parent));
    return start_task(name, std::move(body), owner->s_.get());
}

// Builds the kernel's record first, then the Process that owns it, then the coroutine that runs
// the body. The coroutine holds plain pointers to both, which stay valid because the process table
// takes ownership below.
Pid Kernel::start_task(const std::string &name, ProcessBody body, ProcessState *share_with) {
    Pid pid = s_->sched.next_pid++;
    auto ps = std::make_unique<ProcessState>(*this, pid, name);
    ProcessState *p = ps.get();
    if (share_with) { // a thread: one address space, one descriptor table, the same handlers
        p->memory = share_with->memory;
        p->files = share_with->files;
        p->actions = share_with->actions;
    }
    p->task.pid = pid;
    // A name longer than comm is cut to fit, with its terminating zero; name() still returns it
    // whole.
    std::snprintf(p->task.comm, sizeof p->task.comm, "%s", name.c_str());
    p->body = std::move(body);
    auto process = std::make_unique<Process>(std::move(ps));
    Process *raw = process.get();
    p->coroutine = std::make_unique<Coroutine>([this, p, raw] {
        // No exception may leave the coroutine: an exit or a fatal signal arrives as ProcessExit
        // with its status, and anything else is kept in failure with status 1.
        try {
            p->body(*raw);
        } catch (const ProcessExit &e) {
            p->exit_status = e.status;
        } catch (...) {
            p->failure = std::current_exception();
            p->exit_status = 1;
        }
        s_->exit_process(*p);
    });
    s_->sched.tasks[&p->task] = p;
    s_->sched.processes[pid] = std::move(process);
    s_->enqueue(p);
    return pid;
}

// Descriptors are closed only by the last process that shares the table; a thread that ends
// earlier just drops its reference.
void KernelState::exit_process(ProcessState &p) {
    if (p.files.use_count() == 1) {
        // Starts again from the first entry each time, since closing a file changes the map; the
        // loop relies on close_file removing the entry.
        while (!p.files->fds.empty())
            close_file(p, p.files->fds.begin()->first);
    }
    p.files.reset();
    p.exited = true;
}

Process *Kernel::process(Pid pid) {
    auto it = s_->sched.processes.find(pid);
    return it == s_->sched.processes.end() ? nullptr : it->second.get();
}

Process *Kernel::current_process() {
    return s_->sched.current ? process(s_->sched.current->pid) : nullptr;
}

std::size_t Kernel::live_processes() const {
    std::size_t n = 0;
    for (auto &[pid, process] : s_->sched.processes)
        n += !process->exited();
    return n;
}

// Signal numbers 1 to 63 fit the 64-bit pending mask. An ignored signal leaves no trace, so it
// does not interrupt a sleep either.
void Kernel::send_signal(Pid pid, int signal, int code) {
    Process *target = process(pid);
    if (!target || target->exited() || signal <= 0 || signal >= 64)
        return;
    ProcessState &p = *target->s_;
    auto it = p.actions.find(signal);
    SignalAction::Kind kind = it == p.actions.end() ? SignalAction::Kind::Default : it->second.kind;
    if (kind == SignalAction::Kind::Ignore ||
        (kind == SignalAction::Kind::Default && default_ignored(signal)))
        return;
    // One bit per signal: a second send before delivery merges with the first, and its code
    // replaces the earlier one.
    p.pending_signals |= std::uint64_t(1) << signal;
    p.signal_codes[std::size_t(signal)] = code;
    if (p.task.state & TASK_INTERRUPTIBLE)
        s_->wake(&p);
}

Process::Process(std::unique_ptr<ProcessState> state) : s_(std::move(state)) {}
Process::~Process() = default;
Pid Process::pid() const {
    return s_->pid;
}
const std::string &Process::name() const {
    return s_->name;
}
UserMemory &Process::memory() {
    return *s_->memory;
}
int Process::signal_code() const {
    return s_->delivering_code;
}
bool Process::exited() const {
    return s_->exited;
}
int Process::exit_status() const {
    return s_->exit_status;
}

// Delivers pending signals and gives up the CPU when the time slice is over or
// someone else was woken: the return to user space.
void Process::return_to_user() {
    KernelState &k = s_->kernel.state();
    // The mask is read again on each pass, so signals that a handler raises are delivered before
    // the return too.
    while (s_->pending_signals) {
        // Lowest number first: with 2 and 15 pending the mask is 0x8004, so 2 is taken, then 15.
        int signal = __builtin_ctzll(s_->pending_signals);
        s_->pending_signals &= ~(std::uint64_t(1) << signal);
        auto it = s_->actions.find(signal);
        // A copy, so that a handler may replace its own disposition while it runs.
        SignalAction action = it == s_->actions.end() ? SignalAction{} : it->second;
        if (signal == kSigKill) {
            // A real kernel runs no more of the process's code: its files
            // are released and its frames left as they are.
            s_->exit_status = 128 + signal;
            // Called here because an abandoned coroutine never reaches the exit_process call at
            // its end.
            k.exit_process(*s_);
            s_->coroutine->abandon();
        }
        if (action.kind == SignalAction::Kind::Handler) {
            s_->delivering_code = s_->signal_codes[std::size_t(signal)];
            action.handler(signal);
            s_->delivering_code = 0;
        } else if (action.kind == SignalAction::Kind::Default && !default_ignored(signal)) {
            // Unwinds the body to the catch in start_task; signal 15, for example, gives status
            // 143.
            throw ProcessExit{128 + signal};
        }
    }
    bool slice_over = k.clock.now() - s_->slice_start >= k.costs.timeslice;
    if (slice_over || (k.sched.need_resched && !k.sched.runqueue.empty())) {
        // Queued before suspending, or nothing would run this process again.
        k.enqueue(s_.get());
        s_->coroutine->suspend();
    }
}

// --- signals, time, exit ------------------------------------------------------------------

long Process::kill(Pid pid, int signal) {
    return syscall([&]() -> long {
        if (signal < 0 || signal >= 64)
            return -EINVAL;
        Process *target = s_->kernel.process(pid);
        if (!target || target->exited())
            return -ESRCH;
        // Signal 0 only tests that the target exists and is live.
        if (signal != 0)
            s_->kernel.send_signal(pid, signal);
        return 0;
    });
}

long Process::sigaction(int signal, SignalAction action) {
    return syscall([&]() -> long {
        if (signal <= 0 || signal >= 64 || signal == kSigKill)
            return -EINVAL;
        // Ignoring a signal also discards one already pending.
        if (action.kind == SignalAction::Kind::Ignore)
            s_->pending_signals &= ~(std::uint64_t(1) << signal);
        s_->actions[signal] = std::move(action);
        return 0;
    });
}

long Process::sleep_for(Nanoseconds duration) {
    return syscall([&]() -> long {
        KernelState &k = s_->kernel.state();
        ProcessState *self = s_.get();
        bool done = false;
        // The event refers to done on this stack frame, so it must have fired or been cancelled
        // before the function returns.
        Clock::EventId id = k.clock.schedule_in(duration, [&k, self, &done] {
            done = true;
            if (self->task.state & TASK_INTERRUPTIBLE)
                k.wake(self);
        });
        // A wake-up alone does not end the sleep; only the timer or a pending signal does, and the
        // timer wins if both have come.
        while (!done) {
            self->task.state = TASK_INTERRUPTIBLE;
            k.schedule();
            self->task.state = TASK_RUNNING;
            if (!done && self->pending_signals) {
                k.clock.cancel(id);
                return -EINTR;
            }
        }
        return 0;
    });
}

long Process::yield() {
    return syscall([&]() -> long {
        KernelState &k = s_->kernel.state();
        k.enqueue(s_.get());
        s_->coroutine->suspend();
        return 0;
    });
}

void Process::exit(int status) {
    throw ProcessExit{status};
}

} // namespace sim
