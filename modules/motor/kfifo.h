/*
 * kfifo.h -- byte FIFO with a power-of-two capacity and free-running counters
 *
 * The double-underscore operations take no lock: their caller serialises all
 * access to one FIFO. The locked operations below mask the processor's
 * interrupts around each step, so that process context and the servo
 * interrupt can share a FIFO.
 */
#ifndef _MIVO_KFIFO_H
#define _MIVO_KFIFO_H

#include <linux/types.h>	/* u32, gfp_t */
#include <linux/spinlock.h>	/* spinlock_t, spin_lock_irqsave */

struct kfifo {
	unsigned char *buffer;	/* the storage, size bytes; owned by the FIFO */
	unsigned int size;	/* capacity in bytes, a power of two */
	unsigned int in;	/* bytes ever put, modulo 2^32 */
	unsigned int out;	/* bytes ever taken, modulo 2^32 */
	spinlock_t *lock;	/* the caller's lock for the locked operations */
};

struct kfifo *kfifo_init(unsigned char *buffer, unsigned int size,
			 gfp_t gfp_mask, spinlock_t *lock);
struct kfifo *kfifo_alloc(unsigned int size, gfp_t gfp_mask, spinlock_t *lock);
void kfifo_free(struct kfifo *fifo);
unsigned int __kfifo_put(struct kfifo *fifo, const unsigned char *buffer,
			 unsigned int len);
unsigned int __kfifo_get(struct kfifo *fifo, unsigned char *buffer,
			 unsigned int len);

static inline void __kfifo_reset(struct kfifo *fifo)
{
	fifo->in = fifo->out = 0;
}

static inline unsigned int __kfifo_len(struct kfifo *fifo)
{
	return fifo->in - fifo->out;
}

static inline void kfifo_reset(struct kfifo *fifo)
{
	unsigned long flags;

	spin_lock_irqsave(fifo->lock, flags);
	__kfifo_reset(fifo);
	spin_unlock_irqrestore(fifo->lock, flags);
}

/*
 * A put or get of one word-sized record (the servo period's unit) that lies
 * whole at an aligned place of the buffer, from or to an aligned place of the
 * caller's, is one load and one store: on the board the general copy's call
 * and memcpy cost some thirty instructions more. The motor module's records
 * are all such, as its puts and gets move whole records of kmalloc'd buffers.
 * An aligned place with a record held there (or room for one) lies a whole
 * word before the end of the power-of-two buffer, so such a record never wraps.
 */
#define KFIFO_WORD	sizeof(u32)

static inline int __kfifo_word_aligned(const struct kfifo *fifo,
				       unsigned int counter, const void *record)
{
	return (((unsigned long)fifo->buffer | (counter & (fifo->size - 1)) |
		 (unsigned long)record) & (KFIFO_WORD - 1)) == 0;
}

static inline unsigned int kfifo_put(struct kfifo *fifo,
				     const unsigned char *buffer,
				     unsigned int len)
{
	unsigned long flags;
	unsigned int ret;

	spin_lock_irqsave(fifo->lock, flags);
	if (len == KFIFO_WORD &&
	    fifo->size - (fifo->in - fifo->out) >= KFIFO_WORD &&
	    __kfifo_word_aligned(fifo, fifo->in, buffer)) {
		*(u32 *)(fifo->buffer + (fifo->in & (fifo->size - 1))) =
			*(const u32 *)buffer;
		fifo->in += KFIFO_WORD;
		ret = KFIFO_WORD;
	} else {
		ret = __kfifo_put(fifo, buffer, len);
	}
	spin_unlock_irqrestore(fifo->lock, flags);
	return ret;
}

/* Rewinds both counters when it empties the FIFO. */
static inline unsigned int kfifo_get(struct kfifo *fifo, unsigned char *buffer,
				     unsigned int len)
{
	unsigned long flags;
	unsigned int ret;

	spin_lock_irqsave(fifo->lock, flags);
	if (len == KFIFO_WORD && fifo->in - fifo->out >= KFIFO_WORD &&
	    __kfifo_word_aligned(fifo, fifo->out, buffer)) {
		*(u32 *)buffer =
			*(const u32 *)(fifo->buffer + (fifo->out & (fifo->size - 1)));
		fifo->out += KFIFO_WORD;
		ret = KFIFO_WORD;
	} else {
		ret = __kfifo_get(fifo, buffer, len);
	}
	if (fifo->in == fifo->out)
		fifo->in = fifo->out = 0;
	spin_unlock_irqrestore(fifo->lock, flags);
	return ret;
}

static inline unsigned int kfifo_len(struct kfifo *fifo)
{
	unsigned long flags;
	unsigned int ret;

	spin_lock_irqsave(fifo->lock, flags);
	ret = __kfifo_len(fifo);
	spin_unlock_irqrestore(fifo->lock, flags);
	return ret;
}

#endif /* _MIVO_KFIFO_H */
