#ifndef _LINUX_BITOPS_H
#define _LINUX_BITOPS_H

#include "compiler.h"
#include "../asm/types.h"
#include "../asm/system.h"

/*
 * Number of the most significant set bit, counted from 1; 0 for 0.
 *
 * ARM cores before ARMv5 (the board's ARMv4T) have no clz instruction, and
 * the compiler's helper for it is nothing a kernel offers: there the bit is
 * found by halving, as the kernel's generic version does.
 */
#if defined(__arm__) && __ARM_ARCH < 5
static inline int fls(unsigned int x)
{
	int r = 32;

	if (!x)
		return 0;
	if (!(x & 0xffff0000u)) {
		x <<= 16;
		r -= 16;
	}
	if (!(x & 0xff000000u)) {
		x <<= 8;
		r -= 8;
	}
	if (!(x & 0xf0000000u)) {
		x <<= 4;
		r -= 4;
	}
	if (!(x & 0xc0000000u)) {
		x <<= 2;
		r -= 2;
	}
	if (!(x & 0x80000000u))
		r -= 1;
	return r;
}
#else
static inline int fls(unsigned int x)
{
	return x ? 32 - __builtin_clz(x) : 0;
}
#endif

#endif
