/* Spin locks of a uniprocessor kernel without preemption: the irqsave forms
 * keep only the masking of interrupts. The lock holds one mark of our own:
 * a kernel built with spin lock debugging reports a lock that was never
 * initialised, so spin_lock_init sets the mark and every lock checks it,
 * with interrupts already off (as the debugging kernel does): the check adds
 * no interrupt point. */
#ifndef __SIM_LINUX_SPINLOCK_H
#define __SIM_LINUX_SPINLOCK_H

#include "kernel.h"
#include "list.h"

typedef struct __sim_spinlock {
	unsigned int __sim_initialised;
} spinlock_t;

void __sim_spin_lock_check(struct __sim_spinlock *lock);

#define spin_lock_init(lock)	((lock)->__sim_initialised = 1)
#define spin_lock_irqsave(lock, flags) \
	do { local_irq_save(flags); __sim_spin_lock_check(lock); } while (0)
#define spin_unlock_irqrestore(lock, flags) \
	do { (void)(lock); local_irq_restore(flags); } while (0)

#endif
