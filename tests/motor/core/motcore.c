/*
 * motcore.c -- test module: the motor module's core without its frame
 *
 * Exports thin wrappers so that tests reach the axis records, the queues and
 * the locked FIFO operations, which the module keeps to itself.
 */
#include <linux/module.h>	/* EXPORT_SYMBOL, module_init */
#include <linux/errno.h>	/* ENOMEM */
#include <linux/sched.h>	/* schedule */
#include <linux/wait.h>		/* DEFINE_WAIT */
#include <asm/io.h>		/* __ioremap */

#include "interrupt/mivointerrupt.h"
#include "motor/motor.h"
#include "motcore.h"

MODULE_LICENSE("Dual BSD/GPL");

/* The window that motcore_start maps and hands to mot_init, as a physical address and a length in
   bytes. */
#define MOTCORE_PHYS	0x20000000UL
#define MOTCORE_LENGTH	1024

/* The exports, declared here: the C++ tests find them by name (motcore.h). */
int motcore_start(int client);
void motcore_stop(void);
int motcore_has_records(void);
s32 motcore_get(int axis, int field);
void motcore_set(int axis, int field, s32 value);
s64 motcore_accum(int axis);
s32 motcore_global(int which);
void motcore_set_global(int which, s32 value);
int motcore_open(int axis);
void motcore_close(int axis);
unsigned int motcore_queue_put(int axis, int which, const void *bytes,
			       unsigned int len);
unsigned int motcore_queue_get(int axis, int which, void *bytes,
			       unsigned int len);
unsigned int motcore_queue_len(int axis, int which);
int motcore_sleep(int axis);
int motcore_write(int axis, const void *bytes, unsigned int count);
int motcore_read(int axis, void *bytes, unsigned int count);
int motcore_set_pwm(int axis, s32 pwm);
int motcore_command(int command, int axis, u32 arg0, u32 arg1, u32 arg2,
		    u32 arg3, u32 arg4);
unsigned int motcore_kfifo_put(struct kfifo *fifo, const void *bytes,
			       unsigned int len);
unsigned int motcore_kfifo_get(struct kfifo *fifo, void *bytes,
			       unsigned int len);
unsigned int motcore_kfifo_len(struct kfifo *fifo);
void motcore_kfifo_reset(struct kfifo *fifo);
void motcore_watch(struct kfifo *fifo);
void motcore_probe_seen(unsigned int *calls, unsigned int *in,
			unsigned int *out);

/* Doubles as the started flag: NULL until motcore_start maps the window, NULL again after a failed
   start or motcore_stop. motcore_exit relies on this to decide whether anything is left to undo. */
static void __iomem *motcore_base;

/* the probe's view of one FIFO at each servo interrupt */
static struct kfifo *motcore_watched;
/* Written from the interrupt callback. motcore_watch zeroes only the call count; the two indexes
   keep their last values until an interrupt finds a FIFO being watched. */
static unsigned int motcore_probe_calls, motcore_probe_in, motcore_probe_out;

/* Stands in for mivo_motor_callback when the client is MOTCORE_PROBE. It counts each interrupt
   even with no FIFO watched, and copies the raw indexes without taking the FIFO's lock or moving
   them. */
static void motcore_probe(u8 source)
{
	motcore_probe_calls++;
	if (motcore_watched) {
		motcore_probe_in = motcore_watched->in;
		motcore_probe_out = motcore_watched->out;
	}
}

/* Maps, registers, initialises and only then enables the source, so that the servo callback cannot
   run before its records exist. Any client value other than MOTCORE_PROBE selects the servo
   callback. Returns 0 or a negative error, with the earlier steps undone in reverse. */
int motcore_start(int client)
{
	int ret;

	motcore_base = __ioremap(MOTCORE_PHYS, MOTCORE_LENGTH, 0);
	if (!motcore_base)
		return -ENOMEM;
	ret = mivo_interrupt_register(MOT_SERVO_SOURCE, 1,
				      client == MOTCORE_PROBE ? motcore_probe :
				      mivo_motor_callback);
	if (ret)
		goto out_unmap;
	mot_init(motcore_base);
	/* The outcome of mot_init is read from mot_axes: a null pointer means there are no records,
	   reported as -ENOMEM. */
	if (!mot_axes) {
		ret = -ENOMEM;
		goto out_unregister;
	}
	mivo_interrupt_enable(MOT_SERVO_SOURCE);
	return 0;

/* Falls through into out_unmap, so a failure after registration undoes both steps, while a failed
   registration enters below and only unmaps. */
out_unregister:
	mivo_interrupt_unregister(MOT_SERVO_SOURCE);
out_unmap:
	__iounmap(motcore_base);
	/* Without this, motcore_exit would take the failed start for a live one and stop it again. */
	motcore_base = NULL;
	return ret;
}
EXPORT_SYMBOL(motcore_start);

/* Undoes motcore_start. Open axes are closed first, while their records can still be reached; the
   loop is skipped altogether if there are no records. */
void motcore_stop(void)
{
	int k;

	/* the queues of axes that a test left open, as their release would */
	for (k = 0; mot_axes && k < MOT_AXES; k++)
		if (mot_axes[k].open)
			mot_axis_exit(k);
	/* Comes before mot_exit and the unmapping, so that no later interrupt runs the callback
	   against what those two take down. */
	mivo_interrupt_unregister(MOT_SERVO_SOURCE);
	mot_exit();
	if (motcore_base)
		__iounmap(motcore_base);
	motcore_base = NULL;
}
EXPORT_SYMBOL(motcore_stop);

/* The accessors below index mot_axes without this test and without a range check on the axis, so
   they need a successful start and an axis below MOT_AXES. */
int motcore_has_records(void)
{
	return mot_axes != NULL;
}
EXPORT_SYMBOL(motcore_has_records);

/* Gives motcore_get and motcore_set one shared table of the fields that can be reached through an
   s32 pointer. NULL means the field is handled in the caller's own switch, or is unknown. */
static s32 *motcore_s32_field(struct mot_axis *a, int field)
{
	switch (field) {
	case MOTCORE_POSITION:		return &a->position;
	case MOTCORE_MCURRENT:		return &a->mcurrent;
	case MOTCORE_VELOCITY:		return &a->velocity;
	case MOTCORE_PWM:		return &a->pwm;
	case MOTCORE_SETPOINT:		return &a->setpoint;
	case MOTCORE_PREV_ERROR:	return &a->prev_error;
	case MOTCORE_INTEGRAL:		return &a->integral;
	case MOTCORE_GAIN_P:		return &a->gain_p;
	case MOTCORE_GAIN_I:		return &a->gain_i;
	case MOTCORE_GAIN_D:		return &a->gain_d;
	case MOTCORE_GAIN_V:		return &a->gain_v;
	case MOTCORE_MAX_INTEGRAL:	return &a->max_integral;
	case MOTCORE_MAX_ERROR:		return &a->max_error;
	case MOTCORE_BEMF:		return &a->bemf;
	case MOTCORE_IDLE_COUNT:	return &a->idle_count;
	}
	return NULL;
}

/* Reads without masking the servo interrupt. An unknown field gives 0, which a caller cannot tell
   from a field that holds 0. */
s32 motcore_get(int axis, int field)
{
	struct mot_axis *a = &mot_axes[axis];
	s32 *p = motcore_s32_field(a, field);

	if (p)
		return *p;
	switch (field) {
	case MOTCORE_MODE:		return a->mode;
	case MOTCORE_BEMF_OFFSET:	return a->bemf_offset;
	case MOTCORE_BEMF_CALIBRATE:	return a->bemf_calibrate;
	case MOTCORE_RUNNING:		return a->running;
	case MOTCORE_HOLD:		return a->hold;
	case MOTCORE_FLUSH_PENDING:	return a->flush_pending;
	case MOTCORE_OPEN:		return a->open;
	}
	return 0;
}
EXPORT_SYMBOL(motcore_get);

/* Masked, as a command would be: no servo period sees half a change. */
void motcore_set(int axis, int field, s32 value)
{
	struct mot_axis *a = &mot_axes[axis];
	s32 *p = motcore_s32_field(a, field);

	mivo_interrupt_disable(MOT_SERVO_SOURCE);
	if (p)
		*p = value;
	/* A field already stored through p matches no case here. MOTCORE_OPEN has no case either, so
	   setting it changes nothing. */
	switch (field) {
	case MOTCORE_MODE:		a->mode = value; break;
	case MOTCORE_BEMF_OFFSET:	a->bemf_offset = value; break;
	case MOTCORE_BEMF_CALIBRATE:	a->bemf_calibrate = value; break;
	case MOTCORE_RUNNING:		a->running = value; break;
	case MOTCORE_HOLD:		a->hold = value; break;
	case MOTCORE_FLUSH_PENDING:	a->flush_pending = value; break;
	}
	mivo_interrupt_enable(MOT_SERVO_SOURCE);
}
EXPORT_SYMBOL(motcore_set);

/* Kept apart from motcore_get, whose s32 result would cut off the upper half of this 64-bit value. */
s64 motcore_accum(int axis)
{
	return mot_axes[axis].position_accum;
}
EXPORT_SYMBOL(motcore_accum);

/* The casts let the queue sizes share one s32 interface with the two time values. */
static s32 *motcore_global_ptr(int which)
{
	switch (which) {
	case MOTCORE_PERIOD_USEC:	return &mivo_motor_period_usec;
	case MOTCORE_TIME_USEC_PREV:	return &mivo_motor_time_usec_prev;
	case MOTCORE_WRITE_QUEUE_SIZE:	return (s32 *)&mot_write_queue_size;
	case MOTCORE_READ_QUEUE_SIZE:	return (s32 *)&mot_read_queue_size;
	}
	return NULL;
}

/* The pointer is used unchecked, so which must be one of the enum motcore_global values; the same
   holds for motcore_set_global. */
s32 motcore_global(int which)
{
	return *motcore_global_ptr(which);
}
EXPORT_SYMBOL(motcore_global);

void motcore_set_global(int which, s32 value)
{
	mivo_interrupt_disable(MOT_SERVO_SOURCE);
	*motcore_global_ptr(which) = value;
	mivo_interrupt_enable(MOT_SERVO_SOURCE);
}
EXPORT_SYMBOL(motcore_set_global);

/* Any value other than MOTCORE_WRITE_QUEUE selects the read queue. The pointer is fetched on each
   call, so reopening an axis leaves no stale queue here. */
static struct kfifo *motcore_queue(int axis, int which)
{
	return which == MOTCORE_WRITE_QUEUE ? mot_axes[axis].write_queue :
		mot_axes[axis].read_queue;
}

/* Passes on the result of mot_axis_init. An axis still open when the test ends is closed by
   motcore_stop. */
int motcore_open(int axis)
{
	return mot_axis_init(axis);
}
EXPORT_SYMBOL(motcore_open);

void motcore_close(int axis)
{
	mot_axis_exit(axis);
}
EXPORT_SYMBOL(motcore_close);

/* Lengths and results are in bytes, not values: three s32 set-points are a len of 12. The data
   goes straight into the FIFO, past mot_axis_write. */
unsigned int motcore_queue_put(int axis, int which, const void *bytes,
			       unsigned int len)
{
	return kfifo_put(motcore_queue(axis, which), bytes, len);
}
EXPORT_SYMBOL(motcore_queue_put);

unsigned int motcore_queue_get(int axis, int which, void *bytes,
			       unsigned int len)
{
	return kfifo_get(motcore_queue(axis, which), bytes, len);
}
EXPORT_SYMBOL(motcore_queue_get);

unsigned int motcore_queue_len(int axis, int which)
{
	return kfifo_len(motcore_queue(axis, which));
}
EXPORT_SYMBOL(motcore_queue_len);

/* Sleeps on the axis's wait queue until anything wakes it: shows each wake-up. */
int motcore_sleep(int axis)
{
	DEFINE_WAIT(wait);

	/* Joins the wait queue before schedule, so a wake-up that lands between the two is not lost:
	   it makes the task runnable again and schedule returns. There is no condition and no loop, so
	   the first wake-up ends the sleep; a signal ends it too, also with result 0. */
	prepare_to_wait(&mot_axes[axis].wait, &wait, TASK_INTERRUPTIBLE);
	schedule();
	/* The wait entry lives on this stack frame, so it must be off the queue before the function
	   returns. */
	finish_wait(&mot_axes[axis].wait, &wait);
	return 0;
}
EXPORT_SYMBOL(motcore_sleep);

/* Takes the module's own write path, where motcore_queue_put reaches the FIFO directly. */
int motcore_write(int axis, const void *bytes, unsigned int count)
{
	return mot_axis_write(axis, bytes, count);
}
EXPORT_SYMBOL(motcore_write);

int motcore_read(int axis, void *bytes, unsigned int count)
{
	return mot_axis_read(axis, bytes, count);
}
EXPORT_SYMBOL(motcore_read);

int motcore_set_pwm(int axis, s32 pwm)
{
	return mot_set_pwm(axis, pwm);
}
EXPORT_SYMBOL(motcore_set_pwm);

/* Calls through the command table with no range check, so command must be a valid index. Every
   handler receives all five arguments, whatever it uses. */
int motcore_command(int command, int axis, u32 arg0, u32 arg1, u32 arg2,
		    u32 arg3, u32 arg4)
{
	return mivo_mot_funcs[command](axis, arg0, arg1, arg2, arg3, arg4);
}
EXPORT_SYMBOL(motcore_command);

/* The locked FIFO operations, which the module keeps inline. */
unsigned int motcore_kfifo_put(struct kfifo *fifo, const void *bytes,
			       unsigned int len)
{
	return kfifo_put(fifo, bytes, len);
}
EXPORT_SYMBOL(motcore_kfifo_put);

unsigned int motcore_kfifo_get(struct kfifo *fifo, void *bytes,
			       unsigned int len)
{
	return kfifo_get(fifo, bytes, len);
}
EXPORT_SYMBOL(motcore_kfifo_get);

unsigned int motcore_kfifo_len(struct kfifo *fifo)
{
	return kfifo_len(fifo);
}
EXPORT_SYMBOL(motcore_kfifo_len);

/* Takes any FIFO, not just an axis's queue, as do the three wrappers above. */
void motcore_kfifo_reset(struct kfifo *fifo)
{
	kfifo_reset(fifo);
}
EXPORT_SYMBOL(motcore_kfifo_reset);

/* The count restarts after the pointer changes, so it never includes an interrupt that saw the
   previous FIFO. Passing NULL freezes the indexes, but the count goes on. */
void motcore_watch(struct kfifo *fifo)
{
	motcore_watched = fifo;
	motcore_probe_calls = 0;
}
EXPORT_SYMBOL(motcore_watch);

/* The indexes describe the watched FIFO only once calls is above 0; before that they are left over
   from an earlier watch, or 0. */
void motcore_probe_seen(unsigned int *calls, unsigned int *in,
			unsigned int *out)
{
	*calls = motcore_probe_calls;
	*in = motcore_probe_in;
	*out = motcore_probe_out;
}
EXPORT_SYMBOL(motcore_probe_seen);

/* Loading only makes the exports available. Mapping and registration wait for motcore_start, where
   the test picks the client. */
static int __init motcore_init(void)
{
	return 0;
}

/* Covers a test that started the core and never stopped it; after a normal stop the base is NULL
   and nothing is left to do. */
static void __exit motcore_exit(void)
{
	if (motcore_base)
		motcore_stop();
}

module_init(motcore_init);
module_exit(motcore_exit);
