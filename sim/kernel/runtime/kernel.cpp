// The kernel stand-in's CPU, scheduler, processes and system calls.
#include "kernel/runtime/kernel_state.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace sim {

namespace {
Kernel *the_kernel = nullptr;

constexpr int kSigKill = 9;
// 2.6's spurious-interrupt accounting: of every window of 100,000
// interrupts on a line, more than 99,900 answered "not mine" switch it off.
constexpr unsigned kIrqWindow = 100000;
constexpr unsigned kIrqUnhandledLimit = 99900;
// The CPU in interrupt handling for longer than this with no process running
// is a livelock, which the board would not survive.
constexpr Nanoseconds kLivelockLimit = kSecond;

bool default_ignored(int signal) {
    return signal == SIGCHLD || signal == 23 /* SIGURG */ || signal == 28 /* SIGWINCH */;
}
} // namespace

void fatal(const char *format, ...) {
    std::va_list args;
    va_start(args, format);
    std::fputs("sim: fatal: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
    std::abort();
}

KernelState *live_state = nullptr;

void no_kernel_state() {
    fatal("kernel call without a kernel");
}

// --- CPU and interrupts -------------------------------------------------------

void KernelState::take_interrupt() {
    std::uint64_t pending = irqs_pending();
    if (!pending)
        return;
    unsigned irq = unsigned(__builtin_ctzll(pending));
    IrqAction &action = irqs[irq];
    if (!irq_streak) {
        irq_streak = true;
        irq_streak_start = clock.now();
    } else if (clock.now() - irq_streak_start > kLivelockLimit) {
        fatal("interrupt livelock on IRQ %u: handler %s of \"%s\" answered \"handled\" while the CPU did "
              "nothing but interrupt handling for %.3f s with no process running",
              irq, code_location(reinterpret_cast<const void *>(action.handler), false).function.c_str(),
              action.name.c_str(), double(clock.now() - irq_streak_start) / double(kSecond));
    }
    enter_irq_handler();
    clock.advance(costs.interrupt_entry);
    k::pt_regs regs{};
    irq_frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    k::irqreturn_t answer = action.handler(int(irq), action.dev_id, &regs);
    leave_irq_handler();
    ++interrupts_taken;
    // As 2.6 does: a line is switched off only when nearly every one of a
    // window of interrupts was answered "not mine"; a handler that answers
    // "handled" keeps its line on, whatever the line does.
    irqs_unhandled[irq] += (answer & IRQ_HANDLED) == 0;
    if (++irq_count[irq] < kIrqWindow)
        return;
    if (irqs_unhandled[irq] > kIrqUnhandledLimit) {
        char line[96];
        std::snprintf(line, sizeof line, "<0>irq %u: nobody cared, disabling it\n", irq);
        log_text(line);
        set_irq_disabled(irq, true);
    }
    irq_count[irq] = irqs_unhandled[irq] = 0;
}

void KernelState::run_injections() {
    while (!injections.empty() && injections.begin()->first <= interrupt_points) {
        auto action = std::move(injections.begin()->second);
        injections.erase(injections.begin());
        action();
    }
    if (injections.empty())
        resolve_plain_windows();
}

void Kernel::set_sleeping_calls(bool on) {
    s_->sleeping_calls = on;
}

void Kernel::interrupt_point() {
    s_->interrupt_point();
}

void Kernel::inject_at_point(std::uint64_t n, std::function<void()> action) {
    s_->injections.emplace(s_->interrupt_points + (n ? n : 1), std::move(action));
    s_->resolve_plain_windows();
}

bool Kernel::irqs_enabled() const {
    return s_->irqs_enabled();
}
bool Kernel::in_irq() const {
    return s_->irq_depth() > 0;
}
std::uint64_t Kernel::interrupt_points() const {
    return s_->interrupt_points;
}
std::uint64_t Kernel::interrupts_taken() const {
    return s_->interrupts_taken;
}

std::vector<unsigned> Kernel::requested_irqs() const {
    std::vector<unsigned> out;
    for (unsigned i = 0; i < IrqLines::kCount; ++i) {
        if (s_->irq_requested(i))
            out.push_back(i);
    }
    return out;
}

namespace {
k::irqreturn_t dummy_handler(int, void *, k::pt_regs *) {
    return IRQ_NONE;
}
} // namespace

bool Kernel::hold_irq(unsigned irq, const std::string &name) {
    if (irq >= IrqLines::kCount || s_->irq_requested(irq))
        return false;
    s_->irqs[irq] = {dummy_handler, 0, name, nullptr};
    s_->set_irq_requested(irq, true);
    return true;
}

// --- processes and the scheduler ------------------------------------------------

ProcessState *KernelState::process_of(const k::task_struct *task) const {
    auto it = tasks.find(task);
    return it == tasks.end() ? nullptr : it->second;
}

void KernelState::enqueue(ProcessState *p) {
    if (!p->queued && !p->exited) {
        p->queued = true;
        runqueue.push_back(p);
    }
}

void KernelState::wake(ProcessState *p) {
    p->task.state = TASK_RUNNING;
    if (p != current)
        enqueue(p);
    need_resched = true;
}

void KernelState::schedule() {
    if (irq_depth() > 0)
        fatal("schedule() called in interrupt context (a handler tried to sleep)");
    if (!irqs_enabled())
        fatal("schedule() called with interrupts disabled");
    ProcessState *p = current;
    if (!p)
        fatal("schedule() called in the idle context");
    if (p->task.state == TASK_RUNNING) {
        enqueue(p);
    } else if ((p->task.state & TASK_INTERRUPTIBLE) && (p->pending_signals != 0)) {
        p->task.state = TASK_RUNNING; // a pending signal keeps an interruptible task awake
        return;
    }
    p->coroutine->suspend();
}

Kernel::Kernel(Clock &clock, Bus &bus, IrqLines &lines, KernelCosts costs)
    : s_(std::make_unique<KernelState>(*this, clock, bus, lines, costs)) {
    if (the_kernel)
        fatal("a second kernel was created while one exists");
    the_kernel = this;
    live_state = s_.get();
    k::__sim_io = {};
    k::__sim_io.irqs_enabled = true;
    k::__sim_io.clock = reinterpret_cast<k::__sim_io_clock *>(&clock.words()); // the same layout (kapi.cpp)
    KernelState *state = s_.get();
    bus.set_plain_listener([state] { state->resolve_plain_windows(); });
    lines.set_listener([](void *data) { static_cast<KernelState *>(data)->note_irq_state(); }, state);
    s_->idle_task.pid = 0;
    std::snprintf(s_->idle_task.comm, sizeof s_->idle_task.comm, "swapper");
}

Kernel::~Kernel() {
    // Kill what still runs, so that its files are closed through their drivers.
    for (int round = 0; round < 8 && live_processes() > 0; ++round) {
        for (auto &[pid, process] : s_->processes) {
            if (!process->exited())
                send_signal(pid, kSigKill);
        }
        run(s_->clock.now() + kSecond);
    }
    if (live_processes() > 0)
        std::fprintf(stderr, "sim: %zu process(es) could not be stopped at shutdown\n", live_processes());
    else
        unload_all_modules();
    s_->bus.set_plain_listener(nullptr);
    s_->lines.set_listener(nullptr, nullptr);
    k::__sim_io = {};
    the_kernel = nullptr;
    live_state = nullptr;
}

Kernel &Kernel::instance() {
    if (!the_kernel)
        fatal("no kernel exists");
    return *the_kernel;
}

bool Kernel::exists() {
    return the_kernel != nullptr;
}
Clock &Kernel::clock() {
    return s_->clock;
}
Bus &Kernel::bus() {
    return s_->bus;
}
IrqLines &Kernel::lines() {
    return s_->lines;
}

Pid Kernel::spawn(const std::string &name, ProcessBody body) {
    return start_task(name, std::move(body), nullptr);
}

Pid Kernel::spawn_thread(Pid parent, const std::string &name, ProcessBody body) {
    Process *owner = process(parent);
    if (!owner || owner->exited())
        throw std::invalid_argument("spawn_thread: no live process " + std::to_string(parent));
    return start_task(name, std::move(body), owner->s_.get());
}

Pid Kernel::start_task(const std::string &name, ProcessBody body, ProcessState *share_with) {
    Pid pid = s_->next_pid++;
    auto ps = std::make_unique<ProcessState>(*this, pid, name);
    ProcessState *p = ps.get();
    if (share_with) { // a thread: one address space, one descriptor table, the same handlers
        p->memory = share_with->memory;
        p->files = share_with->files;
        p->actions = share_with->actions;
    }
    p->task.pid = pid;
    std::snprintf(p->task.comm, sizeof p->task.comm, "%s", name.c_str());
    p->body = std::move(body);
    auto process = std::make_unique<Process>(std::move(ps));
    Process *raw = process.get();
    p->coroutine = std::make_unique<Coroutine>([this, p, raw] {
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
    s_->tasks[&p->task] = p;
    s_->processes[pid] = std::move(process);
    s_->enqueue(p);
    return pid;
}

void KernelState::exit_process(ProcessState &p) {
    if (p.files.use_count() == 1) {
        while (!p.files->fds.empty())
            close_file(p, p.files->fds.begin()->first);
    }
    p.files.reset();
    p.exited = true;
}

Process *Kernel::process(Pid pid) {
    auto it = s_->processes.find(pid);
    return it == s_->processes.end() ? nullptr : it->second.get();
}

Process *Kernel::current_process() {
    return s_->current ? process(s_->current->pid) : nullptr;
}

std::size_t Kernel::live_processes() const {
    std::size_t n = 0;
    for (auto &[pid, process] : s_->processes)
        n += !process->exited();
    return n;
}

bool Kernel::run_until(const std::function<bool()> &pred, Nanoseconds deadline) {
    KernelState &s = *s_;
    if (s.current || s.scheduling)
        fatal("the scheduler was entered from a process or from itself");
    s.scheduling = true;
    bool result = false;
    for (;;) {
        if (pred()) {
            result = true;
            break;
        }
        if (s.clock.now() >= deadline)
            break;
        if (s.irqs_pending()) {
            s.take_interrupt(); // the idle context takes interrupts at once
            continue;
        }
        s.irq_streak = false;
        if (!s.runqueue.empty()) {
            ProcessState *p = s.runqueue.front();
            s.runqueue.pop_front();
            p->queued = false;
            s.current = p;
            s.need_resched = false;
            s.clock.advance(s.costs.context_switch);
            p->slice_start = s.clock.now();
            p->coroutine->resume();
            s.current = nullptr;
            if (p->exited)
                p->coroutine.reset();
            if (p->failure) {
                std::exception_ptr failure = p->failure;
                p->failure = nullptr;
                s.scheduling = false;
                std::rethrow_exception(failure);
            }
            continue;
        }
        Nanoseconds next;
        if (!s.clock.next_event(next))
            break; // nothing can ever happen again
        if (next > deadline) {
            s.clock.advance_to(deadline);
            continue;
        }
        s.clock.run_next_event();
    }
    s.scheduling = false;
    return result;
}

bool Kernel::run(Nanoseconds deadline) {
    return run_until([this] { return live_processes() == 0; }, deadline);
}

void Kernel::run_for(Nanoseconds duration) {
    Nanoseconds end = s_->clock.now() + duration;
    run_until([] { return false; }, end);
}

int Kernel::run_process(const std::string &name, ProcessBody body) {
    Pid pid = spawn(name, std::move(body));
    Process *p = process(pid);
    if (!run_until([p] { return p->exited(); }))
        throw std::runtime_error("process '" + name + "' did not finish: it sleeps and nothing will wake it");
    return p->exit_status();
}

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
    p.pending_signals |= std::uint64_t(1) << signal;
    p.signal_codes[std::size_t(signal)] = code;
    if (p.task.state & TASK_INTERRUPTIBLE)
        s_->wake(&p);
}

// --- memory and fault injection ---------------------------------------------------

bool KernelState::fault_now(KernelFault call) {
    CallCount &c = count_of(call);
    ++c.calls;
    if (c.fail_at != 0 && c.calls == c.fail_at) {
        c.fail_at = 0;
        return true;
    }
    return false;
}

std::size_t Kernel::kmalloc_bytes() const {
    return s_->kmalloc_bytes;
}
std::size_t Kernel::kmalloc_blocks() const {
    return s_->blocks.size();
}
std::uint64_t Kernel::kmalloc_calls() const {
    return s_->count_of(KernelFault::Kmalloc).calls;
}
void Kernel::fail_at(KernelFault call, std::uint64_t n) {
    KernelState::CallCount &c = s_->count_of(call);
    c.fail_at = n ? c.calls + n : 0;
}
void Kernel::fail_kmalloc_at(std::uint64_t n) {
    fail_at(KernelFault::Kmalloc, n);
}
void Kernel::fail_ioremap_at(std::uint64_t n) {
    fail_at(KernelFault::Ioremap, n);
}
void Kernel::fail_cdev_add_at(std::uint64_t n) {
    fail_at(KernelFault::CdevAdd, n);
}
void Kernel::fail_request_irq_at(std::uint64_t n) {
    fail_at(KernelFault::RequestIrq, n);
}
void Kernel::fail_register_chrdev_region_at(std::uint64_t n) {
    fail_at(KernelFault::ChrdevRegion, n);
}
void Kernel::fail_request_region_at(std::uint64_t n) {
    fail_at(KernelFault::RequestRegion, n);
}

// --- resources ------------------------------------------------------------------------

bool Kernel::claim_region(unsigned long start, unsigned long length, const std::string &name) {
    for (const Claim &c : s_->claims) {
        if (start <= c.resource.end && c.resource.start <= start + length - 1)
            return false;
    }
    Claim &c = s_->claims.emplace_back();
    c.name = name;
    c.resource.name = c.name.c_str();
    c.resource.start = start;
    c.resource.end = start + length - 1;
    c.resource.flags = IORESOURCE_BUSY | IORESOURCE_MEM;
    return true;
}

void Kernel::release_region(unsigned long start, unsigned long length) {
    s_->claims.remove_if(
        [&](const Claim &c) { return c.resource.start == start && c.resource.end == start + length - 1; });
}

std::vector<std::string> Kernel::claimed_regions() const {
    std::vector<std::string> out;
    for (const Claim &c : s_->claims) {
        char range[64];
        std::snprintf(range, sizeof range, " %08lx-%08lx", c.resource.start, c.resource.end);
        out.push_back(c.name + range);
    }
    return out;
}

std::size_t Kernel::mappings() const {
    return s_->live_mappings;
}

bool Kernel::chrdev_region_reserved(unsigned major, unsigned minor) const {
    std::uint32_t dev = MKDEV(major, minor);
    for (const ChrdevRegion &r : s_->chrdev_regions) {
        if (dev >= r.first && dev - r.first < r.count)
            return true;
    }
    return false;
}

bool Kernel::reserve_chrdev_region(unsigned major, unsigned minor, unsigned count, const std::string &name) {
    return k::register_chrdev_region(MKDEV(major, minor), count, name.c_str()) == 0;
}

std::size_t Kernel::reserved_chrdev_regions() const {
    return s_->chrdev_regions.size();
}
std::size_t Kernel::live_cdevs() const {
    return s_->cdevs.size();
}
std::size_t Kernel::fasync_entries() const {
    return s_->fasync_entries.size();
}
std::size_t Kernel::open_files() const {
    return s_->open_files;
}

// --- the kernel log ---------------------------------------------------------------------

void KernelState::log_text(const char *text) {
    // As 2.6 does: a level prefix counts only at the start of a line; a line
    // without one gets the default level; text after an unfinished line goes on
    // that line, prefix and all.
    for (const char *p = text; *p; ++p) {
        if (log_at_line_start) {
            if (!(p[0] == '<' && p[1] >= '0' && p[1] <= '7' && p[2] == '>'))
                log_open_line += "<4>";
            log_at_line_start = false;
        }
        if (*p == '\n') {
            log_bytes += log_open_line.size() + 1;
            log_lines.push_back(log_open_line);
            while (log_bytes > kLogBytes) {
                log_bytes -= log_lines.front().size() + 1;
                log_lines.pop_front();
                ++log_lines_lost;
            }
            if (log_listener)
                log_listener(log_open_line);
            log_open_line.clear();
            log_at_line_start = true;
        } else {
            log_open_line += *p;
        }
    }
}

std::vector<std::string> Kernel::dmesg() const {
    std::vector<std::string> out(s_->log_lines.begin(), s_->log_lines.end());
    if (!s_->log_at_line_start)
        out.push_back(s_->log_open_line);
    return out;
}

void Kernel::clear_log() {
    s_->log_lines.clear();
    s_->log_bytes = 0;
}

std::uint64_t Kernel::log_lines_lost() const {
    return s_->log_lines_lost;
}

void Kernel::set_log_listener(std::function<void(const std::string &)> listener) {
    s_->log_listener = std::move(listener);
}

void Kernel::time_of_day(long &seconds, long &microseconds) const {
    Nanoseconds now = s_->clock.now();
    seconds = long(s_->epoch_seconds + now / kSecond);
    microseconds = long((now % kSecond) / kMicrosecond);
}

void Kernel::set_epoch(std::uint64_t seconds_at_power_on) {
    s_->epoch_seconds = seconds_at_power_on;
}

// --- device nodes ---------------------------------------------------------------------------

void Kernel::mknod(const std::string &path, unsigned major, unsigned minor) {
    auto node = std::make_shared<DeviceNode>();
    node->path = path;
    node->major = major;
    node->minor = minor;
    node->inode.i_rdev = MKDEV(major, minor);
    s_->nodes[path] = std::move(node);
}

int Kernel::unlink(const std::string &path) {
    return s_->nodes.erase(path) == 1 ? 0 : -ENOENT;
}

} // namespace sim
