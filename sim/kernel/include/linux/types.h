/* Fixed-width types of the kernel, with the board's sizes where they matter. */
#ifndef _LINUX_TYPES_H
#define _LINUX_TYPES_H

#include "compiler.h"
#include "stddef.h"

/* signed is spelled out because plain char is unsigned on ARM. */
typedef signed char		s8;
typedef unsigned char		u8;
typedef signed short		s16;
typedef unsigned short		u16;
typedef signed int		s32;
typedef unsigned int		u32;
typedef signed long long	s64;
typedef unsigned long long	u64;

typedef u8			__u8;
typedef u16			__u16;
typedef u32			__u32;
typedef s32			__s32;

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
