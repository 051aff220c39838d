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

static inline unsigned int kfifo_put(struct kfifo *fifo,
				     const unsigned char *buffer,
				     unsigned int len)
{
	unsigned long flags;
	unsigned int ret;

	spin_lock_irqsave(fifo->lock, flags);
	ret = __kfifo_put(fifo, buffer, len);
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
	ret = __kfifo_get(fifo, buffer, len);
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
