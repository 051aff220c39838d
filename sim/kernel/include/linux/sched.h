/* Tasks, sleeping and signals as driver code sees them. */
#ifndef _LINUX_SCHED_H
#define _LINUX_SCHED_H

/* What the board's header makes visible besides its own names comes with
 * these, no more (scripts/kernel-visibility.py checks it). */
#include "signal.h"
#include "slab.h"
#include "time.h"
#include "kobject.h"

/* Declared only, as on the board. */
struct dentry;
struct file;
struct module;

#define TASK_RUNNING		0
#define TASK_INTERRUPTIBLE	1

struct task_struct {
	volatile long state;
	pid_t pid;
	char comm[16];
};

#define set_current_state(state_value) (current->state = (state_value))

/* Gives up the CPU. A task whose state is not TASK_RUNNING sleeps until woken. */
void schedule(void);

int signal_pending(struct task_struct *task);

#endif
