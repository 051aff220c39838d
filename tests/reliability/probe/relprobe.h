/*
 * relprobe.h -- what the test module mivomotor_probe exports, for the
 * reliability tests and fuzzers
 *
 * mivomotor_probe is mivomotor built from its own sources, with one more file
 * that copies the axis records, the queues' counters and the thresholds into a
 * plain record, so that tests can check the module's invariants after every
 * run without reaching into it any other way. Plain C types only: included by
 * the module and by C++ alike.
 */
#ifndef RELPROBE_H
#define RELPROBE_H

#define RELPROBE_AXES 4

struct relprobe_queue {
	unsigned int exists;	/* the FIFO record is there */
	unsigned int size;	/* its capacity */
	unsigned int in;	/* bytes ever put */
	unsigned int out;	/* bytes ever taken */
};

struct relprobe_axis {
	int position;
	unsigned int accum_low;	/* position_accum, low and high 32 bits */
	int accum_high;
	int setpoint;
	int pwm;
	int idle_count;
	int velocity;
	int bemf;
	unsigned int open;
	unsigned int running;
	unsigned int hold;
	unsigned int flush_pending;
	struct relprobe_queue write_queue;
	struct relprobe_queue read_queue;
};

struct relprobe_state {
	unsigned int records;	/* the axis records exist */
	unsigned int write_queue_size;
	unsigned int read_queue_size;
	int period_usec;
	struct relprobe_axis axis[RELPROBE_AXES];
};

typedef void (*relprobe_snapshot_t)(struct relprobe_state *state);

#endif /* RELPROBE_H */
