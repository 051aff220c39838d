#ifndef _LINUX_TIME_H
#define _LINUX_TIME_H

#include "spinlock.h"

struct timeval {
	time_t tv_sec;		/* seconds */
	suseconds_t tv_usec;	/* microseconds */
};

void do_gettimeofday(struct timeval *tv);

#endif
