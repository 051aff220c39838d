/*
 * irqclient.c -- a kernel client of the interrupt module, for its tests only
 *
 * Tests reach the interrupt module's five functions through this module, as a
 * real client does: bound by the module loader, called in process context (or
 * from the callback, in interrupt context). The callback hands each call to an
 * observer that the test installs, so the test sees the moment it runs.
 */

#include <linux/module.h>	/* module entries, EXPORT_SYMBOL */
#include <linux/types.h>	/* u8 */
#include <linux/time.h>		/* struct timeval */

#include "interrupt/mivointerrupt.h"

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Test client of the interrupt module");

typedef void (*irqclient_observer_t)(u8 source);

/* The exports that tests look up. */
void irqclient_observe(irqclient_observer_t observer);
int irqclient_register(u8 source, u8 mode, int with_callback);
int irqclient_unregister(int source);
int irqclient_enable(u8 source);
int irqclient_disable(u8 source);
int irqclient_time(int source, long *sec, long *usec);

static irqclient_observer_t irqclient_observer;	/* the test's, or NULL */
static unsigned int irqclient_held;		/* sources registered here */

static void irqclient_callback(u8 source)
{
	if (irqclient_observer)
		irqclient_observer(source);
}

void irqclient_observe(irqclient_observer_t observer)
{
	irqclient_observer = observer;
}
EXPORT_SYMBOL(irqclient_observe);

/* with_callback 0 registers a null callback */
int irqclient_register(u8 source, u8 mode, int with_callback)
{
	int result = mivo_interrupt_register(source, mode,
					     with_callback ? irqclient_callback : NULL);

	if (result == 0)
		irqclient_held |= 1U << source;
	return result;
}
EXPORT_SYMBOL(irqclient_register);

int irqclient_unregister(int source)
{
	int result = mivo_interrupt_unregister(source);

	if (result == 0)
		irqclient_held &= ~(1U << source);
	return result;
}
EXPORT_SYMBOL(irqclient_unregister);

int irqclient_enable(u8 source)
{
	return mivo_interrupt_enable(source);
}
EXPORT_SYMBOL(irqclient_enable);

int irqclient_disable(u8 source)
{
	return mivo_interrupt_disable(source);
}
EXPORT_SYMBOL(irqclient_disable);

/* The stamp goes in and out through sec/usec, so a test can see whether it was copied. */
int irqclient_time(int source, long *sec, long *usec)
{
	struct timeval tv;
	int result;

	tv.tv_sec = *sec;
	tv.tv_usec = *usec;
	result = mivo_interrupt_time(source, &tv);
	*sec = tv.tv_sec;
	*usec = tv.tv_usec;
	return result;
}
EXPORT_SYMBOL(irqclient_time);

static int __init irqclient_init(void)
{
	irqclient_held = 0;
	irqclient_observer = NULL;
	return 0;
}

/* A client gives its sources back before it goes. */
static void __exit irqclient_exit(void)
{
	int i;

	for (i = 0; i < MIVO_INTERRUPT_SOURCES; i++)
		if (irqclient_held & (1U << i))
			mivo_interrupt_unregister(i);
}

module_init(irqclient_init);
module_exit(irqclient_exit);
