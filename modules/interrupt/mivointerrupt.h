/*
 * mivointerrupt.h -- what kernel clients of the interrupt module may call
 *
 * The FPGA's sixteen interrupt sources share IRQ 32; the interrupt module owns
 * that line and hands each source to one holder. A kernel client registers a
 * source with a mode and a callback, enables it when its own state is ready,
 * and unregisters it before that state goes away.
 *
 * Every function answers 0 or a negative error number, checked in this order:
 * -EINVAL (-22) for a source outside 0 to 15, then -EBUSY (-16) for a source
 * already held (register) or -EACCES (-13) for a source not held (the others).
 * None of them sleeps or takes a lock: they may be called from process
 * context and from a callback while the handler runs.
 *
 * The handler takes only enabled sources: an interrupt of a source that its
 * holder has disabled stays pending, and is handled once the source is
 * enabled again. What a source left pending before it was taken is cleared
 * when it is taken; a freed source is left disabled.
 */
#ifndef _MIVOINTERRUPT_H
#define _MIVOINTERRUPT_H

#include <linux/types.h>	/* u8 */
#include <linux/time.h>		/* struct timeval */

/* Sources 0 to 15: bit numbers of the controller, minors of the device files. */
#define MIVO_INTERRUPT_SOURCES	16

/* Modes of a source: 0 acknowledges only; non-zero stamps the time and
 * signals the device file's listeners; exactly 1 also calls the callback. */
#define MIVO_INTERRUPT_MODE_ACK		0
#define MIVO_INTERRUPT_MODE_CALL	1
#define MIVO_INTERRUPT_MODE_SIGNAL	2

/*
 * One run of the handler makes at most this many passes over the pending
 * sources. A run that reaches it puts the sources that kept it going (a bit
 * that does not clear, sources that raise each other) in quarantine: each is
 * logged once and stays disabled until it is freed (unregistered, or its
 * device file closed); enabling it meanwhile succeeds and leaves it disabled.
 * Normal operation never comes near this.
 */
#define MIVO_INTERRUPT_MAX_PASSES	1000

/* Called in interrupt context with the number of the source that fired. */
typedef void (*mivo_interrupt_client_t)(u8 source);

int mivo_interrupt_register(u8 source, u8 mode, mivo_interrupt_client_t callback);
int mivo_interrupt_unregister(int source);
int mivo_interrupt_enable(u8 source);
int mivo_interrupt_disable(u8 source);
int mivo_interrupt_time(int source, struct timeval *tv);

#endif /* _MIVOINTERRUPT_H */
