/* The kernel's general-purpose allocator. */
#ifndef _LINUX_SLAB_H
#define _LINUX_SLAB_H

#include "types.h"

#define GFP_KERNEL	0xd0u	/* may sleep; process context only */

void *kmalloc(size_t size, gfp_t flags);
void kfree(const void *block);

#endif
