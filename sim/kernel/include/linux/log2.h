/*
 * Rounds sizes up to powers of two and tests for them.
 */
#ifndef _LINUX_LOG2_H
#define _LINUX_LOG2_H

#include "bitops.h"

static inline unsigned int roundup_pow_of_two(unsigned int n)
{
	/* The - 1 keeps exact powers: 8 gives fls(7) = 3 and so 8, 9 gives fls(8) = 4 and so 16. */
	return 1U << fls(n - 1);
}

static inline int is_power_of_2(unsigned int n)
{
	return n != 0 && (n & (n - 1)) == 0;
}

#endif
