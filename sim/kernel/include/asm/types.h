/* The fixed-width types of the architecture, which <linux/types.h> and
 * <linux/bitops.h> give on. */
#ifndef __SIM_ASM_TYPES_H
#define __SIM_ASM_TYPES_H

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

#endif
