/* The task in whose context the CPU runs (the interrupted one in a handler).
 * Its record is complete only with <linux/sched.h>. */
#ifndef __SIM_ASM_CURRENT_H
#define __SIM_ASM_CURRENT_H

struct task_struct;

struct task_struct *__sim_get_current(void);
#define current __sim_get_current()

#endif
