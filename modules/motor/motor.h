/*
 * motor.h -- what the parts of the motor module share: the axis record and
 * servo loop (servo.c), the set-point and sample queues (queues.c), the axis
 * command set (commands.c) and the frame and device files (main.c)
 *
 * The files call one way only: the frame calls the others, the commands call
 * the servo core and the queues, the servo core calls the queues, and the
 * queues call only the FIFO.
 */
#ifndef _MIVO_MOTOR_H
#define _MIVO_MOTOR_H

#include <linux/types.h>	/* s32, u32, s64 */
#include <linux/spinlock.h>	/* spinlock_t */
#include <linux/wait.h>		/* wait_queue_head_t */

#include "mivo/motor_ioctl.h"	/* axes, record size, queues, commands */
#include "kfifo.h"

#define MOT_AXES		MIVO_MOTOR_AXES	/* axes, and minors of the device files */
#define MOT_SERVO_SOURCE	0	/* FPGA interrupt source of the servo period */
#define MOT_QUEUE_BYTES		MIVO_MOTOR_QUEUE_BYTES	/* capacity of each axis's two FIFOs */
#define MOT_QUEUE_DEFAULT	MIVO_MOTOR_QUEUE_SIZE_DEFAULT	/* both thresholds at load */
#define MOT_RECORD_BYTES	MIVO_MOTOR_RECORD_BYTES	/* one set-point or one sample */
#define MOT_QUEUE_MIN		MOT_RECORD_BYTES	/* one record */
#define MOT_SAMPLES		16	/* back-EMF and current samples per axis */
#define MOT_FRACTION_BITS	MIVO_MOTOR_POSITION_FRACTION_BITS	/* of position_accum */
#define MOT_BEMF_CALIBRATE_ONE	MIVO_MOTOR_BEMF_CALIBRATE_ONE	/* back-EMF scale 1.0 */
#define MOT_COMMANDS		MIVO_MOTOR_COMMANDS
#define MOT_IDLE_STOP		MIVO_MOTOR_IDLE_PERIODS	/* idle period on which a stream ends */

/* A record is one s32 (position, setpoint), and the queues hold whole ones. */
typedef char mot_record_is_s32[sizeof(s32) == MOT_RECORD_BYTES ? 1 : -1];
typedef char mot_record_is_a_power_of_two[MOT_RECORD_BYTES & (MOT_RECORD_BYTES - 1) ? -1 : 1];
typedef char mot_queue_holds_records[MOT_QUEUE_BYTES % MOT_RECORD_BYTES ? -1 : 1];

struct mot_axis {
	u16 mode;		/* stored by command 3, read by nobody */
	s32 position;		/* counts: low 32 bits of position_accum >> 11 */
	s64 position_accum;	/* 1/2048 counts */
	s16 bemf_offset;	/* zero offset of the back-EMF sum */
	s32 mcurrent;		/* mean current, with the sign of the drive */
	s32 velocity;		/* position increment of the last period */
	u16 bemf_calibrate;	/* back-EMF scale, 2048 is 1.0 */
	s32 pwm;		/* last PID output, before the clamp to 255 */
	s32 setpoint;		/* target position in counts */
	s32 prev_error;		/* error of the previous active period */
	s32 integral;		/* sum of errors, bounded by max_integral */
	s32 gain_p;		/* proportional gain */
	s32 gain_i;		/* integral gain, 0 switches the integral off */
	s32 gain_d;		/* derivative gain */
	s32 gain_v;		/* fourth gain, read by nobody */
	s32 max_integral;	/* bound of integral */
	s32 max_error;		/* stored by command 17, read by nobody */
	u8 running;		/* a set-point stream is being followed */
	u8 hold;		/* hold setpoint without a stream */
	s32 bemf;		/* sum of the last 16 back-EMF samples */
	struct kfifo *write_queue;	/* set-points, while open */
	u32 flush_pending;	/* a flush ended a writer's wait */
	spinlock_t write_lock;	/* lock of write_queue */
	struct kfifo *read_queue;	/* samples, while open */
	spinlock_t read_lock;	/* lock of read_queue */
	wait_queue_head_t wait;	/* readers and writers of the axis */
	u32 open;		/* both queues exist */
	s32 idle_count;		/* running periods without a set-point */
};

typedef int (*mot_func_t)(int axis, u32 arg0, u32 arg1, u32 arg2, u32 arg3,
			  u32 arg4);

extern struct mot_axis *mot_axes;
extern s32 mivo_motor_period_usec;
extern s32 mivo_motor_time_usec_prev;
extern u32 mot_write_queue_size;
extern u32 mot_read_queue_size;
extern const mot_func_t mivo_mot_funcs[MOT_COMMANDS];

/* servo core (servo.c) */
void mot_init(void __iomem *base);
void mot_exit(void);
int mot_set_pwm(int axis, s32 pwm);
void mot_axis_hold(int axis, u32 hold);
void mot_axis_stop(int axis);
void mivo_motor_callback(u8 source);

/* the queues of an open axis, made and freed by open and release (main.c) */
int mot_axis_init(int axis);
void mot_axis_exit(int axis);

/* queues of an open axis (queues.c) */
int mot_axis_write(int axis, const unsigned char *buffer, unsigned int count);
int mot_axis_wait_read(int axis, unsigned int count);
int mot_axis_read(int axis, unsigned char *buffer, unsigned int count);
int mot_flush_write_queue(int axis);
int mot_set_write_queue_size(int axis, u32 value);
int mot_set_read_queue_size(int axis, u32 value);

#endif /* _MIVO_MOTOR_H */
