/*
 * motprobe.h -- what the test module mivomotor_probe exports, for the motor
 * module's tests, the reliability tests and the fuzzers
 *
 * mivomotor_probe is mivomotor built from its own sources with one more file,
 * motprobe.c. Tests read the axis records in one way: a copy of every field,
 * the queues' counters and the module's globals into a plain record
 * (motprobe_snapshot), safe between any two steps of the module. They change
 * them through masked stores named by the same fields, and reach the queues,
 * the commands and the byte FIFO's locked operations, which the module keeps
 * to itself, through thin calls. Plain C types only: included by the module
 * and by C++ alike.
 */
#ifndef MOTPROBE_H
#define MOTPROBE_H

#define MOTPROBE_AXES 4

/* The fields of an axis record that motprobe_set stores. */
enum motprobe_field {
	MOTPROBE_MODE,
	MOTPROBE_POSITION,
	MOTPROBE_BEMF_OFFSET,
	MOTPROBE_MCURRENT,
	MOTPROBE_VELOCITY,
	MOTPROBE_BEMF_CALIBRATE,
	MOTPROBE_PWM,
	MOTPROBE_SETPOINT,
	MOTPROBE_PREV_ERROR,
	MOTPROBE_INTEGRAL,
	MOTPROBE_GAIN_P,
	MOTPROBE_GAIN_I,
	MOTPROBE_GAIN_D,
	MOTPROBE_GAIN_V,
	MOTPROBE_MAX_INTEGRAL,
	MOTPROBE_MAX_ERROR,
	MOTPROBE_RUNNING,
	MOTPROBE_HOLD,
	MOTPROBE_BEMF,
	MOTPROBE_FLUSH_PENDING,
	MOTPROBE_OPEN,
	MOTPROBE_IDLE_COUNT
};

/* The module's globals that motprobe_set_global stores. */
enum motprobe_global {
	MOTPROBE_PERIOD_USEC,
	MOTPROBE_TIME_USEC_PREV,
	MOTPROBE_WRITE_QUEUE_SIZE,
	MOTPROBE_READ_QUEUE_SIZE
};

/* The two FIFOs of an axis. */
enum motprobe_which_queue { MOTPROBE_WRITE_QUEUE, MOTPROBE_READ_QUEUE };

/* Who takes source 0: the module's servo period, or the probe's FIFO watch. */
enum motprobe_client { MOTPROBE_SERVO, MOTPROBE_WATCH };

struct motprobe_queue {
	unsigned int exists;	/* the FIFO record is there */
	unsigned int size;	/* its capacity */
	unsigned int in;	/* bytes ever put */
	unsigned int out;	/* bytes ever taken */
};

struct motprobe_axis {
	int mode;
	int position;
	unsigned int accum_low;	/* position_accum, low and high 32 bits */
	int accum_high;
	int bemf_offset;
	int mcurrent;
	int velocity;
	int bemf_calibrate;
	int pwm;
	int setpoint;
	int prev_error;
	int integral;
	int gain_p;
	int gain_i;
	int gain_d;
	int gain_v;
	int max_integral;
	int max_error;
	unsigned int running;
	unsigned int hold;
	int bemf;
	unsigned int flush_pending;
	unsigned int open;
	int idle_count;
	struct motprobe_queue write_queue;
	struct motprobe_queue read_queue;
};

struct motprobe_state {
	unsigned int records;	/* the axis records exist */
	unsigned int write_queue_size;
	unsigned int read_queue_size;
	int period_usec;
	int time_usec_prev;
	struct motprobe_axis axis[MOTPROBE_AXES];
};

typedef void (*motprobe_snapshot_t)(struct motprobe_state *state);

#endif /* MOTPROBE_H */
