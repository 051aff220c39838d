/* Tasks, sleeping and signals as driver code sees them. */
#ifndef _LINUX_SCHED_H
#define _LINUX_SCHED_H

#include "types.h"
#include "../asm/signal.h"

#define TASK_RUNNING		0
#define TASK_INTERRUPTIBLE	1

struct task_struct {
	volatile long state;
	pid_t pid;
	char comm[16];
};

/* The task in whose context the CPU runs (the interrupted one in a handler). */
struct task_struct *__sim_get_current(void);
#define current __sim_get_current()

#define set_current_state(state_value) (current->state = (state_value))

/* Gives up the CPU. A task whose state is not TASK_RUNNING sleeps until woken. */
void schedule(void);

int signal_pending(struct task_struct *task);

#endif
