/*
 * relprobe.c -- the one file that mivomotor_probe adds to mivomotor's sources
 *
 * A copy of the module's state for the tests. It reads only and calls no
 * kernel function (not even memset, which is an interrupt point here), so it
 * may run between any two steps of the module: tests call it from the
 * scheduler, never from a process. The caller hands it a zeroed record.
 */
#include <linux/module.h>	/* EXPORT_SYMBOL */

#include "motor/motor.h"
#include "relprobe.h"

void relprobe_snapshot(struct relprobe_state *state);

static void relprobe_queue(const struct kfifo *fifo, struct relprobe_queue *q)
{
	q->exists = fifo != NULL;
	if (!fifo)
		return;
	q->size = fifo->size;
	q->in = fifo->in;
	q->out = fifo->out;
}

void relprobe_snapshot(struct relprobe_state *state)
{
	const struct mot_axis *a;
	struct relprobe_axis *p;
	u64 accum;
	int k;

	state->write_queue_size = mot_write_queue_size;
	state->read_queue_size = mot_read_queue_size;
	state->period_usec = mivo_motor_period_usec;
	state->records = mot_axes != NULL;
	if (!mot_axes)
		return;
	for (k = 0; k < RELPROBE_AXES; k++) {
		a = &mot_axes[k];
		p = &state->axis[k];
		accum = (u64)a->position_accum;
		p->position = a->position;
		p->accum_low = (u32)accum;
		p->accum_high = (s32)(u32)(accum >> 32);
		p->setpoint = a->setpoint;
		p->pwm = a->pwm;
		p->idle_count = a->idle_count;
		p->velocity = a->velocity;
		p->bemf = a->bemf;
		p->open = a->open;
		p->running = a->running;
		p->hold = a->hold;
		p->flush_pending = a->flush_pending;
		relprobe_queue(a->write_queue, &p->write_queue);
		relprobe_queue(a->read_queue, &p->read_queue);
	}
}
EXPORT_SYMBOL(relprobe_snapshot);
