#ifndef _LINUX_POLL_H
#define _LINUX_POLL_H

/* What the board's header makes visible besides its own names comes with
 * these, no more (scripts/kernel-visibility.py checks it). */
#include "fs.h"
#include "../asm/uaccess.h"

#endif
