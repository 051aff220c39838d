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
 * The host modules' 16-bit accesses of plain words (reads of the motor block's
 * samples and of the interrupt controller's two registers, stores of the PWM
 * words and of those two registers) without a call into the stand-in, and the
 * masking of the CPU's interrupts (asm/system.h): the stand-in resolves the two
 * newest mappings that hold such words once into windows and keeps here what
 * an access needs. An access is still a bus access and an interrupt point: it
 * goes the full way whenever that could make a difference. The stand-in closes
 * the windows (no words, and open 0) while the CPU would take an interrupt at
 * a point, while a trace or an injection waits and while the words are not
 * plain; the access itself checks that no clock event falls due.
 */
/* The very types of the board model's time and of C++'s bool. */
typedef __UINT64_TYPE__ __sim_u64;
#ifdef __cplusplus
typedef bool __sim_bool;
#else
typedef _Bool __sim_bool;
#endif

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

/* Words that the device's own store takes, the bus left out. */
struct __sim_io_stores {
	unsigned long first;		/* cookie of the first such word */
	unsigned long words;		/* their number; 0 while there are none */
	void (*store)(void *device, unsigned long index, u16 value);
	void *device;
	unsigned long cost;		/* virtual time of one access */
};

struct __sim_io_fast {
	struct __sim_io_window window[2];	/* the newest mapping's first */
	struct __sim_io_stores stores[2];	/* likewise */
	struct __sim_io_clock *clock;
	__sim_u64 points;			/* interrupt points passed */
	int irq_depth;			/* handlers running */
	__sim_bool irqs_enabled;		/* the CPU's interrupt flag */
	__sim_bool line_waiting;		/* a requested line is high and not switched off */
	__sim_bool open;			/* a point does nothing but count itself */
};

extern struct __sim_io_fast __sim_io;

/* An interrupt point's work beyond its count, while the windows are closed. */
void __sim_io_point_work(void);
/* After a change of the interrupt flag that the windows must follow. */
void __sim_io_irq_flag_changed(void);

/* The word's index from first; too large for any count when outside. */
static inline unsigned long __sim_io_word(unsigned long first, const volatile void __iomem *addr)
{
	unsigned long at = (__force unsigned long)addr - first;

	/* Rotated right by one, an odd offset becomes too large as well. */
	return at >> 1 | at << (8 * sizeof(at) - 1);
}

static inline void __sim_io_point(struct __sim_io_fast *io)
{
	io->points++;
	if (__builtin_expect(!io->open, 0))
		__sim_io_point_work();
}

static inline u16 __sim_fast_readw(const volatile void __iomem *addr)
{
	struct __sim_io_fast *io = &__sim_io;
	const struct __sim_io_window *w = &io->window[0];
	unsigned long word = __sim_io_word(w->first, addr);
	__sim_u64 now;

	if (__builtin_expect(word >= w->words, 0)) {
		w = &io->window[1];
		word = __sim_io_word(w->first, addr);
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

/*
 * The store runs at the access's start, as the bus runs a write, and may
 * change an interrupt line: the point after it then finds the windows closed.
 */
static inline void __sim_fast_writew(u16 value, volatile void __iomem *addr)
{
	struct __sim_io_fast *io = &__sim_io;
	const struct __sim_io_stores *w = &io->stores[0];
	unsigned long word = __sim_io_word(w->first, addr);
	__sim_u64 now;

	if (__builtin_expect(word >= w->words, 0)) {
		w = &io->stores[1];
		word = __sim_io_word(w->first, addr);
		if (word >= w->words) {
			__raw_writew(value, addr);
			return;
		}
	}
	now = io->clock->now + w->cost;
	if (__builtin_expect(now >= io->clock->next_due, 0)) {
		__raw_writew(value, addr);
		return;
	}
	w->store(w->device, word, value);
	io->clock->now = now;
	__sim_io_point(io);
}
#endif

/* The board is little-endian, so the ordered accessors are the raw ones. */
#ifdef SIM_IO_INLINE
#define readw(addr)		__sim_fast_readw(addr)
#define writew(value, addr)	__sim_fast_writew((value), (addr))
#else
#define readw(addr)		__raw_readw(addr)
#define writew(value, addr)	__raw_writew((value), (addr))
#endif
#define readl(addr)		__raw_readl(addr)
#define writel(value, addr)	__raw_writel((value), (addr))

#endif
