#ifndef _LINUX_BITOPS_H
#define _LINUX_BITOPS_H

/* Number of the most significant set bit, counted from 1; 0 for 0. */
static inline int fls(unsigned int x)
{
	return x ? 32 - __builtin_clz(x) : 0;
}

#endif
