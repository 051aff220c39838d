/* Spin locks of a uniprocessor kernel without preemption: the lock itself is
 * empty, and the irqsave forms keep only the masking of interrupts. */
#ifndef _LINUX_SPINLOCK_H
#define _LINUX_SPINLOCK_H

#include "../asm/system.h"

typedef struct {
} spinlock_t;

#define spin_lock_irqsave(lock, flags) \
	do { local_irq_save(flags); (void)(lock); } while (0)
#define spin_unlock_irqrestore(lock, flags) \
	do { (void)(lock); local_irq_restore(flags); } while (0)

#endif
