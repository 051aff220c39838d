/*
 * queues.c -- the set-point and sample queues of an open axis of mivomotor:
 * the blocking put and take that the device file's write and read are built
 * on, the flush of the write queue and the two thresholds that bound both
 * queues
 *
 * The servo period's side of the queues is in servo.c, their creation and
 * freeing in the device file's open and release (main.c). Every FIFO step
 * masks the processor's interrupts (the locked FIFO operations): the servo
 * period takes set-points and offers samples from interrupt context.
 */
#include <linux/kernel.h>	/* min */
#include <linux/errno.h>	/* EINVAL, ERESTARTSYS */
#include <linux/sched.h>	/* current, schedule, signal_pending */
#include <linux/wait.h>		/* wait queues */

#include "motor.h"

u32 mot_write_queue_size = MOT_QUEUE_DEFAULT;
u32 mot_read_queue_size = MOT_QUEUE_DEFAULT;

/* ------------------------------------------------------------------------
 * Blocking put and take
 */

/* Room below the threshold; none, never a wrapped value, above it. */
static int mot_write_must_wait(struct mot_axis *a, unsigned int n)
{
	unsigned int len = kfifo_len(a->write_queue);
	u32 limit = mot_write_queue_size;
	u32 room = len < limit ? limit - len : 0;

	/* a piece always fits an empty FIFO, whatever the threshold */
	return room < n && len != 0;
}

static int mot_read_must_wait(struct mot_axis *a, unsigned int n)
{
	unsigned int len = kfifo_len(a->read_queue);

	/* the period keeps at most the threshold: never wait for more */
	return len < n && len < mot_read_queue_size;
}

/* Sleeps on the axis's queue until must_wait is false; -ERESTARTSYS on a signal. */
static int mot_wait_for(struct mot_axis *a, unsigned int n,
			int (*must_wait)(struct mot_axis *, unsigned int))
{
	DEFINE_WAIT(wait);
	int ret = 0;

	for (;;) {
		prepare_to_wait(&a->wait, &wait, TASK_INTERRUPTIBLE);
		if (!must_wait(a, n))
			break;
		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			break;
		}
		schedule();
	}
	finish_wait(&a->wait, &wait);
	return ret;
}

int mot_axis_write(int axis, const unsigned char *buffer, unsigned int count)
{
	struct mot_axis *a = &mot_axes[axis];
	unsigned int n = count & ~(MOT_RECORD_BYTES - 1);
	int ret;

	a->flush_pending = 0;
	if (mot_write_must_wait(a, n)) {
		ret = mot_wait_for(a, n, mot_write_must_wait);
		if (ret)
			return ret;
	}
	if (a->flush_pending) {
		a->flush_pending = 0;
		return 0;
	}
	return kfifo_put(a->write_queue, buffer, n);
}

/*
 * Waits until a read of count bytes would find its samples (as mot_axis_read
 * does, without taking them): 1 when it slept, 0 when it did not, or
 * -ERESTARTSYS on a signal.
 */
int mot_axis_wait_read(int axis, unsigned int count)
{
	struct mot_axis *a = &mot_axes[axis];
	unsigned int n = count & ~(MOT_RECORD_BYTES - 1);
	int ret;

	if (!mot_read_must_wait(a, n))
		return 0;
	ret = mot_wait_for(a, n, mot_read_must_wait);
	return ret ? ret : 1;
}

int mot_axis_read(int axis, unsigned char *buffer, unsigned int count)
{
	struct mot_axis *a = &mot_axes[axis];
	unsigned int n = count & ~(MOT_RECORD_BYTES - 1);
	unsigned int len;
	int ret;

	if (mot_read_must_wait(a, n)) {
		ret = mot_wait_for(a, n, mot_read_must_wait);
		if (ret)
			return ret;
	}
	/* whole samples only, at most the piece */
	len = kfifo_len(a->read_queue) & ~(MOT_RECORD_BYTES - 1);
	return kfifo_get(a->read_queue, buffer, min(n, len));
}

/* ------------------------------------------------------------------------
 * Flush and thresholds
 */

int mot_flush_write_queue(int axis)
{
	struct mot_axis *a = &mot_axes[axis];

	kfifo_reset(a->write_queue);
	a->flush_pending = 1;
	wake_up_interruptible(&a->wait);
	return 0;
}

/* A threshold outside one record to the FIFO's capacity is refused. */
static int mot_queue_size(u32 value, u32 *threshold)
{
	value &= ~(u32)(MOT_RECORD_BYTES - 1);
	if (value < MOT_QUEUE_MIN || value > MOT_QUEUE_BYTES)
		return -EINVAL;
	*threshold = value;
	return 0;
}

int mot_set_write_queue_size(int axis, u32 value)
{
	return mot_queue_size(value, &mot_write_queue_size);
}

int mot_set_read_queue_size(int axis, u32 value)
{
	return mot_queue_size(value, &mot_read_queue_size);
}
