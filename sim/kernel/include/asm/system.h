/* The processor's interrupt flag. */
#ifndef _ASM_SYSTEM_H
#define _ASM_SYSTEM_H

unsigned long sim_local_irq_save(void);
void sim_local_irq_restore(unsigned long flags);

/* A macro, since it must assign to the caller's own variable, which local_irq_restore takes back. */
#define local_irq_save(flags)		((flags) = sim_local_irq_save())
#define local_irq_restore(flags)	sim_local_irq_restore(flags)

#endif
