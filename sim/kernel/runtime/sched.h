// The kernel stand-in's processes and their scheduler (sched.cpp, process.cpp).
#pragma once

#include "kernel/runtime/coroutine.h"
#include "kernel/runtime/files.h"
#include "kernel/runtime/kapi_types.h"
#include "kernel/runtime/kernel.h"

#include <array>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

namespace sim {

struct ProcessState {
    Kernel &kernel;
    Pid pid;
    std::string name;
    std::shared_ptr<UserMemory> memory = std::make_shared<UserMemory>();
    std::shared_ptr<FileTable> files = std::make_shared<FileTable>();
    k::task_struct task{};
    std::map<int, SignalAction> actions;
    std::uint64_t pending_signals = 0;
    std::array<int, 64> signal_codes{}; // si_code of each pending signal (the last sender's)
    int delivering_code = 0;            // of the signal whose handler runs
    ProcessBody body;
    std::unique_ptr<Coroutine> coroutine;
    bool queued = false;
    bool exited = false;
    int exit_status = 0;
    Nanoseconds slice_start = 0;
    std::exception_ptr failure; // an exception that left the body

    ProcessState(Kernel &k, Pid p, std::string n) : kernel(k), pid(p), name(std::move(n)) {}
};

// Thrown inside a process's coroutine to leave its body (exit, fatal signal).
struct ProcessExit {
    int status;
};

struct Scheduler {
    std::map<Pid, std::unique_ptr<Process>> processes;
    std::unordered_map<const k::task_struct *, ProcessState *> tasks;
    std::deque<ProcessState *> runqueue;
    ProcessState *current = nullptr;
    k::task_struct idle_task{};
    Pid next_pid = 1;
    bool scheduling = false; // run_until is on the stack
    bool need_resched = false;
    bool sleeping_calls = false; // user copies and GFP_KERNEL allocations are scheduling points
};

} // namespace sim
