/* The kernel's general-purpose allocator. */
#ifndef _LINUX_SLAB_H
#define _LINUX_SLAB_H

/* What the board's header makes visible besides its own names comes with
 * these, no more (scripts/kernel-visibility.py checks it). */
#include "errno.h"
#include "init.h"
#include "string.h"
#include "wait.h"
#include "../asm/memory.h"

struct file;

#define GFP_KERNEL	0xd0u	/* may sleep; process context only */

void *kmalloc(size_t size, gfp_t flags);
void kfree(const void *block);

#endif
