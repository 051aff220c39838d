/*
 * kfifo.c -- byte FIFO of the motor module, exported to other modules
 *
 * The counters run free and wrap at 2^32; positions in the buffer come from
 * masking with size - 1, which keeps working across the wrap because the size
 * divides 2^32.
 */
#include <linux/module.h>	/* EXPORT_SYMBOL */
#include <linux/kernel.h>	/* min */
#include <linux/slab.h>		/* kmalloc, kfree */
#include <linux/err.h>		/* ERR_PTR, IS_ERR */
#include <linux/errno.h>	/* EINVAL, ENOMEM */
#include <linux/bitops.h>	/* fls */
#include <linux/string.h>	/* memcpy */

#include "kfifo.h"

/* Above this a rounded size no longer fits the 32-bit size field. */
#define KFIFO_MAX_SIZE	0x80000000u

/* Spelt out here: the 2.6 kernels that this module builds for have no log2.h. */
static inline int kfifo_is_power_of_2(unsigned int n)
{
	return n != 0 && (n & (n - 1)) == 0;
}

static inline unsigned int kfifo_roundup_pow_of_two(unsigned int n)
{
	return 1U << fls(n - 1);
}

struct kfifo *kfifo_init(unsigned char *buffer, unsigned int size,
			 gfp_t gfp_mask, spinlock_t *lock)
{
	struct kfifo *fifo;

	/* masking for positions needs a power of two */
	if (!kfifo_is_power_of_2(size))
		return ERR_PTR(-EINVAL);

	fifo = kmalloc(sizeof(struct kfifo), gfp_mask);
	if (!fifo)
		return ERR_PTR(-ENOMEM);

	fifo->buffer = buffer;
	fifo->size = size;
	fifo->in = fifo->out = 0;
	fifo->lock = lock;
	return fifo;
}
EXPORT_SYMBOL(kfifo_init);

struct kfifo *kfifo_alloc(unsigned int size, gfp_t gfp_mask, spinlock_t *lock)
{
	unsigned char *buffer;
	struct kfifo *ret;

	/* refused before anything is allocated */
	if (size == 0 || size > KFIFO_MAX_SIZE)
		return ERR_PTR(-EINVAL);

	if (!kfifo_is_power_of_2(size))
		size = kfifo_roundup_pow_of_two(size);

	buffer = kmalloc(size, gfp_mask);
	if (!buffer)
		return ERR_PTR(-ENOMEM);

	ret = kfifo_init(buffer, size, gfp_mask, lock);
	if (IS_ERR(ret))
		kfree(buffer);
	return ret;
}
EXPORT_SYMBOL(kfifo_alloc);

void kfifo_free(struct kfifo *fifo)
{
	kfree(fifo->buffer);
	kfree(fifo);
}
EXPORT_SYMBOL(kfifo_free);

unsigned int __kfifo_put(struct kfifo *fifo, const unsigned char *buffer,
			 unsigned int len)
{
	unsigned int tail;

	len = min(len, fifo->size - fifo->in + fifo->out);
	tail = min(len, fifo->size - (fifo->in & (fifo->size - 1)));
	memcpy(fifo->buffer + (fifo->in & (fifo->size - 1)), buffer, tail);
	if (len > tail)		/* the part that wraps to the start */
		memcpy(fifo->buffer, buffer + tail, len - tail);
	/* advanced only once the data is in place */
	fifo->in += len;
	return len;
}
EXPORT_SYMBOL(__kfifo_put);

unsigned int __kfifo_get(struct kfifo *fifo, unsigned char *buffer,
			 unsigned int len)
{
	unsigned int tail;

	len = min(len, fifo->in - fifo->out);
	tail = min(len, fifo->size - (fifo->out & (fifo->size - 1)));
	memcpy(buffer, fifo->buffer + (fifo->out & (fifo->size - 1)), tail);
	if (len > tail)
		memcpy(buffer + tail, fifo->buffer, len - tail);
	fifo->out += len;
	return len;
}
EXPORT_SYMBOL(__kfifo_get);
