#ifndef _LINUX_SIGNAL_H
#define _LINUX_SIGNAL_H

/* What the board's header makes visible besides its own names comes with
 * these, no more (scripts/kernel-visibility.py checks it). */
#include "../asm/signal.h"
#include "spinlock.h"
#include "string.h"

/* si_code values of SIGIO (band), as kill_fasync hands them on */
#define __SI_POLL	(2 << 16)
#define POLL_IN		(__SI_POLL | 1)

#endif
