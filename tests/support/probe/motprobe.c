/*
 * motprobe.c -- the one file that mivomotor_probe adds to mivomotor's sources
 *
 * The module's own start and exit stay in charge: the probe has no init or
 * exit of its own. It copies the module's state for the tests, stores into
 * it masked as a command would, and exports thin calls to what the module
 * keeps to itself (see motprobe.h).
 */
#include <linux/module.h>	/* EXPORT_SYMBOL */
#include <linux/sched.h>	/* schedule */
#include <linux/wait.h>		/* DEFINE_WAIT */
#include <linux/spinlock.h>	/* spin_lock_init */

#include "interrupt/mivointerrupt.h"
#include "motor/motor.h"
#include "motprobe.h"

/*
 * The copy runs between any two steps of the module (tests call it from the
 * scheduler, outside every context): it reads only and calls no kernel
 * function, not even memset, which is an interrupt point here, and in the
 * instrumented build its own loads are none either.
 */
#ifdef __SANITIZE_THREAD__
#define motprobe_quiet	__attribute__((no_sanitize_thread))
#else
#define motprobe_quiet
#endif

/* The exports, declared here: the C++ tests find them by name. */
void motprobe_snapshot(struct motprobe_state *state);
void motprobe_set(int axis, int field, s32 value);
void motprobe_set_global(int which, s32 value);
int motprobe_take_source(void);
int motprobe_open(int axis);
void motprobe_close(int axis);
unsigned int motprobe_queue_put(int axis, int which, const void *bytes,
				unsigned int len);
unsigned int motprobe_queue_get(int axis, int which, void *bytes,
				unsigned int len);
unsigned int motprobe_queue_len(int axis, int which);
int motprobe_sleep(int axis);
int motprobe_write(int axis, const void *bytes, unsigned int count);
int motprobe_read(int axis, void *bytes, unsigned int count);
int motprobe_set_pwm(int axis, s32 pwm);
int motprobe_command(int command, int axis, u32 arg0, u32 arg1, u32 arg2,
		     u32 arg3, u32 arg4);
unsigned int motprobe_kfifo_put(struct kfifo *fifo, const void *bytes,
				unsigned int len);
unsigned int motprobe_kfifo_get(struct kfifo *fifo, void *bytes,
				unsigned int len);
unsigned int motprobe_kfifo_len(struct kfifo *fifo);
void motprobe_kfifo_reset(struct kfifo *fifo);
spinlock_t *motprobe_fifo_lock(void);
void motprobe_watch(struct kfifo *fifo);
void motprobe_watch_seen(unsigned int *calls, unsigned int *in,
			 unsigned int *out);

/* ------------------------------------------------------------------------
 * The copy of the module's state
 */

static motprobe_quiet void motprobe_copy_queue(const struct kfifo *fifo,
					       struct motprobe_queue *q)
{
	q->exists = fifo != NULL;
	if (!fifo)
		return;
	q->size = fifo->size;
	q->in = fifo->in;
	q->out = fifo->out;
}

static motprobe_quiet void motprobe_copy_axis(const struct mot_axis *a,
					      struct motprobe_axis *p)
{
	u64 accum = (u64)a->position_accum;

	p->mode = a->mode;
	p->position = a->position;
	p->accum_low = (u32)accum;
	p->accum_high = (s32)(u32)(accum >> 32);
	p->bemf_offset = a->bemf_offset;
	p->mcurrent = a->mcurrent;
	p->velocity = a->velocity;
	p->bemf_calibrate = a->bemf_calibrate;
	p->pwm = a->pwm;
	p->setpoint = a->setpoint;
	p->prev_error = a->prev_error;
	p->integral = a->integral;
	p->gain_p = a->gain_p;
	p->gain_i = a->gain_i;
	p->gain_d = a->gain_d;
	p->gain_v = a->gain_v;
	p->max_integral = a->max_integral;
	p->max_error = a->max_error;
	p->running = a->running;
	p->hold = a->hold;
	p->bemf = a->bemf;
	p->flush_pending = a->flush_pending;
	p->open = a->open;
	p->idle_count = a->idle_count;
	motprobe_copy_queue(a->write_queue, &p->write_queue);
	motprobe_copy_queue(a->read_queue, &p->read_queue);
}

/* The caller hands over a zeroed record. */
motprobe_quiet void motprobe_snapshot(struct motprobe_state *state)
{
	int k;

	state->write_queue_size = mot_write_queue_size;
	state->read_queue_size = mot_read_queue_size;
	state->period_usec = mivo_motor_period_usec;
	state->time_usec_prev = mivo_motor_time_usec_prev;
	state->records = mot_axes != NULL;
	if (!mot_axes)
		return;
	for (k = 0; k < MOTPROBE_AXES; k++)
		motprobe_copy_axis(&mot_axes[k], &state->axis[k]);
}
EXPORT_SYMBOL(motprobe_snapshot);

/* ------------------------------------------------------------------------
 * Stores, masked as a command's: no servo period sees half a change
 */

static s32 *motprobe_s32_field(struct mot_axis *a, int field)
{
	switch (field) {
	case MOTPROBE_POSITION:		return &a->position;
	case MOTPROBE_MCURRENT:		return &a->mcurrent;
	case MOTPROBE_VELOCITY:		return &a->velocity;
	case MOTPROBE_PWM:		return &a->pwm;
	case MOTPROBE_SETPOINT:		return &a->setpoint;
	case MOTPROBE_PREV_ERROR:	return &a->prev_error;
	case MOTPROBE_INTEGRAL:		return &a->integral;
	case MOTPROBE_GAIN_P:		return &a->gain_p;
	case MOTPROBE_GAIN_I:		return &a->gain_i;
	case MOTPROBE_GAIN_D:		return &a->gain_d;
	case MOTPROBE_GAIN_V:		return &a->gain_v;
	case MOTPROBE_MAX_INTEGRAL:	return &a->max_integral;
	case MOTPROBE_MAX_ERROR:	return &a->max_error;
	case MOTPROBE_BEMF:		return &a->bemf;
	case MOTPROBE_IDLE_COUNT:	return &a->idle_count;
	}
	return NULL;
}

void motprobe_set(int axis, int field, s32 value)
{
	struct mot_axis *a = &mot_axes[axis];
	s32 *p = motprobe_s32_field(a, field);

	mivo_interrupt_disable(MOT_SERVO_SOURCE);
	if (p)
		*p = value;
	switch (field) {
	case MOTPROBE_MODE:		a->mode = value; break;
	case MOTPROBE_BEMF_OFFSET:	a->bemf_offset = value; break;
	case MOTPROBE_BEMF_CALIBRATE:	a->bemf_calibrate = value; break;
	case MOTPROBE_RUNNING:		a->running = value; break;
	case MOTPROBE_HOLD:		a->hold = value; break;
	case MOTPROBE_FLUSH_PENDING:	a->flush_pending = value; break;
	}
	mivo_interrupt_enable(MOT_SERVO_SOURCE);
}
EXPORT_SYMBOL(motprobe_set);

void motprobe_set_global(int which, s32 value)
{
	mivo_interrupt_disable(MOT_SERVO_SOURCE);
	switch (which) {
	case MOTPROBE_PERIOD_USEC:	mivo_motor_period_usec = value; break;
	case MOTPROBE_TIME_USEC_PREV:	mivo_motor_time_usec_prev = value; break;
	case MOTPROBE_WRITE_QUEUE_SIZE:	mot_write_queue_size = value; break;
	case MOTPROBE_READ_QUEUE_SIZE:	mot_read_queue_size = value; break;
	}
	mivo_interrupt_enable(MOT_SERVO_SOURCE);
}
EXPORT_SYMBOL(motprobe_set_global);

/* ------------------------------------------------------------------------
 * A watch of one FIFO at each interrupt of source 0, in place of the servo
 * period
 */

static struct kfifo *motprobe_watched;
static unsigned int motprobe_watch_calls, motprobe_watch_in, motprobe_watch_out;

static void motprobe_watch_callback(u8 source)
{
	motprobe_watch_calls++;
	if (motprobe_watched) {
		motprobe_watch_in = motprobe_watched->in;
		motprobe_watch_out = motprobe_watched->out;
	}
}

/* Source 0 from now on calls the watch; the module's exit frees it. */
int motprobe_take_source(void)
{
	int ret;

	ret = mivo_interrupt_unregister(MOT_SERVO_SOURCE);
	if (ret)
		return ret;
	ret = mivo_interrupt_register(MOT_SERVO_SOURCE,
				      MIVO_INTERRUPT_MODE_CALL,
				      motprobe_watch_callback);
	if (ret)
		return ret;
	return mivo_interrupt_enable(MOT_SERVO_SOURCE);
}
EXPORT_SYMBOL(motprobe_take_source);

void motprobe_watch(struct kfifo *fifo)
{
	motprobe_watched = fifo;
	motprobe_watch_calls = 0;
}
EXPORT_SYMBOL(motprobe_watch);

void motprobe_watch_seen(unsigned int *calls, unsigned int *in,
			 unsigned int *out)
{
	*calls = motprobe_watch_calls;
	*in = motprobe_watch_in;
	*out = motprobe_watch_out;
}
EXPORT_SYMBOL(motprobe_watch_seen);

/* ------------------------------------------------------------------------
 * The queues of an axis without its device file
 */

static struct kfifo *motprobe_queue(int axis, int which)
{
	return which == MOTPROBE_WRITE_QUEUE ? mot_axes[axis].write_queue :
		mot_axes[axis].read_queue;
}

int motprobe_open(int axis)
{
	return mot_axis_init(axis);
}
EXPORT_SYMBOL(motprobe_open);

void motprobe_close(int axis)
{
	mot_axis_exit(axis);
}
EXPORT_SYMBOL(motprobe_close);

unsigned int motprobe_queue_put(int axis, int which, const void *bytes,
				unsigned int len)
{
	return kfifo_put(motprobe_queue(axis, which), bytes, len);
}
EXPORT_SYMBOL(motprobe_queue_put);

unsigned int motprobe_queue_get(int axis, int which, void *bytes,
				unsigned int len)
{
	return kfifo_get(motprobe_queue(axis, which), bytes, len);
}
EXPORT_SYMBOL(motprobe_queue_get);

unsigned int motprobe_queue_len(int axis, int which)
{
	return kfifo_len(motprobe_queue(axis, which));
}
EXPORT_SYMBOL(motprobe_queue_len);

/* Sleeps on the axis's wait queue until anything wakes it: shows each wake-up. */
int motprobe_sleep(int axis)
{
	DEFINE_WAIT(wait);

	prepare_to_wait(&mot_axes[axis].wait, &wait, TASK_INTERRUPTIBLE);
	schedule();
	finish_wait(&mot_axes[axis].wait, &wait);
	return 0;
}
EXPORT_SYMBOL(motprobe_sleep);

int motprobe_write(int axis, const void *bytes, unsigned int count)
{
	return mot_axis_write(axis, bytes, count);
}
EXPORT_SYMBOL(motprobe_write);

int motprobe_read(int axis, void *bytes, unsigned int count)
{
	return mot_axis_read(axis, bytes, count);
}
EXPORT_SYMBOL(motprobe_read);

int motprobe_set_pwm(int axis, s32 pwm)
{
	return mot_set_pwm(axis, pwm);
}
EXPORT_SYMBOL(motprobe_set_pwm);

int motprobe_command(int command, int axis, u32 arg0, u32 arg1, u32 arg2,
		     u32 arg3, u32 arg4)
{
	return mivo_mot_funcs[command](axis, arg0, arg1, arg2, arg3, arg4);
}
EXPORT_SYMBOL(motprobe_command);

/* ------------------------------------------------------------------------
 * The byte FIFO's locked operations, which the module keeps inline
 */

unsigned int motprobe_kfifo_put(struct kfifo *fifo, const void *bytes,
				unsigned int len)
{
	return kfifo_put(fifo, bytes, len);
}
EXPORT_SYMBOL(motprobe_kfifo_put);

unsigned int motprobe_kfifo_get(struct kfifo *fifo, void *bytes,
				unsigned int len)
{
	return kfifo_get(fifo, bytes, len);
}
EXPORT_SYMBOL(motprobe_kfifo_get);

unsigned int motprobe_kfifo_len(struct kfifo *fifo)
{
	return kfifo_len(fifo);
}
EXPORT_SYMBOL(motprobe_kfifo_len);

void motprobe_kfifo_reset(struct kfifo *fifo)
{
	kfifo_reset(fifo);
}
EXPORT_SYMBOL(motprobe_kfifo_reset);

/* The lock of the FIFOs that the FIFO tests make themselves. */
static spinlock_t motprobe_lock;

spinlock_t *motprobe_fifo_lock(void)
{
	spin_lock_init(&motprobe_lock);
	return &motprobe_lock;
}
EXPORT_SYMBOL(motprobe_fifo_lock);
