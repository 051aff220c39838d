/*
 * board_io.h -- the board's I/O accessors and interrupt masking, for the
 * freestanding ARM build of the servo path
 *
 * Included before everything else (-include), ahead of the kernel headers'
 * declarations of the same functions, so that each module source compiles
 * against our kernel headers as it does on the host while every register
 * access is one plain volatile load or store and every mask of the
 * processor's interrupts is the CPSR sequence of an ARMv4 kernel, inlined as
 * a 2.6 ARM kernel inlines them. The definitions are inline only (gnu_inline):
 * no out-of-line copy exists, so a call that was not inlined fails the link.
 */
/* Kernel style, like the module sources it is built with. */
/* clang-format off */
#ifndef _BENCH_ARM_BOARD_IO_H
#define _BENCH_ARM_BOARD_IO_H

#include <linux/types.h>

#define BENCH_INLINE extern __inline__ __attribute__((gnu_inline, always_inline))

BENCH_INLINE u8 __raw_readb(const volatile void *addr)
{
	return *(const volatile u8 *)addr;
}

BENCH_INLINE u16 __raw_readw(const volatile void *addr)
{
	return *(const volatile u16 *)addr;
}

BENCH_INLINE u32 __raw_readl(const volatile void *addr)
{
	return *(const volatile u32 *)addr;
}

BENCH_INLINE void __raw_writeb(u8 value, volatile void *addr)
{
	*(volatile u8 *)addr = value;
}

BENCH_INLINE void __raw_writew(u16 value, volatile void *addr)
{
	*(volatile u16 *)addr = value;
}

BENCH_INLINE void __raw_writel(u32 value, volatile void *addr)
{
	*(volatile u32 *)addr = value;
}

#ifdef __arm__
/* ARMv4 has no cpsid: read CPSR, set the I bit, write the control field. */
BENCH_INLINE unsigned long __sim_local_irq_save(void)
{
	unsigned long flags, masked;

	__asm__ __volatile__("mrs	%0, cpsr\n\t"
			     "orr	%1, %0, #128\n\t"
			     "msr	cpsr_c, %1"
			     : "=r"(flags), "=r"(masked) : : "memory", "cc");
	return flags;
}

BENCH_INLINE void __sim_local_irq_restore(unsigned long flags)
{
	__asm__ __volatile__("msr	cpsr_c, %0" : : "r"(flags) : "memory", "cc");
}

BENCH_INLINE void sim_local_irq_disable(void)
{
	unsigned long masked;

	__asm__ __volatile__("mrs	%0, cpsr\n\t"
			     "orr	%0, %0, #128\n\t"
			     "msr	cpsr_c, %0"
			     : "=r"(masked) : : "memory", "cc");
}

BENCH_INLINE void sim_local_irq_enable(void)
{
	unsigned long unmasked;

	__asm__ __volatile__("mrs	%0, cpsr\n\t"
			     "bic	%0, %0, #128\n\t"
			     "msr	cpsr_c, %0"
			     : "=r"(unmasked) : : "memory", "cc");
}
#endif

/* A kernel without spin lock debugging checks nothing at a lock. */
struct __sim_spinlock;

BENCH_INLINE void __sim_spin_lock_check(struct __sim_spinlock *lock)
{
	(void)lock;
}

#endif /* _BENCH_ARM_BOARD_IO_H */
