/* The processor's interrupt flag. */
#ifndef __SIM_ASM_SYSTEM_H
#define __SIM_ASM_SYSTEM_H

/* Declared only, as on the board: their records come with <asm/ptrace.h> and
 * <linux/sched.h>. */
struct pt_regs;
struct task_struct;

unsigned long __sim_local_irq_save(void);
void __sim_local_irq_restore(unsigned long flags);

#ifdef SIM_IO_INLINE
#include "io.h"

/* The calls' work, inline (see asm/io.h). */
static inline unsigned long __sim_fast_irq_save(void)
{
	struct __sim_io_fast *io = &__sim_io;
	unsigned long flags = io->irqs_enabled;

	io->irqs_enabled = 0;
	if (__builtin_expect(!io->open, 0))
		__sim_io_irq_flag_changed();	/* the windows may open */
	return flags;
}

/* In a handler the flag stays off; the restore is an interrupt point. */
static inline void __sim_fast_irq_restore(unsigned long flags)
{
	struct __sim_io_fast *io = &__sim_io;

	if (io->irq_depth == 0) {
		io->irqs_enabled = flags != 0;
		if (__builtin_expect(flags && io->line_waiting, 0))
			__sim_io_irq_flag_changed();	/* the windows close */
	}
	__sim_io_point(io);
}

#define local_irq_save(flags)		((flags) = __sim_fast_irq_save())
#define local_irq_restore(flags)	__sim_fast_irq_restore(flags)
#else
#define local_irq_save(flags)		((flags) = __sim_local_irq_save())
#define local_irq_restore(flags)	__sim_local_irq_restore(flags)
#endif

#endif
