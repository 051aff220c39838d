/*
 * bench_kernel.h -- what the freestanding kernel of the ARM servo-path
 * program (kernel.c) offers its harness (servo_path.c)
 *
 * The kernel here is only as much of one as the two modules need to start
 * and to run servo periods: memory from a fixed arena, register windows that
 * are plain memory, one interrupt line, a clock that the harness moves, and
 * the wait-queue, log and user-copy calls of the modules' process side.
 */
/* Kernel style, like the module sources it is built with. */
/* clang-format off */
#ifndef _BENCH_KERNEL_H
#define _BENCH_KERNEL_H

#include <linux/types.h>
#include <linux/interrupt.h>

/* The FPGA motor block's 1024-byte window, as plain memory. */
extern u16 bench_motor_regs[512];

/*
 * The FPGA interrupt controller's window: a page of its own, kept read-only,
 * so that every store to it traps and the harness can give the status
 * register its write-one-to-clear behaviour (harness.c).
 */
extern u16 bench_irq_regs[2048];
#define BENCH_IRQ_ENABLE	0	/* word index of the enable register */
#define BENCH_IRQ_STATUS	1	/* word index of the status register */

/* The handler that the interrupt module requested, and for which line. */
extern irqreturn_t (*bench_irq_handler)(int, void *, struct pt_regs *);
extern unsigned int bench_irq_line;

/* Time of day that do_gettimeofday reports. */
extern long bench_seconds, bench_microseconds;

/* Stops the program with a message: a kernel call that the bench never makes. */
void bench_fail(const char *what) __attribute__((noreturn));
void bench_print(const char *text);
void bench_print_number(long value);

#endif /* _BENCH_KERNEL_H */
