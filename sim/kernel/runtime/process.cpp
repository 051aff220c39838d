// System calls of simulated processes: the VFS layer between a process and the
// drivers' file operations, and signal delivery on the way back to user space.
#include "kernel/runtime/kernel_state.h"

#include <cerrno>
#include <climits>

namespace sim {

namespace {
constexpr int kSigKill = 9;
constexpr unsigned kFIONCLEX = 0x5450, kFIOCLEX = 0x5451, kFIONBIO = 0x5421, kFIOASYNC = 0x5452;
constexpr unsigned kSettableFlags = kO_NONBLOCK | kO_ASYNC;

bool default_ignored(int signal) {
    return signal == SIGCHLD || signal == 23 || signal == 28;
}
} // namespace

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
    while (s_->pending_signals) {
        int signal = __builtin_ctzll(s_->pending_signals);
        s_->pending_signals &= ~(std::uint64_t(1) << signal);
        auto it = s_->actions.find(signal);
        SignalAction action = it == s_->actions.end() ? SignalAction{} : it->second;
        if (signal == kSigKill) {
            // A real kernel runs no more of the process's code: its files
            // are released and its frames left as they are.
            s_->exit_status = 128 + signal;
            k.exit_process(*s_);
            s_->coroutine->abandon();
        }
        if (action.kind == SignalAction::Kind::Handler) {
            s_->delivering_code = s_->signal_codes[std::size_t(signal)];
            action.handler(signal);
            s_->delivering_code = 0;
        } else if (action.kind == SignalAction::Kind::Default && !default_ignored(signal)) {
            throw ProcessExit{128 + signal};
        }
    }
    bool slice_over = k.clock.now() - s_->slice_start >= k.costs.timeslice;
    if (slice_over || (k.need_resched && !k.runqueue.empty())) {
        k.enqueue(s_.get());
        s_->coroutine->suspend();
    }
}

template <typename Call> long Process::syscall(Call call) {
    KernelState &k = s_->kernel.state();
    if (k.current != s_.get())
        fatal("process %d made a system call outside its own context", s_->pid);
    for (;;) {
        k.clock.advance(k.costs.syscall);
        s_->kernel.interrupt_point();
        long result = call();
        if (result == -kERESTARTSYS) {
            int signal = s_->pending_signals ? __builtin_ctzll(s_->pending_signals) : 0;
            auto it = s_->actions.find(signal);
            bool restart =
                signal == 0 || (it != s_->actions.end() && it->second.kind == SignalAction::Kind::Handler &&
                                it->second.restart);
            if (restart) {
                return_to_user(); // runs the handler, then the call starts again
                continue;
            }
            result = -EINTR;
        }
        return_to_user();
        return result;
    }
}

// --- files ------------------------------------------------------------------------------

void KernelState::close_file(ProcessState &p, int fd) {
    auto it = p.files->fds.find(fd);
    if (it == p.files->fds.end())
        return;
    std::shared_ptr<OpenFile> of = std::move(it->second);
    p.files->fds.erase(it);
    fput(std::move(of));
}

void KernelState::fput(std::shared_ptr<OpenFile> of) {
    if (of.use_count() > 1)
        return; // a system call of another thread still uses it
    k::file *f = &of->file;
    if (f->f_op && f->f_op->release)
        f->f_op->release(&of->node->inode, f);
    for (auto &[fa, entry] : fasync_entries) {
        if (fa->fa_file == f)
            fatal("a file of %s was closed while still on an asynchronous notification list",
                  of->node->path.c_str());
    }
    if (f->f_op)
        k::module_put(f->f_op->owner);
    --open_files;
}

long Process::open(const std::string &path, int flags) {
    return syscall([&]() -> long {
        KernelState &k = s_->kernel.state();
        auto node_it = k.nodes.find(path);
        if (node_it == k.nodes.end())
            return -ENOENT;
        std::shared_ptr<DeviceNode> node = node_it->second;
        k::cdev *cdev = k::__sim_cdev_of(&node->inode);
        if (!cdev)
            return -ENXIO;
        auto of = std::make_unique<OpenFile>();
        of->node = node;
        of->dentry.d_inode = &node->inode;
        of->file.f_dentry = &of->dentry;
        of->file.f_op = cdev->ops;
        of->file.f_flags = unsigned(flags);
        node->inode.i_cdev = cdev;
        if (!k::try_module_get(cdev->ops ? cdev->ops->owner : nullptr))
            return -ENXIO;
        if (cdev->ops && cdev->ops->open) {
            int err = cdev->ops->open(&node->inode, &of->file);
            if (err) {
                k::module_put(cdev->ops->owner);
                return err;
            }
        }
        int fd = 3;
        while (s_->files->fds.count(fd))
            ++fd;
        s_->files->fds[fd] = std::move(of);
        ++k.open_files;
        return fd;
    });
}

long Process::close(int fd) {
    return syscall([&]() -> long {
        if (!s_->files->fds.count(fd))
            return -EBADF;
        s_->kernel.state().close_file(*s_, fd);
        return 0;
    });
}

namespace {
// A descriptor's file, held for the length of one system call.
class FileRef {
  public:
    FileRef(ProcessState &p, int fd) {
        auto it = p.files->fds.find(fd);
        if (it != p.files->fds.end())
            of_ = it->second;
    }
    ~FileRef() {
        if (of_)
            kstate().fput(std::move(of_));
    }
    FileRef(const FileRef &) = delete;
    FileRef &operator=(const FileRef &) = delete;
    k::file *get() const { return of_ ? &of_->file : nullptr; }

  private:
    std::shared_ptr<OpenFile> of_;
};

void *user_pointer(std::uint32_t address) {
    return reinterpret_cast<void *>(std::uintptr_t(address));
}

// read and write: the checks of the VFS, then the driver's operation (op) on
// count bytes at buffer. A file opened only for the other direction
// (refused_mode) is a bad descriptor; verify is access_ok's direction.
template <typename Operation>
long transfer(ProcessState &p, int fd, std::uint32_t buffer, std::uint32_t count,
              Operation k::file_operations::*op, unsigned refused_mode, int verify) {
    FileRef ref(p, fd);
    k::file *f = ref.get();
    if (!f || (f->f_flags & O_ACCMODE) == refused_mode)
        return -EBADF;
    if (!f->f_op || !(f->f_op->*op))
        return -EINVAL;
    if (count > unsigned(INT_MAX)) // a negative ssize_t on the board
        return -EINVAL;
    if (!k::__sim_access_ok(verify, user_pointer(buffer), count))
        return -EFAULT;
    return (f->f_op->*op)(f, static_cast<char *>(user_pointer(buffer)), count, &f->f_pos);
}
} // namespace

long Process::read(int fd, std::uint32_t buffer, std::uint32_t count) {
    return syscall(
        [&] { return transfer(*s_, fd, buffer, count, &k::file_operations::read, O_WRONLY, VERIFY_WRITE); });
}

long Process::write(int fd, std::uint32_t buffer, std::uint32_t count) {
    return syscall(
        [&] { return transfer(*s_, fd, buffer, count, &k::file_operations::write, O_RDONLY, VERIFY_READ); });
}

namespace {
long set_async(k::file *f, int fd, bool on) {
    if (bool(f->f_flags & FASYNC) != on && f->f_op && f->f_op->fasync) {
        int err = f->f_op->fasync(fd, f, on);
        if (err < 0)
            return err;
    }
    f->f_flags = on ? (f->f_flags | FASYNC) : (f->f_flags & ~unsigned(FASYNC));
    return 0;
}
} // namespace

long Process::ioctl(int fd, unsigned int command, std::uint32_t argument) {
    return syscall([&]() -> long {
        FileRef ref(*s_, fd);
        k::file *f = ref.get();
        if (!f)
            return -EBADF;
        switch (command) { // the commands that the VFS answers itself
        case kFIOCLEX:
        case kFIONCLEX:
            return 0;
        case kFIONBIO:
        case kFIOASYNC: {
            int on = 0;
            if (s_->memory->copy_from(&on, argument, sizeof on))
                return -EFAULT;
            if (command == kFIOASYNC)
                return set_async(f, fd, on != 0);
            f->f_flags = on ? (f->f_flags | O_NONBLOCK) : (f->f_flags & ~unsigned(O_NONBLOCK));
            return 0;
        }
        default:
            break;
        }
        if (!f->f_op || !f->f_op->ioctl)
            return -ENOTTY;
        return f->f_op->ioctl(f->f_dentry->d_inode, f, command, argument);
    });
}

long Process::fcntl(int fd, int command, long argument) {
    return syscall([&]() -> long {
        FileRef ref(*s_, fd);
        k::file *f = ref.get();
        if (!f)
            return -EBADF;
        switch (command) {
        case kF_GETFL:
            return long(f->f_flags);
        case kF_SETFL: {
            long err = set_async(f, fd, (argument & kO_ASYNC) != 0);
            if (err)
                return err;
            f->f_flags = (f->f_flags & ~kSettableFlags) | (unsigned(argument) & kSettableFlags);
            return 0;
        }
        case kF_SETOWN:
            f->f_owner.pid = k::pid_t(argument);
            return 0;
        case kF_GETOWN:
            return f->f_owner.pid;
        default:
            return -EINVAL;
        }
    });
}

// --- signals, time, exit ------------------------------------------------------------------

long Process::kill(Pid pid, int signal) {
    return syscall([&]() -> long {
        if (signal < 0 || signal >= 64)
            return -EINVAL;
        Process *target = s_->kernel.process(pid);
        if (!target || target->exited())
            return -ESRCH;
        if (signal != 0)
            s_->kernel.send_signal(pid, signal);
        return 0;
    });
}

long Process::sigaction(int signal, SignalAction action) {
    return syscall([&]() -> long {
        if (signal <= 0 || signal >= 64 || signal == kSigKill)
            return -EINVAL;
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
        Clock::EventId id = k.clock.schedule_in(duration, [&k, self, &done] {
            done = true;
            if (self->task.state & TASK_INTERRUPTIBLE)
                k.wake(self);
        });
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
