/* Interrupt lines and their handlers (the 2.6 handler signature). */
#ifndef _LINUX_INTERRUPT_H
#define _LINUX_INTERRUPT_H

#include "sched.h"

typedef int irqreturn_t;

#define IRQ_NONE	(0)
#define IRQ_HANDLED	(1)

int request_irq(unsigned int irq, irqreturn_t (*handler)(int, void *, struct pt_regs *),
		unsigned long irqflags, const char *devname, void *dev_id);
void free_irq(unsigned int irq, void *dev_id);

#endif
