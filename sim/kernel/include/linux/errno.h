#ifndef _LINUX_ERRNO_H
#define _LINUX_ERRNO_H

#include "../asm/errno.h"

/* Kernel-internal: never seen by user programs. */
#define ERESTARTSYS	512

#endif
