/* The processor's interrupt flag. */
#ifndef _ASM_SYSTEM_H
#define _ASM_SYSTEM_H

unsigned long __sim_local_irq_save(void);
void __sim_local_irq_restore(unsigned long flags);

#define local_irq_save(flags)		((flags) = __sim_local_irq_save())
#define local_irq_restore(flags)	__sim_local_irq_restore(flags)

#endif
