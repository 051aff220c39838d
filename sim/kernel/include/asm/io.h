/* Mappings of device memory and the accessors that reach the bus through them.
 *
 * On the host an __iomem address is a cookie: only these accessors turn it into
 * bus accesses; a plain dereference faults at once. */
#ifndef _ASM_IO_H
#define _ASM_IO_H

#include "../linux/types.h"

void __iomem *__ioremap(unsigned long phys_addr, size_t size, unsigned long flags);
void __iounmap(void __iomem *addr);

#define ioremap(phys, size)		__ioremap((phys), (size), 0)
#define iounmap(addr)			__iounmap(addr)

u16 __raw_readw(const volatile void __iomem *addr);
u32 __raw_readl(const volatile void __iomem *addr);
void __raw_writew(u16 value, volatile void __iomem *addr);
void __raw_writel(u32 value, volatile void __iomem *addr);

/* The board is little-endian, so the ordered accessors are the raw ones. */
#define readw(addr)		__raw_readw(addr)
#define readl(addr)		__raw_readl(addr)
#define writew(value, addr)	__raw_writew((value), (addr))
#define writel(value, addr)	__raw_writel((value), (addr))

#endif
