/* Fixed-width types of the kernel, with the board's sizes where they matter. */
#ifndef _LINUX_TYPES_H
#define _LINUX_TYPES_H

#include "stddef.h"
#include "../asm/types.h"

/* Taken from the compiler, so both follow the target's own width. */
typedef __SIZE_TYPE__		size_t;
typedef __PTRDIFF_TYPE__	ssize_t;
typedef long long		loff_t;
typedef u32			dev_t;
/* long is 4 bytes on the 32-bit board but 8 on a 64-bit Linux host. */
typedef long			time_t;
typedef long			suseconds_t;
typedef unsigned int		gfp_t;
typedef int			pid_t;

#endif
