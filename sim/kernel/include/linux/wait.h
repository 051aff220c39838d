/* Wait queues: tasks sleep on a head and are woken from any context. */
#ifndef _LINUX_WAIT_H
#define _LINUX_WAIT_H

#include "spinlock.h"
#include "../asm/current.h"

typedef struct __wait_queue_head {
	struct list_head task_list;
} wait_queue_head_t;

typedef struct __wait_queue {
	unsigned int flags;
#define WQ_FLAG_EXCLUSIVE	0x01	/* 2.6's; no sleeper here sets it (bench/arm's kernel tests it) */
	struct task_struct *task;
	struct list_head task_list;
} wait_queue_t;

#define DECLARE_WAIT_QUEUE_HEAD(name) \
	wait_queue_head_t name = { LIST_HEAD_INIT(name.task_list) }

#define DEFINE_WAIT(name)						\
	wait_queue_t name = {						\
		.flags = 0,						\
		.task = current,					\
		.task_list = LIST_HEAD_INIT((name).task_list),		\
	}

static inline void init_waitqueue_head(wait_queue_head_t *q)
{
	INIT_LIST_HEAD(&q->task_list);
}

void prepare_to_wait(wait_queue_head_t *q, wait_queue_t *wait, int state);
void finish_wait(wait_queue_head_t *q, wait_queue_t *wait);

/* Wakes every sleeper in one of the states of mode (no sleeper here is
 * exclusive, so nr_exclusive limits nothing). */
void __wake_up(wait_queue_head_t *q, unsigned int mode, int nr_exclusive);

/* TASK_INTERRUPTIBLE comes with <linux/sched.h>, which a user of this macro
 * includes itself, as on the board. */
#define wake_up_interruptible(q)	__wake_up((q), TASK_INTERRUPTIBLE, 1)

#endif
