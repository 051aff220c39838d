// A simulated user process, as a program on the board sees it: its system
// calls, its signals' dispositions, its address space. The kernel's side of it
// is ProcessState (sched.h).
#pragma once

#include "board/clock.h"
#include "kernel/runtime/user_memory.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace sim {

class Kernel;
struct KernelState;
struct ProcessState;

// Signal disposition, as sigaction() sets it.
struct SignalAction {
    enum class Kind { Default, Ignore, Handler } kind = Kind::Default;
    std::function<void(int)> handler;
    bool restart = false; // SA_RESTART
};

using Pid = int;

// fcntl commands and the flags that go with them, as the board's C library has them.
constexpr int kF_GETFL = 3, kF_SETFL = 4, kF_SETOWN = 8, kF_GETOWN = 9;
constexpr int kO_RDONLY = 0, kO_WRONLY = 1, kO_RDWR = 2, kO_NONBLOCK = 04000, kO_ASYNC = 020000;

// A simulated user process. Its methods are its system calls, which return the
// value or -errno (after signals have been handled, as on return to user space).
class Process {
  public:
    ~Process();
    Pid pid() const;
    const std::string &name() const;
    UserMemory &memory();
    // Inside a signal handler: the signal's si_code, as SA_SIGINFO shows it
    // (0, SI_USER, for kill and the harness; the band for SIGIO from kill_fasync).
    int signal_code() const;

    long open(const std::string &path, int flags);
    long close(int fd);
    long read(int fd, std::uint32_t buffer, std::uint32_t count);
    long write(int fd, std::uint32_t buffer, std::uint32_t count);
    long ioctl(int fd, unsigned int command, std::uint32_t argument);
    long fcntl(int fd, int command, long argument);
    long kill(Pid pid, int signal);
    long sigaction(int signal, SignalAction action);
    // nanosleep(): sleeps in virtual time; a handled signal ends it with -EINTR.
    long sleep_for(Nanoseconds duration);
    long yield();
    // exit(): leaves the body at once; open files are closed.
    [[noreturn]] void exit(int status);

    bool exited() const;
    int exit_status() const;

    // Made by Kernel::spawn only (ProcessState is the kernel's own).
    explicit Process(std::unique_ptr<ProcessState> state);

  private:
    friend class Kernel;
    friend struct KernelState;
    template <typename Call> long syscall(Call call);
    void return_to_user();
    std::unique_ptr<ProcessState> s_;
};

using ProcessBody = std::function<void(Process &)>;

} // namespace sim
