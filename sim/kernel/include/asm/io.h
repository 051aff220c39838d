/* Mappings of device memory and the accessors that reach the bus through them.
 *
 * On the host an __iomem address is a cookie: only these accessors turn it into
 * bus accesses; a plain dereference faults at once. */
#ifndef __SIM_ASM_IO_H
#define __SIM_ASM_IO_H

#include "../linux/types.h"
#include "memory.h"

void __iomem *__ioremap(unsigned long phys_addr, size_t size, unsigned long flags);
void __iounmap(void __iomem *addr);

#define ioremap(phys, size)		__ioremap((phys), (size), 0)
#define iounmap(addr)			__iounmap(addr)

u16 __raw_readw(const volatile void __iomem *addr);
u32 __raw_readl(const volatile void __iomem *addr);
void __raw_writew(u16 value, volatile void __iomem *addr);
void __raw_writel(u32 value, volatile void __iomem *addr);

/* The board is little-endian, so the ordered accessors are the raw ones; the
 * host modules' 16-bit ones are inline (the stand-in's inline/io.h, included
 * ahead of their sources). */
#ifdef __SIM_IO_INLINE
#define readw(addr)		__sim_fast_readw(addr)
#define writew(value, addr)	__sim_fast_writew((value), (addr))
#else
#define readw(addr)		__raw_readw(addr)
#define writew(value, addr)	__raw_writew((value), (addr))
#endif
#define readl(addr)		__raw_readl(addr)
#define writel(value, addr)	__raw_writel((value), (addr))

#endif
