/*
 * servo_path.c -- the harness of the ARM servo-path program
 *
 * Loads both modules (their init functions, as insmod would), opens the four
 * axes, gives them gains and streams a set-point to each per servo period,
 * and runs servo periods by calling the interrupt module's handler as IRQ 32
 * would. Every period lies between bench_period_begin and bench_period_end,
 * every FIFO measurement between bench_fifo_begin and bench_fifo_end; the
 * counting script (count.sh) counts the instructions executed in between,
 * function by function, from qemu-arm's execution log.
 *
 * The interrupt controller's registers are plain memory on a read-only page:
 * a store to them traps, and the trap handler here plays the controller (the
 * enable register keeps what is written, the status register clears the bits
 * written as 1) and steps over the store. The store itself counts as the one
 * instruction it is on the board; the handler is harness, not counted.
 */
#include <linux/types.h>
#include <linux/kernel.h>
#include <linux/interrupt.h>
#include <linux/slab.h>
#include <linux/string.h>

#include "interrupt/mivointerrupt.h"
#include "motor/kfifo.h"
#include "motor/motor.h"
#include "mivo/motor_ioctl.h"

#include "bench_kernel.h"

#define BENCH_WARM_PERIODS	4	/* queues and loop state settle */
#define BENCH_PERIODS		8	/* counted; the script checks that they agree */
#define BENCH_FIFO_ROUNDS	4

int bench_interrupt_init(void);	/* the interrupt module's init, renamed */
int __sim_module_init(void);	/* the motor module's */

/* ---- system calls ---- */

#define BENCH_SYS_EXIT		1
#define BENCH_SYS_WRITE		4
#define BENCH_SYS_MPROTECT	125
#define BENCH_SYS_RT_SIGACTION	174
#define BENCH_SIGSEGV		11
#define BENCH_SA_SIGINFO	0x00000004
#define BENCH_SA_RESTORER	0x04000000
#define BENCH_PROT_READ		1
#define BENCH_PROT_WRITE	2

static long bench_syscall(long number, long a, long b, long c, long d)
{
	register long r0 __asm__("r0") = a;
	register long r1 __asm__("r1") = b;
	register long r2 __asm__("r2") = c;
	register long r3 __asm__("r3") = d;
	register long r7 __asm__("r7") = number;

	__asm__ __volatile__("swi	0"
			     : "+r"(r0)
			     : "r"(r1), "r"(r2), "r"(r3), "r"(r7)
			     : "memory");
	return r0;
}

static unsigned long bench_strlen(const char *s)
{
	unsigned long n = 0;

	while (s[n])
		n++;
	return n;
}

void bench_print(const char *text)
{
	bench_syscall(BENCH_SYS_WRITE, 1, (long)text, (long)bench_strlen(text), 0);
}

void bench_print_number(long value)
{
	char text[16];
	char *p = text + sizeof(text);
	unsigned long v = value < 0 ? 0ul - (unsigned long)value : (unsigned long)value;

	*--p = 0;
	do {
		*--p = (char)('0' + v % 10);
		v /= 10;
	} while (v);
	if (value < 0)
		*--p = '-';
	bench_print(p);
}

void bench_fail(const char *what)
{
	bench_print("servo_path: unexpected call: ");
	bench_print(what);
	bench_print("\n");
	bench_syscall(BENCH_SYS_EXIT, 2, 0, 0, 0);
	for (;;)
		;
}

/* ---- the interrupt controller, played by the trap handler ---- */

struct bench_sigaction {
	void (*handler)(int, void *, void *);
	unsigned long flags;
	void (*restorer)(void);
	unsigned long mask[2];
};

void bench_sigreturn(void);
__asm__(".text\n"
	".align 2\n"
	".global bench_sigreturn\n"
	".type bench_sigreturn, %function\n"
	"bench_sigreturn:\n"
	"	mov	r7, #173\n"	/* rt_sigreturn */
	"	swi	0\n");

static void bench_irq_page(long prot)
{
	bench_syscall(BENCH_SYS_MPROTECT, (long)bench_irq_regs, sizeof(bench_irq_regs), prot, 0);
}

/* What the controller does with a 16-bit store to one of its registers. */
static void bench_irq_store(unsigned long offset, u16 value)
{
	bench_irq_page(BENCH_PROT_READ | BENCH_PROT_WRITE);
	if (offset == 2 * BENCH_IRQ_ENABLE)
		bench_irq_regs[BENCH_IRQ_ENABLE] = value;
	else if (offset == 2 * BENCH_IRQ_STATUS)
		bench_irq_regs[BENCH_IRQ_STATUS] &= (u16)~value;
	else
		bench_fail("store to the interrupt controller outside its registers");
	bench_irq_page(BENCH_PROT_READ);
}

/*
 * SIGSEGV: siginfo's fault address at byte 12; in the ucontext, the saved
 * r0 to r15 from byte 32 (flags, link, stack, then the sigcontext's trap
 * number, error code and old mask).
 */
static void bench_trap(int signal, void *info, void *context)
{
	unsigned long address = *(unsigned long *)((char *)info + 12);
	unsigned long *regs = (unsigned long *)((char *)context + 32);
	u32 insn = *(const u32 *)regs[15];
	unsigned long offset = address - (unsigned long)bench_irq_regs;

	/* only strh: cond 000x xxx0 ... 1011 xxxx */
	if ((insn & 0x0e1000f0) != 0x000000b0 || offset >= 16)
		bench_fail("a fault other than a 16-bit store to the interrupt controller");
	bench_irq_store(offset, (u16)regs[(insn >> 12) & 15]);
	regs[15] += 4;
}

static void bench_raise_servo_source(void)
{
	bench_irq_page(BENCH_PROT_READ | BENCH_PROT_WRITE);
	bench_irq_regs[BENCH_IRQ_STATUS] |= 1u << MOT_SERVO_SOURCE;
	bench_irq_page(BENCH_PROT_READ);
}

/* ---- markers: the script counts what runs between them ---- */

#define BENCH_MARKER(name) \
	void name(void) __attribute__((noinline)); \
	void name(void) { __asm__ __volatile__("" ::: "memory"); }

BENCH_MARKER(bench_period_begin)
BENCH_MARKER(bench_period_end)
BENCH_MARKER(bench_fifo_begin)
BENCH_MARKER(bench_fifo_end)

/*
 * The FIFO measurements, each a function of its own so that the script can
 * tell them from the harness: put and get of one 4-byte record with the
 * processor's interrupts masked (the module's locked operations), the same
 * without masking, and a bare 4-byte copy (the kernel's memcpy, and one
 * 32-bit load and store).
 */
#define BENCH_MEASURE __attribute__((noinline))

BENCH_MEASURE void bench_fifo_locked(struct kfifo *fifo, const u32 *in, u32 *out)
{
	kfifo_put(fifo, (const unsigned char *)in, 4);
	kfifo_get(fifo, (unsigned char *)out, 4);
}

BENCH_MEASURE void bench_fifo_unlocked(struct kfifo *fifo, const u32 *in, u32 *out)
{
	__kfifo_put(fifo, (const unsigned char *)in, 4);
	__kfifo_get(fifo, (unsigned char *)out, 4);
}

BENCH_MEASURE void bench_copy_memcpy(const u32 *in, u32 *out)
{
	memcpy(out, in, 4);
}

BENCH_MEASURE void bench_copy_word(const u32 *in, u32 *out)
{
	*(volatile u32 *)out = *(const volatile u32 *)in;
}

/* ---- the run ---- */

static void bench_setup_axes(void)
{
	int k;

	for (k = 0; k < MOT_AXES; k++) {
		if (mot_axis_init(k))
			bench_fail("mot_axis_init");
		/* P, I and D all on: the longest path of the loop */
		mivo_mot_funcs[MIVO_MOTOR_SET_PIDV_GAINS](k, 2048, 64, 16384, 0, 0);
		mivo_mot_funcs[MIVO_MOTOR_SET_MAX_INTEGRAL](k, 100000, 0, 0, 0, 0);
	}
	/* samples: each motor turns slowly, and draws current */
	for (k = 0; k < 64; k++) {
		bench_motor_regs[0x280 / 2 + k] = (u16)(8 + k / 16);
		bench_motor_regs[0x200 / 2 + k] = 40;
	}
}

static void bench_stream(s32 *setpoints)
{
	int k;

	for (k = 0; k < MOT_AXES; k++) {
		setpoints[k] += 50 + k;
		if (mot_axis_write(k, (const unsigned char *)&setpoints[k], 4) != 4)
			bench_fail("set-point write");
	}
}

static void bench_collect(s32 *samples)
{
	int k;

	for (k = 0; k < MOT_AXES; k++)
		if (mot_axis_read(k, (unsigned char *)&samples[k], 4) != 4)
			bench_fail("sample read");
}

static void bench_periods(void)
{
	struct pt_regs regs;
	s32 setpoints[MOT_AXES] = { 0, 0, 0, 0 };
	s32 samples[MOT_AXES];
	int n, k;

	for (n = 0; n < BENCH_WARM_PERIODS + BENCH_PERIODS; n++) {
		bench_stream(setpoints);
		bench_microseconds += 1000;
		bench_raise_servo_source();
		bench_period_begin();
		bench_irq_handler(bench_irq_line, NULL, &regs);
		bench_period_end();
		bench_collect(samples);
		if (bench_irq_regs[BENCH_IRQ_STATUS] != 0)
			bench_fail("the handler left the servo source pending");
	}
	/* the loop drove every axis in every period */
	for (k = 0; k < MOT_AXES; k++) {
		bench_print(" axis ");
		bench_print_number(k);
		bench_print(": pwm word ");
		bench_print_number(bench_motor_regs[k]);
		bench_print(" position ");
		bench_print_number(samples[k]);
		bench_print(" set-point ");
		bench_print_number(setpoints[k]);
	}
	bench_print("\n periods ");
	bench_print_number(BENCH_WARM_PERIODS + BENCH_PERIODS);
	bench_print(" measured ");
	bench_print_number(BENCH_PERIODS);
	bench_print(" period_us ");
	bench_print_number(mivo_motor_period_usec);
	bench_print("\n");
}

static void bench_fifo(void)
{
	spinlock_t lock;
	struct kfifo *fifo;
	u32 in = 0x12345678, out = 0;
	int n;

	spin_lock_init(&lock);
	fifo = kfifo_alloc(MOT_QUEUE_BYTES, GFP_KERNEL, &lock);
	for (n = 0; n < BENCH_FIFO_ROUNDS; n++) {
		bench_fifo_begin();
		bench_fifo_locked(fifo, &in, &out);
		bench_fifo_end();
		bench_fifo_begin();
		bench_fifo_unlocked(fifo, &in, &out);
		bench_fifo_end();
		bench_fifo_begin();
		bench_copy_memcpy(&in, &out);
		bench_fifo_end();
		bench_fifo_begin();
		bench_copy_word(&in, &out);
		bench_fifo_end();
	}
	if (out != in)
		bench_fail("the FIFO lost its record");
}

int bench_main(void);
int bench_main(void)
{
	struct bench_sigaction action = { bench_trap, BENCH_SA_SIGINFO | BENCH_SA_RESTORER,
					  bench_sigreturn, { 0, 0 } };

	if (bench_syscall(BENCH_SYS_RT_SIGACTION, BENCH_SIGSEGV, (long)&action, 0, 8))
		bench_fail("rt_sigaction");
	bench_irq_page(BENCH_PROT_READ);
	if (bench_interrupt_init() || !bench_irq_handler)
		bench_fail("mivointerrupt's init");
	if (__sim_module_init())
		bench_fail("mivomotor's init");
	bench_setup_axes();
	bench_print("servo_path:");
	bench_periods();
	bench_fifo();
	return 0;
}

__asm__(".text\n"
	".align 2\n"
	".global _start\n"
	".type _start, %function\n"
	"_start:\n"
	"	mov	fp, #0\n"
	"	bl	bench_main\n"
	"	mov	r7, #1\n"	/* exit */
	"	swi	0\n");
