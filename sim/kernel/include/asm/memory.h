/* The board's memory map as far as drivers see it: the top of user space. */
#ifndef __SIM_ASM_MEMORY_H
#define __SIM_ASM_MEMORY_H

#define TASK_SIZE	0xbf000000UL

#endif
