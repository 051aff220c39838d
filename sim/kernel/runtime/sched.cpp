// Wait queues and scheduling: the run queue, the scheduler loop that the host
// thread runs as the CPU's idle context, sleeping and waking.
#include "kernel/runtime/kernel_state.h"

#include <stdexcept>

namespace sim {

namespace {

// head->prev is written last because the line before it still needs the old tail; written earlier,
// it would make the entry point at itself.
void list_add_tail(k::list_head *entry, k::list_head *head) {
    entry->prev = head->prev;
    entry->next = head;
    head->prev->next = entry;
    head->prev = entry;
}

// Leaves the entry pointing at itself, the mark for "on no queue" that prepare_to_wait() and
// finish_wait() test.
void list_del_init(k::list_head *entry) {
    entry->prev->next = entry->next;
    entry->next->prev = entry->prev;
    entry->next = entry->prev = entry;
}

} // namespace

ProcessState *KernelState::process_of(const k::task_struct *task) const {
    auto it = sched.tasks.find(task);
    return it == sched.tasks.end() ? nullptr : it->second;
}

// The queued flag keeps a process from entering the run queue twice: a second wake before it has
// run adds nothing. run_until() clears the flag when it takes the process off.
void KernelState::enqueue(ProcessState *p) {
    if (!p->queued && !p->exited) {
        p->queued = true;
        sched.runqueue.push_back(p);
    }
}

void KernelState::wake(ProcessState *p) {
    p->task.state = TASK_RUNNING;
    // The current process already has the CPU. Resetting its state is enough, since schedule()
    // then finds it runnable and requeues it instead of letting it sleep.
    if (p != sched.current)
        enqueue(p);
    sched.need_resched = true;
}

void KernelState::schedule() {
    if (irq.depth() > 0)
        fatal("schedule() called in interrupt context (a handler tried to sleep)");
    if (!irq.enabled())
        fatal("schedule() called with interrupts disabled");
    ProcessState *p = sched.current;
    if (!p)
        fatal("schedule() called in the idle context");
    if (p->task.state == TASK_RUNNING) {
        enqueue(p);
    } else if ((p->task.state & TASK_INTERRUPTIBLE) && (p->pending_signals != 0)) {
        p->task.state = TASK_RUNNING; // a pending signal keeps an interruptible task awake
        return;
    }
    // Returns control to run_until(), behind its resume() call. A process that suspends in a
    // sleeping state is not requeued here; it needs wake() to run again.
    p->coroutine->suspend();
}

// Both checks come before the sleeping_calls test, so a misplaced call is caught even when it
// would not have switched.
void KernelState::might_sleep(const char *what) {
    if (irq.depth() > 0)
        fatal("sleeping function %s called in interrupt context", what);
    if (!irq.enabled())
        fatal("sleeping function %s called with the CPU's interrupts off", what);
    if (sched.sleeping_calls && sched.current && !sched.runqueue.empty())
        schedule();
}

ProcessState &KernelState::process_context(const char *what) {
    if (irq.depth() > 0)
        fatal("%s called in interrupt context", what);
    if (!sched.current)
        fatal("%s called without a process context", what);
    return *sched.current;
}

void Kernel::set_sleeping_calls(bool on) {
    s_->sched.sleeping_calls = on;
}

bool Kernel::run_until(const std::function<bool()> &pred, Nanoseconds deadline) {
    KernelState &s = *s_;
    if (s.sched.current || s.sched.scheduling)
        fatal("the scheduler was entered from a process or from itself");
    s.sched.scheduling = true;
    bool result = false;
    for (;;) {
        if (pred()) {
            result = true;
            break;
        }
        // Tested after pred, so a condition that holds exactly at the deadline still counts as
        // success.
        if (s.clock.now() >= deadline)
            break;
        if (s.irqs_pending()) {
            s.take_interrupt(); // the idle context takes interrupts at once
            continue;
        }
        s.irq.streak = false;
        if (!s.sched.runqueue.empty()) {
            ProcessState *p = s.sched.runqueue.front();
            s.sched.runqueue.pop_front();
            p->queued = false;
            s.sched.current = p;
            s.sched.need_resched = false;
            s.clock.advance(s.costs.context_switch);
            p->slice_start = s.clock.now();
            p->coroutine->resume();
            s.sched.current = nullptr;
            // The coroutine is destroyed on the host's side, after resume() has returned, because
            // a process cannot free the stack it runs on.
            if (p->exited)
                p->coroutine.reset();
            if (p->failure) {
                // The throw skips the end of the function, so scheduling is cleared first; left
                // set, it would make the next run_until() fatal.
                std::exception_ptr failure = p->failure;
                p->failure = nullptr;
                s.sched.scheduling = false;
                std::rethrow_exception(failure);
            }
            continue;
        }
        Nanoseconds next;
        if (!s.clock.next_event(next))
            break; // nothing can ever happen again
        // With a deadline of 1000 and the next event at 1500, the clock stops at 1000, pred gets a
        // last test and the deadline check ends the loop. An event at exactly 1000 still runs.
        if (next > deadline) {
            s.clock.advance_to(deadline);
            continue;
        }
        s.clock.run_next_event();
    }
    s.sched.scheduling = false;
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

} // namespace sim

namespace k {
extern "C" {

struct task_struct *__sim_get_current(void) {
    sim::Scheduler &s = sim::kstate().sched;
    // Between processes there is no current one; the idle task takes its place, so callers never
    // get null.
    return s.current ? &s.current->task : &s.idle_task;
}

int signal_pending(struct task_struct *task) {
    sim::ProcessState *p = sim::kstate().process_of(task);
    return p && p->pending_signals != 0;
}

void schedule(void) {
    sim::kstate().schedule();
}

void prepare_to_wait(wait_queue_head_t *q, wait_queue_t *wait, int state) {
    if (wait->task_list.next == &wait->task_list)
        sim::list_add_tail(&wait->task_list, &q->task_list);
    // The entry is linked and the state set before interrupt_point(). A wake-up from there on
    // finds the entry and makes the state TASK_RUNNING again, so the schedule() that follows
    // requeues the process rather than leaving it asleep.
    __sim_get_current()->state = state;
    sim::kstate().interrupt_point();
}

void finish_wait(wait_queue_head_t *q, wait_queue_t *wait) {
    (void)q;
    __sim_get_current()->state = TASK_RUNNING;
    if (wait->task_list.next != &wait->task_list)
        sim::list_del_init(&wait->task_list);
    sim::kstate().interrupt_point();
}

void __wake_up(wait_queue_head_t *q, unsigned int mode, int /* nr_exclusive */) {
    sim::KernelState &s = sim::kstate();
    list_head *pos = q->task_list.next;
    while (pos != &q->task_list) {
        // Read before the wake, because list_del_init() makes pos->next point to pos itself and
        // the loop would never get past it.
        list_head *next = pos->next;
        wait_queue_t *wait = reinterpret_cast<wait_queue_t *>(reinterpret_cast<char *>(pos) -
                                                              offsetof(wait_queue_t, task_list));
        sim::ProcessState *p = s.process_of(wait->task);
        // Waiters whose state is not in mode stay linked and asleep. The exclusive count is
        // ignored, so every matching waiter is woken.
        if (p && (wait->task->state & long(mode))) {
            s.wake(p);
            sim::list_del_init(pos); // the sleeper is off the queue once woken
        }
        pos = next;
    }
    s.interrupt_point();
}

} // extern "C"
} // namespace k
