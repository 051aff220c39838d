/* The processor's interrupt flag. */
#ifndef _ASM_SYSTEM_H
#define _ASM_SYSTEM_H

unsigned long sim_local_irq_save(void);
void sim_local_irq_restore(unsigned long flags);
void sim_local_irq_enable(void);
void sim_local_irq_disable(void);

#define local_irq_save(flags)		((flags) = sim_local_irq_save())
#define local_irq_restore(flags)	sim_local_irq_restore(flags)
#define local_irq_enable()		sim_local_irq_enable()
#define local_irq_disable()		sim_local_irq_disable()

#endif
