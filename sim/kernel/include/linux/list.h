/* Doubly linked list heads, as the kernel's wait queues use them. */
#ifndef _LINUX_LIST_H
#define _LINUX_LIST_H

#include "types.h"
#include "../asm/system.h"
#include "../asm/ptrace.h"	/* as the board's brings it, through its prefetch */

struct list_head {
	struct list_head *next, *prev;
};

#define LIST_HEAD_INIT(name) { &(name), &(name) }

static inline void INIT_LIST_HEAD(struct list_head *list)
{
	list->next = list;
	list->prev = list;
}

#endif
