#ifndef _LINUX_TIME_H
#define _LINUX_TIME_H

/* What the board's header makes visible besides its own names comes with
 * these, no more (scripts/kernel-visibility.py checks it). */
#include "spinlock.h"

struct timeval {
	time_t tv_sec;		/* seconds */
	suseconds_t tv_usec;	/* microseconds */
};

void do_gettimeofday(struct timeval *tv);

#endif
