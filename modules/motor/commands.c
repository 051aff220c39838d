/*
 * commands.c -- the axis command set of mivomotor: the table of the 26
 * handlers that the device file's ioctl calls, and the handlers
 *
 * Commands that touch what the servo period uses mask source 0 in the FPGA
 * for the time they need.
 */
#include <linux/errno.h>	/* EFAULT */
#include <linux/stddef.h>	/* offsetof */
#include <asm/io.h>		/* readw, writew */
#include <asm/uaccess.h>	/* access_ok, copy_to_user */

#include "interrupt/mivointerrupt.h"	/* source 0: mask */
#include "mivo/motor_ioctl.h"		/* command numbers */
#include "motor.h"
#include "regs.h"

#define MOT_TIMING_FIXED	0x3300	/* bits 8-15 that command 0 writes */

static inline void __user *mot_user_ptr(u32 address)
{
	return (void __user *)(unsigned long)address;
}

/* ------------------------------------------------------------------------
 * Commands: handler(axis, word 0 .. word 4); getters take word 0 as the
 * user address of their result and answer -EFAULT when it cannot be written.
 */

static inline void mot_mask(void)
{
	mivo_interrupt_disable(MOT_SERVO_SOURCE);
}

static inline void mot_unmask(void)
{
	mivo_interrupt_enable(MOT_SERVO_SOURCE);
}

static int mot_put_user(u32 address, const void *value, unsigned long size)
{
	void __user *to = mot_user_ptr(address);

	if (!access_ok(VERIFY_WRITE, to, size))
		return -EFAULT;
	if (copy_to_user(to, value, size))
		return -EFAULT;
	return 0;
}

static int mot_put_s32(u32 address, s32 value)
{
	return mot_put_user(address, &value, sizeof(value));
}

static int mot_put_u16(u32 address, u16 value)
{
	return mot_put_user(address, &value, sizeof(value));
}

/* Each word on its own: a bad last word still lets the first three through. */
static int mot_put_vector(u32 address, const s32 *values)
{
	int ret = 0;
	int k;

	for (k = 0; k < MOT_AXES; k++)
		if (mot_put_s32(address + 4 * k, values[k]))
			ret = -EFAULT;
	return ret;
}

/*
 * The masked sections of the plain getters and setters: each helper masks
 * source 0, touches the record and unmasks, so that no handler of a plain
 * field writes a masked section of its own.
 */

/*
 * The offset of an s32 field of the axis record, for the vector getters: the
 * pointer comparison, never evaluated, refuses a field of any other type.
 */
#define MOT_S32_OFFSET(member)						\
	(offsetof(struct mot_axis, member) +				\
	 0 * sizeof(&((struct mot_axis *)0)->member == (s32 *)0))

static int mot_get_masked(u32 address, const s32 *field)
{
	int ret;

	mot_mask();
	ret = mot_put_s32(address, *field);
	mot_unmask();
	return ret;
}

/* The same field of every axis, axis 0 first; offset from MOT_S32_OFFSET. */
static int mot_get_masked_vector(u32 address, size_t offset)
{
	s32 values[MOT_AXES];
	int k, ret;

	mot_mask();
	for (k = 0; k < MOT_AXES; k++)
		values[k] = *(const s32 *)((const char *)&mot_axes[k] + offset);
	ret = mot_put_vector(address, values);
	mot_unmask();
	return ret;
}

/* A field of any type; the handler casts word 0 to the field's type. */
#define mot_set_masked(field, value)	\
	do {				\
		mot_mask();		\
		(field) = (value);	\
		mot_unmask();		\
	} while (0)

/* ------------------------------------------------------------------------
 * The handlers, in the order of their command numbers
 */

static int mot_set_period(int axis, u32 arg0, u32 arg1, u32 arg2, u32 arg3,
			  u32 arg4)
{
	mot_mask();
	writew((arg0 & 0xFF) | MOT_TIMING_FIXED, mot_reg_timing);
	mivo_motor_time_usec_prev = -1;
	mivo_motor_period_usec = -1;
	mot_unmask();
	return 0;
}

static int mot_get_frequency(int axis, u32 arg0, u32 arg1, u32 arg2,
			     u32 arg3, u32 arg4)
{
	s32 period, frequency;

	mot_mask();
	period = mivo_motor_period_usec;
	mot_unmask();
	if (period <= 0)
		frequency = -1;
	else	/* nearest hertz, halves up */
		frequency = (MOT_USEC_PER_SEC + (period >> 1)) / period;
	return mot_put_s32(arg0, frequency);
}

static int mot_get_status(int axis, u32 arg0, u32 arg1, u32 arg2, u32 arg3,
			  u32 arg4)
{
	return mot_put_u16(arg0, readw(mot_reg_status));
}

static int mot_set_mode(int axis, u32 arg0, u32 arg1, u32 arg2, u32 arg3,
			u32 arg4)
{
	mot_axes[axis].mode = (u16)arg0;
	return 0;
}

static int mot_get_position(int axis, u32 arg0, u32 arg1, u32 arg2, u32 arg3,
			    u32 arg4)
{
	return mot_get_masked(arg0, &mot_axes[axis].position);
}

static int mot_get_position_vector(int axis, u32 arg0, u32 arg1, u32 arg2,
				   u32 arg3, u32 arg4)
{
	return mot_get_masked_vector(arg0, MOT_S32_OFFSET(position));
}

static int mot_cmd_set_pwm(int axis, u32 arg0, u32 arg1, u32 arg2, u32 arg3,
			   u32 arg4)
{
	return mot_set_pwm(axis, (s32)arg0);
}

static int mot_get_pwm(int axis, u32 arg0, u32 arg1, u32 arg2, u32 arg3,
		       u32 arg4)
{
	u16 word;
	s32 drive;
	int ret;

	mot_mask();
	word = readw(mot_reg_pwm_control + axis);
	drive = word & MOT_PWM_MAGNITUDE;
	if (word & MOT_PWM_NEGATIVE)
		drive = -drive;
	ret = mot_put_s32(arg0, drive);
	mot_unmask();
	return ret;
}

static int mot_set_bemf_offset(int axis, u32 arg0, u32 arg1, u32 arg2,
			       u32 arg3, u32 arg4)
{
	mot_set_masked(mot_axes[axis].bemf_offset, (s16)(u16)arg0);
	return 0;
}

static int mot_set_position(int axis, u32 arg0, u32 arg1, u32 arg2, u32 arg3,
			    u32 arg4)
{
	struct mot_axis *a = &mot_axes[axis];

	mot_mask();
	/* both in one masked section: position stays accum >> 11 */
	a->position_accum = (s64)((u64)(s64)(s32)arg0 << MOT_FRACTION_BITS);
	a->position = (s32)arg0;
	mot_unmask();
	return 0;
}

static int mot_get_mcurrent(int axis, u32 arg0, u32 arg1, u32 arg2, u32 arg3,
			    u32 arg4)
{
	return mot_get_masked(arg0, &mot_axes[axis].mcurrent);
}

static int mot_get_mcurrent_vector(int axis, u32 arg0, u32 arg1, u32 arg2,
				   u32 arg3, u32 arg4)
{
	return mot_get_masked_vector(arg0, MOT_S32_OFFSET(mcurrent));
}

static int mot_get_velocity(int axis, u32 arg0, u32 arg1, u32 arg2, u32 arg3,
			    u32 arg4)
{
	return mot_get_masked(arg0, &mot_axes[axis].velocity);
}

static int mot_get_velocity_vector(int axis, u32 arg0, u32 arg1, u32 arg2,
				   u32 arg3, u32 arg4)
{
	return mot_get_masked_vector(arg0, MOT_S32_OFFSET(velocity));
}

static int mot_set_bemf_calibrate(int axis, u32 arg0, u32 arg1, u32 arg2,
				  u32 arg3, u32 arg4)
{
	mot_set_masked(mot_axes[axis].bemf_calibrate, (u16)arg0);
	return 0;
}

static int mot_set_bemf_timing(int axis, u32 arg0, u32 arg1, u32 arg2,
			       u32 arg3, u32 arg4)
{
	u16 value;

	mot_mask();
	value = readw(mot_reg_wait_interval);
	writew(value & ~0xFF, mot_reg_wait_interval);
	/* word 0 is not cut to 8 bits: its high byte is OR-ed in as well */
	value = readw(mot_reg_wait_interval);
	writew(value | (u16)arg0, mot_reg_wait_interval);
	mot_unmask();
	return 0;
}

static int mot_set_pidv_gains(int axis, u32 arg0, u32 arg1, u32 arg2,
			      u32 arg3, u32 arg4)
{
	struct mot_axis *a = &mot_axes[axis];

	mot_mask();
	a->gain_p = (s32)arg0;
	a->gain_i = (s32)arg1;
	a->gain_d = (s32)arg2;
	a->gain_v = (s32)arg3;
	mot_unmask();
	return 0;
}

static int mot_set_max_error(int axis, u32 arg0, u32 arg1, u32 arg2,
			     u32 arg3, u32 arg4)
{
	mot_set_masked(mot_axes[axis].max_error, (s32)arg0);
	return 0;
}

static int mot_set_max_integral(int axis, u32 arg0, u32 arg1, u32 arg2,
				u32 arg3, u32 arg4)
{
	mot_set_masked(mot_axes[axis].max_integral, (s32)arg0);
	return 0;
}

static int mot_get_done(int axis, u32 arg0, u32 arg1, u32 arg2, u32 arg3,
			u32 arg4)
{
	int ret;

	mot_mask();
	ret = mot_put_u16(arg0, mot_axes[axis].running ? 0 : 1);
	mot_unmask();
	return ret;
}

static int mot_set_hold(int axis, u32 arg0, u32 arg1, u32 arg2, u32 arg3,
			u32 arg4)
{
	mot_axis_hold(axis, arg0);
	return 0;
}

static int mot_get_bemf(int axis, u32 arg0, u32 arg1, u32 arg2, u32 arg3,
			u32 arg4)
{
	return mot_get_masked(arg0, &mot_axes[axis].bemf);
}

static int mot_cmd_flush_write_queue(int axis, u32 arg0, u32 arg1, u32 arg2,
				     u32 arg3, u32 arg4)
{
	return mot_flush_write_queue(axis);
}

static int mot_cmd_set_write_queue_size(int axis, u32 arg0, u32 arg1,
					u32 arg2, u32 arg3, u32 arg4)
{
	return mot_set_write_queue_size(axis, arg0);
}

static int mot_stop(int axis, u32 arg0, u32 arg1, u32 arg2, u32 arg3,
		    u32 arg4)
{
	mot_axis_stop(axis);
	return 0;
}

static int mot_cmd_set_read_queue_size(int axis, u32 arg0, u32 arg1,
				       u32 arg2, u32 arg3, u32 arg4)
{
	return mot_set_read_queue_size(axis, arg0);
}

/* Keyed by the numbers of the user-space header: a hole is refused by ioctl. */
const mot_func_t mivo_mot_funcs[MOT_COMMANDS] = {
	[MIVO_MOTOR_SET_PERIOD]			= mot_set_period,
	[MIVO_MOTOR_GET_FREQUENCY]		= mot_get_frequency,
	[MIVO_MOTOR_GET_STATUS]			= mot_get_status,
	[MIVO_MOTOR_SET_MODE]			= mot_set_mode,
	[MIVO_MOTOR_GET_POSITION]		= mot_get_position,
	[MIVO_MOTOR_GET_POSITION_VECTOR]	= mot_get_position_vector,
	[MIVO_MOTOR_SET_PWM]			= mot_cmd_set_pwm,
	[MIVO_MOTOR_GET_PWM]			= mot_get_pwm,
	[MIVO_MOTOR_SET_BEMF_OFFSET]		= mot_set_bemf_offset,
	[MIVO_MOTOR_SET_POSITION]		= mot_set_position,
	[MIVO_MOTOR_GET_MCURRENT]		= mot_get_mcurrent,
	[MIVO_MOTOR_GET_MCURRENT_VECTOR]	= mot_get_mcurrent_vector,
	[MIVO_MOTOR_GET_VELOCITY]		= mot_get_velocity,
	[MIVO_MOTOR_GET_VELOCITY_VECTOR]	= mot_get_velocity_vector,
	[MIVO_MOTOR_SET_BEMF_CALIBRATE]		= mot_set_bemf_calibrate,
	[MIVO_MOTOR_SET_BEMF_TIMING]		= mot_set_bemf_timing,
	[MIVO_MOTOR_SET_PIDV_GAINS]		= mot_set_pidv_gains,
	[MIVO_MOTOR_SET_MAX_ERROR]		= mot_set_max_error,
	[MIVO_MOTOR_SET_MAX_INTEGRAL]		= mot_set_max_integral,
	[MIVO_MOTOR_GET_DONE]			= mot_get_done,
	[MIVO_MOTOR_SET_HOLD]			= mot_set_hold,
	[MIVO_MOTOR_GET_BEMF]			= mot_get_bemf,
	[MIVO_MOTOR_FLUSH_WRITE_QUEUE]		= mot_cmd_flush_write_queue,
	[MIVO_MOTOR_SET_WRITE_QUEUE_SIZE]	= mot_cmd_set_write_queue_size,
	[MIVO_MOTOR_STOP]			= mot_stop,
	[MIVO_MOTOR_SET_READ_QUEUE_SIZE]	= mot_cmd_set_read_queue_size,
};
