/* Wait queues: tasks sleep on a head and are woken from any context. */
#ifndef _LINUX_WAIT_H
#define _LINUX_WAIT_H

#include "list.h"
#include "sched.h"

typedef struct __wait_queue_head {
	struct list_head task_list;
} wait_queue_head_t;

typedef struct __wait_queue {
	unsigned int flags;
#define WQ_FLAG_EXCLUSIVE	0x01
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

static inline int waitqueue_active(wait_queue_head_t *q)
{
	return !list_empty(&q->task_list);
}

void prepare_to_wait(wait_queue_head_t *q, wait_queue_t *wait, int state);
void prepare_to_wait_exclusive(wait_queue_head_t *q, wait_queue_t *wait, int state);
void finish_wait(wait_queue_head_t *q, wait_queue_t *wait);

/* Wakes every non-exclusive sleeper and at most nr_exclusive exclusive ones. */
void __wake_up(wait_queue_head_t *q, unsigned int mode, int nr_exclusive);

#define wake_up(q)			__wake_up((q), TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE, 1)
#define wake_up_all(q)			__wake_up((q), TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE, 0)
#define wake_up_interruptible(q)	__wake_up((q), TASK_INTERRUPTIBLE, 1)
#define wake_up_interruptible_all(q)	__wake_up((q), TASK_INTERRUPTIBLE, 0)

#endif
