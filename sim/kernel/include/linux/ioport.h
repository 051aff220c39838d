/* Named claims of physical address ranges. */
#ifndef _LINUX_IOPORT_H
#define _LINUX_IOPORT_H

#include "types.h"

struct resource {
	const char *name;
	unsigned long start, end;	/* inclusive */
	unsigned long flags;
	/* Links of the tree of claims, whose root for memory is iomem_resource. */
	struct resource *parent, *sibling, *child;
};

#define IORESOURCE_MEM	0x00000200
#define IORESOURCE_BUSY	0x80000000

extern struct resource iomem_resource;

/* Takes a length, while struct resource keeps an inclusive end: 0x100 bytes from 0x1000 end at
   0x10ff. */
struct resource *__request_region(struct resource *parent, unsigned long start,
				  unsigned long n, const char *name);
void __release_region(struct resource *parent, unsigned long start, unsigned long n);

#define request_mem_region(start, n, name) __request_region(&iomem_resource, (start), (n), (name))
#define release_mem_region(start, n) __release_region(&iomem_resource, (start), (n))

#endif
