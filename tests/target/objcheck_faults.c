/*
 * objcheck_faults.c -- code that the board or a 2.6 ARM kernel cannot take,
 * one fault for each -DFAULT_..., for the test of scripts/arm-objcheck.sh.
 * Without a FAULT_ macro it is clean kernel code, exporting one function of
 * its own as a module does.
 */
#include "kbuild_records.h"

typedef unsigned int u32;
typedef unsigned long long u64;

int objcheck_counter;

int objcheck_clean(int a, int b, int (*fn)(int))
{
	objcheck_counter += a / b;	/* 32-bit division: a kernel helper */
	return fn(a) + (int)(((u64)a << b) >> 3);	/* fn: a call through a pointer */
}
KERNEL_EXPORT(objcheck_clean);

#ifdef FAULT_CLZ
int objcheck_fault(u32 x)
{
	return __builtin_clz(x);	/* an instruction on ARMv5, a helper below */
}
#endif

#ifdef FAULT_LDRD
long long objcheck_fault(long long *p)
{
	return p[1];
}
#endif

#ifdef FAULT_SMUGGLED
/* clz in an object that still says ARMv4T */
int objcheck_fault(u32 x)
{
	int r;

	__asm__(".inst 0xe16f0f11" : "=r"(r) : "r"(x));
	return r;
}
#endif

#ifdef FAULT_DIV64
long long objcheck_fault(long long a, long long b)
{
	return a / b;
}
#endif

#ifdef FAULT_MOD64
u64 objcheck_fault(u64 a, u32 b)
{
	return a % b;
}
#endif

#ifdef FAULT_DOUBLE
double objcheck_fault(double a, int b)
{
	return a * b;
}
#endif

#ifdef FAULT_FLOAT
float objcheck_fault(float a)
{
	return a + 1.5f;
}
#endif

#ifdef FAULT_FPA
/* an FPA load (ldfs f0, [r0]), the kind of code a floating-point emulator traps */
void objcheck_fault(void)
{
	__asm__ volatile(".inst 0xed900100");
}
#endif

#ifdef FAULT_COPROCESSOR
u32 objcheck_fault(void)
{
	u32 id;

	__asm__ volatile("mrc p15, 0, %0, c0, c0, 0" : "=r"(id));
	return id;
}
#endif

#ifdef FAULT_EXTERN
/* built position-independent, reached through the global offset table */
extern int objcheck_extern;

int objcheck_fault(void)
{
	return objcheck_extern;
}
#endif

#ifdef FAULT_UNKNOWN_SYMBOL
/* what spin_lock_init becomes on a kernel with spin lock debugging: a call
 * that a kernel without it does not export */
struct spinlock;
void __spin_lock_init(struct spinlock *lock);

void objcheck_fault(struct spinlock *lock)
{
	__spin_lock_init(lock);
}
#endif

#ifdef FAULT_EXPORT
/* a name that the kernel exports itself */
int kfifo_init(void)
{
	return objcheck_counter;
}
KERNEL_EXPORT(kfifo_init);
#endif
