/*
 * The host modules' 16-bit accesses of plain words and masking of the CPU's
 * interrupts, without a call into the stand-in.
 *
 * Included ahead of every source of a host module (the compiler's -include),
 * never from a kernel header: what the inlined code needs of the simulated
 * board (its clock, a device's flag) is the stand-in's own business, and the
 * headers a module source includes make visible only what the board's would.
 * Where this header came first, <asm/io.h> maps readw and writew and
 * <asm/system.h> local_irq_save and local_irq_restore onto the functions
 * here; the instrumented build of the modules goes without it and keeps the
 * calls, whose own loads are not the module's. It names no kernel type, so
 * that a source which forgets a kernel header still fails.
 *
 * Plain words are the motor block's samples and the interrupt controller's two
 * registers (reads), the PWM words and those two registers (stores): the
 * stand-in resolves the two newest mappings that hold such words once into
 * windows and keeps here what an access needs. An access is still a bus access
 * and an interrupt point: it goes the full way whenever that could make a
 * difference. The stand-in closes the windows (no words, and open 0) while the
 * CPU would take an interrupt at a point, while a trace or an injection waits
 * and while the words are not plain; the access itself checks that no clock
 * event falls due.
 */
#ifndef __SIM_IO_INLINE
#define __SIM_IO_INLINE

/* The very types of the board model's time and of C++'s bool. */
typedef __UINT64_TYPE__ __sim_u64;
typedef unsigned short __sim_u16;
#ifdef __cplusplus
typedef bool __sim_bool;
#else
typedef _Bool __sim_bool;
#endif

/* The board's clock: its time and the time of its first queued event. */
struct __sim_io_clock {
	__sim_u64 now;
	__sim_u64 next_due;
};

/* Where a window's words lie, and what an access of one costs. */
struct __sim_io_span {
	unsigned long first;		/* cookie of the first word */
	unsigned long words;		/* their number; 0 while there are none */
	unsigned long cost;		/* virtual time of one access */
};

/* Words that a read takes straight from the device. */
struct __sim_io_window {
	struct __sim_io_span span;	/* first, for __sim_io_take */
	const __sim_u16 *word;
	unsigned char *cleared_by_read;	/* a device flag that every read clears */
};

/* Words that the device's own store takes, the bus left out. */
struct __sim_io_stores {
	struct __sim_io_span span;	/* first, for __sim_io_take */
	void (*store)(void *device, unsigned long index, __sim_u16 value);
	void *device;
};

/* What decides, with the lines' levels and the injections, whether an
 * interrupt point takes an interrupt. */
struct __sim_irq_state {
	__sim_u64 requested;		/* lines with a handler */
	__sim_u64 disabled;		/* lines switched off for a storm */
	int depth;			/* handlers running */
	__sim_bool enabled;		/* the CPU's interrupt flag */
};

struct __sim_io_fast {
	struct __sim_io_window window[2];	/* the newest mapping's first */
	struct __sim_io_stores stores[2];	/* likewise */
	struct __sim_io_clock *clock;
	__sim_u64 points;			/* interrupt points passed */
	struct __sim_irq_state irq;
	__sim_bool line_waiting;		/* a requested line is high and not switched off */
	__sim_bool open;			/* a point does nothing but count itself */
};

extern struct __sim_io_fast __sim_io;

/* The full way of an access: the bus, the clock, the interrupt point. */
__sim_u16 __sim_io_readw(const volatile void *addr);
void __sim_io_writew(__sim_u16 value, volatile void *addr);
/* An interrupt point's work beyond its count, while the windows are closed. */
void __sim_io_point_work(void);
/* The windows follow the interrupt state after a change that can move them:
 * seldom, and out of the way of the inlined code. */
void __sim_irq_state_changed(void) __attribute__((cold));

/*
 * Every change of the interrupt state passes here, the stand-in's and the
 * modules' inlined masking's alike. The windows follow, out of line, where the
 * change can move them: a change of the depth or of the lines that may
 * interrupt, the flag turned on while a line waits, or off while the windows
 * are closed. A mask of an open window costs a store and two tests.
 */
static inline void __sim_set_irq_state(struct __sim_io_fast *io, struct __sim_irq_state next)
{
	struct __sim_irq_state *now = &io->irq;
	int moves = next.requested != now->requested || next.disabled != now->disabled ||
		    next.depth != now->depth || (next.enabled ? io->line_waiting : !io->open);

	*now = next;
	if (__builtin_expect(moves, 0))
		__sim_irq_state_changed();
}

/* The word's index from first; too large for any count when outside. */
static inline unsigned long __sim_io_word(unsigned long first, const volatile void *addr)
{
	unsigned long at = (unsigned long)addr - first;

	/* Rotated right by one, an odd offset becomes too large as well. */
	return at >> 1 | at << (8 * sizeof(at) - 1);
}

static inline void __sim_io_point(struct __sim_io_fast *io)
{
	io->points++;
	if (__builtin_expect(!io->open, 0))
		__sim_io_point_work();
}

/*
 * Of the two windows a and b (the newest mapping's first), the one that holds
 * addr's word and may take the access now, its end before the clock's next
 * event, with the word's index and the time after the access; null where the
 * access goes the full way.
 */
static inline const struct __sim_io_span *__sim_io_take(struct __sim_io_fast *io, const struct __sim_io_span *a,
							const struct __sim_io_span *b, const volatile void *addr,
							unsigned long *word, __sim_u64 *now)
{
	const struct __sim_io_span *w = a;

	*word = __sim_io_word(w->first, addr);
	if (__builtin_expect(*word >= w->words, 0)) {
		w = b;
		*word = __sim_io_word(w->first, addr);
		if (*word >= w->words)
			return 0;
	}
	*now = io->clock->now + w->cost;
	if (__builtin_expect(*now >= io->clock->next_due, 0))
		return 0;
	return w;
}

static inline __sim_u16 __sim_fast_readw(const volatile void *addr)
{
	struct __sim_io_fast *io = &__sim_io;
	unsigned long word;
	__sim_u64 now;
	const struct __sim_io_window *w = (const struct __sim_io_window *)
		__sim_io_take(io, &io->window[0].span, &io->window[1].span, addr, &word, &now);

	if (!w)
		return __sim_io_readw(addr);
	io->clock->now = now;
	io->points++;
	*w->cleared_by_read = 0;
	return w->word[word];
}

/*
 * The store runs at the access's start, as the bus runs a write, and may
 * change an interrupt line: the point after it then finds the windows closed.
 */
static inline void __sim_fast_writew(__sim_u16 value, volatile void *addr)
{
	struct __sim_io_fast *io = &__sim_io;
	unsigned long word;
	__sim_u64 now;
	const struct __sim_io_stores *w = (const struct __sim_io_stores *)
		__sim_io_take(io, &io->stores[0].span, &io->stores[1].span, addr, &word, &now);

	if (!w) {
		__sim_io_writew(value, addr);
		return;
	}
	w->store(w->device, word, value);
	io->clock->now = now;
	__sim_io_point(io);
}

static inline unsigned long __sim_fast_irq_save(void)
{
	struct __sim_io_fast *io = &__sim_io;
	struct __sim_irq_state next = io->irq;
	unsigned long flags = next.enabled;

	next.enabled = 0;
	__sim_set_irq_state(io, next);
	return flags;
}

/* In a handler the flag stays off; the restore is an interrupt point. */
static inline void __sim_fast_irq_restore(unsigned long flags)
{
	struct __sim_io_fast *io = &__sim_io;

	if (io->irq.depth == 0) {
		struct __sim_irq_state next = io->irq;

		next.enabled = flags != 0;
		__sim_set_irq_state(io, next);
	}
	__sim_io_point(io);
}

#endif
