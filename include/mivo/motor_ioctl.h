/*
 * mivo/motor_ioctl.h -- what control programs need to talk to the motor
 * device files /dev/mivo_motor0 to /dev/mivo_motor3 (major 214, minor = axis)
 *
 * read() delivers position samples and write() takes position set-points,
 * each a signed 32-bit count in the processor's byte order (4 bytes).
 * ioctl(fd, command, &args) takes a plain command number below and the
 * address of a 20-byte argument block. Setters take their value from
 * word[0] (MIVO_MOTOR_SET_PIDV_GAINS from word[0] to word[3]); getters take
 * word[0] as the address of their result: 4 bytes, 16 bytes (one value per
 * axis, axis 0 first) for the vector getters, 2 bytes for status and done.
 *
 * Plain C, usable from C and C++ on the board and on the host.
 */
#ifndef _MIVO_MOTOR_IOCTL_H
#define _MIVO_MOTOR_IOCTL_H

#define MIVO_MOTOR_MAJOR		214
#define MIVO_MOTOR_AXES			4
#define MIVO_MOTOR_RECORD_BYTES		4	/* one sample or set-point */

/*
 * The streams: each axis's set-point and sample queues hold 256 bytes; a
 * module-wide threshold of 4 to 256 bytes (commands 23 and 25, 20 after
 * load) bounds what each holds, and is the piece in which read and write
 * move. A stream ends, and the axis reports done, on the 51st servo period
 * in a row that finds no set-point.
 */
#define MIVO_MOTOR_QUEUE_BYTES		256
#define MIVO_MOTOR_QUEUE_SIZE_DEFAULT	20
#define MIVO_MOTOR_IDLE_PERIODS		51

/*
 * Positions are kept with 11 fraction bits, in 1/2048 counts, the unit of the
 * velocity (command 12); 2048 is the back-EMF scale 1.0 (command 14), the
 * scale in force after load.
 */
#define MIVO_MOTOR_POSITION_FRACTION_BITS	11
#define MIVO_MOTOR_BEMF_CALIBRATE_ONE		2048

/* Commands; *all* ones act on module-wide state, the others on the file's axis */
#define MIVO_MOTOR_SET_PERIOD		0	/* all: timing setting, low 8 bits */
#define MIVO_MOTOR_GET_FREQUENCY	1	/* all: servo rate in Hz or -1, 4 bytes */
#define MIVO_MOTOR_GET_STATUS		2	/* all: status register, 2 bytes */
#define MIVO_MOTOR_SET_MODE		3
#define MIVO_MOTOR_GET_POSITION		4	/* 4 bytes */
#define MIVO_MOTOR_GET_POSITION_VECTOR	5	/* all: 16 bytes */
#define MIVO_MOTOR_SET_PWM		6	/* signed drive, -255 to 255 */
#define MIVO_MOTOR_GET_PWM		7	/* drive in the PWM word, 4 bytes */
#define MIVO_MOTOR_SET_BEMF_OFFSET	8
#define MIVO_MOTOR_SET_POSITION		9	/* counts */
#define MIVO_MOTOR_GET_MCURRENT		10	/* 4 bytes */
#define MIVO_MOTOR_GET_MCURRENT_VECTOR	11	/* all: 16 bytes */
#define MIVO_MOTOR_GET_VELOCITY		12	/* 1/2048 counts per period, 4 bytes */
#define MIVO_MOTOR_GET_VELOCITY_VECTOR	13	/* all: 16 bytes */
#define MIVO_MOTOR_SET_BEMF_CALIBRATE	14	/* 2048 is 1.0 */
#define MIVO_MOTOR_SET_BEMF_TIMING	15	/* all: back-EMF wait interval */
#define MIVO_MOTOR_SET_PIDV_GAINS	16	/* word[0..3]: P, I, D, V */
#define MIVO_MOTOR_SET_MAX_ERROR	17
#define MIVO_MOTOR_SET_MAX_INTEGRAL	18
#define MIVO_MOTOR_GET_DONE		19	/* 1 when no stream runs, 2 bytes */
#define MIVO_MOTOR_SET_HOLD		20	/* 0 releases, others hold */
#define MIVO_MOTOR_GET_BEMF		21	/* 4 bytes */
#define MIVO_MOTOR_FLUSH_WRITE_QUEUE	22	/* no argument; the block may be 0 */
#define MIVO_MOTOR_SET_WRITE_QUEUE_SIZE	23	/* all: 4 to 256 bytes, else -EINVAL */
#define MIVO_MOTOR_STOP			24	/* no argument; the block may be 0 */
#define MIVO_MOTOR_SET_READ_QUEUE_SIZE	25	/* all: 4 to 256 bytes, else -EINVAL */
#define MIVO_MOTOR_COMMANDS		26

/* The argument block: five 32-bit words; word[4] is used by no command. */
#define MIVO_MOTOR_ARGS_WORDS		5
struct mivo_motor_args {
	unsigned int word[MIVO_MOTOR_ARGS_WORDS];
};

/* The block crosses the user boundary as exactly 20 bytes. */
typedef char mivo_motor_args_is_20_bytes[sizeof(struct mivo_motor_args) == 20 ? 1 : -1];

#endif /* _MIVO_MOTOR_IOCTL_H */
