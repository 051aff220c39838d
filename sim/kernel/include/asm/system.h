/* The processor's interrupt flag. */
#ifndef __SIM_ASM_SYSTEM_H
#define __SIM_ASM_SYSTEM_H

/* Declared only, as on the board: their records come with <asm/ptrace.h> and
 * <linux/sched.h>. */
struct pt_regs;
struct task_struct;

unsigned long __sim_local_irq_save(void);
void __sim_local_irq_restore(unsigned long flags);

/* The host modules' are inline (the stand-in's inline/io.h, included ahead of
 * their sources). */
#ifdef __SIM_IO_INLINE
#define local_irq_save(flags)		((flags) = __sim_fast_irq_save())
#define local_irq_restore(flags)	__sim_fast_irq_restore(flags)
#else
#define local_irq_save(flags)		((flags) = __sim_local_irq_save())
#define local_irq_restore(flags)	__sim_local_irq_restore(flags)
#endif

#endif
