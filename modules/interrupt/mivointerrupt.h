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
 * A source still pending after this many consecutive passes of one run of the
 * handler (each pass acknowledges it) does not clear: it is disabled, logged
 * once and left alone until its holder enables it again. Normal operation
 * never comes near this.
 */
#define MIVO_INTERRUPT_STUCK_PASSES	1000

/* Called in interrupt context with the number of the source that fired. */
typedef void (*mivo_interrupt_client_t)(u8 source);

int mivo_interrupt_register(u8 source, u8 mode, mivo_interrupt_client_t callback);
int mivo_interrupt_unregister(int source);
int mivo_interrupt_enable(u8 source);
int mivo_interrupt_disable(u8 source);
int mivo_interrupt_time(int source, struct timeval *tv);

#endif /* _MIVOINTERRUPT_H */
