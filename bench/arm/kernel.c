/*
 * kernel.c -- the kernel calls of the two modules, freestanding, for the ARM
 * servo-path program
 *
 * Nothing here is counted as servo-path code except what a servo period
 * calls (do_gettimeofday, __wake_up and the memory copies), and those are
 * counted apart from the modules' own instructions: they stand for the
 * kernel's versions, which are not ours to measure. They are kept as short
 * as the work they must do, and no shorter: the time is read from memory,
 * the wake-up walks its queue with interrupts masked, the copy moves words
 * when it can. Everything the bench never calls stops the run.
 */
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/sched.h>
#include <linux/wait.h>
#include <linux/time.h>
#include <linux/fs.h>
#include <linux/cdev.h>
#include <linux/ioport.h>
#include <linux/interrupt.h>
#include <asm/io.h>
#include <asm/uaccess.h>
#include <asm/system.h>

#include "bench_kernel.h"

u16 bench_motor_regs[512] __attribute__((aligned(4096)));
u16 bench_irq_regs[2048] __attribute__((aligned(4096)));
static u32 bench_soc_regs[64];	/* system controller, GPIO, memory controller */

irqreturn_t (*bench_irq_handler)(int, void *, struct pt_regs *);
unsigned int bench_irq_line;
long bench_seconds, bench_microseconds;

/* ---- memory ---- */

static unsigned char bench_arena[64 * 1024] __attribute__((aligned(8)));
static size_t bench_arena_used;

void *kmalloc(size_t size, gfp_t flags)
{
	void *block;

	size = (size + 7) & ~(size_t)7;
	if (size > sizeof(bench_arena) - bench_arena_used)
		return NULL;
	block = bench_arena + bench_arena_used;
	bench_arena_used += size;
	return block;
}

/* The bench frees nothing that it allocates again. */
void kfree(const void *block)
{
}

void *memcpy(void *to, const void *from, size_t n)
{
	unsigned char *d = to;
	const unsigned char *s = from;

	if ((((unsigned long)d | (unsigned long)s) & 3) == 0) {
		for (; n >= 4; n -= 4, d += 4, s += 4)
			*(u32 *)d = *(const u32 *)s;
	}
	while (n--)
		*d++ = *s++;
	return to;
}

void *memset(void *s, int c, size_t n)
{
	unsigned char *d = s;

	while (n--)
		*d++ = (unsigned char)c;
	return s;
}

int printk(const char *fmt, ...)
{
	return 0;
}

/* ---- registers and the interrupt line ---- */

struct resource iomem_resource = { "PCI mem", 0, ~0UL, IORESOURCE_MEM, NULL, NULL, NULL };
static struct resource bench_claim;

struct resource *__request_region(struct resource *parent, unsigned long start,
				  unsigned long n, const char *name)
{
	return &bench_claim;
}

void __release_region(struct resource *parent, unsigned long start, unsigned long n)
{
}

void __iomem *__ioremap(unsigned long phys_addr, size_t size, unsigned long flags)
{
	if (phys_addr == 0x20000000UL && size <= sizeof(bench_motor_regs))
		return bench_motor_regs;
	if (phys_addr == 0x20000ff0UL && size <= sizeof(bench_irq_regs))
		return bench_irq_regs;
	if (size <= sizeof(bench_soc_regs))
		return bench_soc_regs;
	return NULL;
}

void __iounmap(void __iomem *addr)
{
}

int request_irq(unsigned int irq, irqreturn_t (*handler)(int, void *, struct pt_regs *),
		unsigned long irqflags, const char *devname, void *dev_id)
{
	bench_irq_handler = handler;
	bench_irq_line = irq;
	return 0;
}

void free_irq(unsigned int irq, void *dev_id)
{
	bench_irq_handler = NULL;
}

/* ---- time and wait queues ---- */

void do_gettimeofday(struct timeval *tv)
{
	tv->tv_sec = bench_seconds;
	tv->tv_usec = bench_microseconds;
}

static struct task_struct bench_task;

struct task_struct *__sim_get_current(void)
{
	return &bench_task;
}

int signal_pending(struct task_struct *task)
{
	return 0;
}

void __wake_up(wait_queue_head_t *q, unsigned int mode, int nr_exclusive)
{
	struct list_head *pos, *next;
	wait_queue_t *wait;
	unsigned long flags;

	local_irq_save(flags);
	for (pos = q->task_list.next; pos != &q->task_list; pos = next) {
		next = pos->next;
		wait = container_of(pos, wait_queue_t, task_list);
		if (wait->task->state & (long)mode) {
			wait->task->state = TASK_RUNNING;
			if ((wait->flags & WQ_FLAG_EXCLUSIVE) && --nr_exclusive == 0)
				break;
		}
	}
	local_irq_restore(flags);
}

void schedule(void)
{
	bench_fail("schedule");
}

void prepare_to_wait(wait_queue_head_t *q, wait_queue_t *wait, int state)
{
	bench_fail("prepare_to_wait");
}

void finish_wait(wait_queue_head_t *q, wait_queue_t *wait)
{
	bench_fail("finish_wait");
}

/* ---- user copies: the bench's buffers are its own ---- */

int __sim_access_ok(int type, const void __user *addr, unsigned long size)
{
	return 1;
}

unsigned long copy_to_user(void __user *to, const void *from, unsigned long n)
{
	memcpy((void __force *)to, from, n);
	return 0;
}

unsigned long copy_from_user(void *to, const void __user *from, unsigned long n)
{
	memcpy(to, (const void __force *)from, n);
	return 0;
}

/* ---- devices and modules: accepted, nothing more ---- */

int register_chrdev_region(dev_t from, unsigned count, const char *name)
{
	return 0;
}

void unregister_chrdev_region(dev_t from, unsigned count)
{
}

void cdev_init(struct cdev *cdev, const struct file_operations *fops)
{
	memset(cdev, 0, sizeof(*cdev));
	cdev->ops = fops;
}

int cdev_add(struct cdev *cdev, dev_t dev, unsigned count)
{
	cdev->dev = dev;
	cdev->count = count;
	return 0;
}

void cdev_del(struct cdev *cdev)
{
}

int fasync_helper(int fd, struct file *filp, int on, struct fasync_struct **fapp)
{
	bench_fail("fasync_helper");
}

void kill_fasync(struct fasync_struct **fp, int sig, int band)
{
	bench_fail("kill_fasync");
}

/* ARMv4 has no divide instruction; the compiler calls this (never in a period). */
int __aeabi_idiv(int numerator, int denominator);
int __aeabi_idiv(int numerator, int denominator)
{
	unsigned int n = numerator < 0 ? 0u - (unsigned int)numerator : (unsigned int)numerator;
	unsigned int d = denominator < 0 ? 0u - (unsigned int)denominator : (unsigned int)denominator;
	unsigned int q = 0, bit;

	if (d == 0)
		bench_fail("division by zero");
	for (bit = 32; bit-- > 0;) {
		if ((n >> bit) >= d) {
			n -= d << bit;
			q |= 1u << bit;
		}
	}
	return (numerator < 0) != (denominator < 0) ? -(int)q : (int)q;
}
