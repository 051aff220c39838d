/*
 * fifo_ops.c -- the module's FIFO operations as plain functions for the
 * host's FIFO bench (fifo_bench.cpp), which cannot include the kernel
 * headers itself: the locked operations are inline in kfifo.h.
 */
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/err.h>

#include "motor/kfifo.h"

#include "fifo_ops.h"

static spinlock_t bench_fifo_lock;

struct kfifo *bench_fifo_create(unsigned int size)
{
	struct kfifo *fifo;

	spin_lock_init(&bench_fifo_lock);
	fifo = kfifo_alloc(size, GFP_KERNEL, &bench_fifo_lock);
	return IS_ERR(fifo) ? NULL : fifo;
}

void bench_fifo_destroy(struct kfifo *fifo)
{
	kfifo_free(fifo);
}

unsigned int bench_fifo_put_get_locked(struct kfifo *fifo, const void *in, void *out)
{
	unsigned int n = kfifo_put(fifo, in, 4);

	return n + kfifo_get(fifo, out, 4);
}

unsigned int bench_fifo_put_get_unlocked(struct kfifo *fifo, const void *in, void *out)
{
	unsigned int n = __kfifo_put(fifo, in, 4);

	return n + __kfifo_get(fifo, out, 4);
}
