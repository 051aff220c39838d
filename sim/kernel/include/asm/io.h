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

#if defined(SIM_IO_INLINE) || defined(__cplusplus)
/*
 * The host modules' 16-bit reads of plain words (the motor block's samples,
 * the interrupt controller's two registers) without a call: the stand-in
 * resolves the two newest mappings that hold such words once into windows and
 * keeps here what a read needs. The read is still a bus access and an
 * interrupt point: it goes the full way whenever that could make a difference.
 * The stand-in closes the windows (no words) while the CPU would take an
 * interrupt at a point, while a trace or an injection waits and while the
 * words are not plain; the read itself checks that no clock event falls due.
 */
/* The very type of the board model's time and interrupt lines. */
typedef __UINT64_TYPE__ __sim_u64;

struct __sim_io_clock {
	__sim_u64 now;
	__sim_u64 next_due;
};

struct __sim_io_window {
	unsigned long first;		/* cookie of the first plain word */
	unsigned long words;		/* their number; 0 while there are none */
	const u16 *word;
	unsigned char *cleared_by_read;	/* a device flag that every read clears */
	unsigned long cost;		/* virtual time of one access */
};

struct __sim_io_fast {
	struct __sim_io_window window[2];	/* the newest mapping's first */
	struct __sim_io_clock *clock;
	__sim_u64 points;			/* interrupt points passed */
};

extern struct __sim_io_fast __sim_io;

/* The word's index in the window; too large for its count when outside. */
static inline unsigned long __sim_io_word(const struct __sim_io_window *w, const volatile void __iomem *addr)
{
	unsigned long at = (__force unsigned long)addr - w->first;

	/* Rotated right by one, an odd offset becomes too large as well. */
	return at >> 1 | at << (8 * sizeof(at) - 1);
}

static inline u16 __sim_fast_readw(const volatile void __iomem *addr)
{
	struct __sim_io_fast *io = &__sim_io;
	const struct __sim_io_window *w = &io->window[0];
	unsigned long word = __sim_io_word(w, addr);
	__sim_u64 now;

	if (__builtin_expect(word >= w->words, 0)) {
		w = &io->window[1];
		word = __sim_io_word(w, addr);
		if (word >= w->words)
			return __raw_readw(addr);
	}
	now = io->clock->now + w->cost;
	if (__builtin_expect(now >= io->clock->next_due, 0))
		return __raw_readw(addr);
	io->clock->now = now;
	io->points++;
	*w->cleared_by_read = 0;
	return w->word[word];
}
#endif

/* The board is little-endian, so the ordered accessors are the raw ones. */
#ifdef SIM_IO_INLINE
#define readw(addr)		__sim_fast_readw(addr)
#else
#define readw(addr)		__raw_readw(addr)
#endif
#define readl(addr)		__raw_readl(addr)
#define writew(value, addr)	__raw_writew((value), (addr))
#define writel(value, addr)	__raw_writel((value), (addr))

#endif
