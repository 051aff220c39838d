/*
 * commands.c -- the 26 axis commands of mivomotor
 *
 * Commands that touch what the servo period uses mask source 0 in the FPGA
 * for the time they need.
 */
#include <linux/kernel.h>	/* printk */
#include <linux/errno.h>	/* EFAULT */
#include <asm/io.h>		/* readw, writew */
#include <asm/uaccess.h>	/* access_ok, copy_to_user */

#include "interrupt/mivointerrupt.h"	/* source 0: mask */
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
	int ret;

	mot_mask();
	ret = mot_put_s32(arg0, mot_axes[axis].position);
	mot_unmask();
	return ret;
}

static int mot_get_position_vector(int axis, u32 arg0, u32 arg1, u32 arg2,
				   u32 arg3, u32 arg4)
{
	s32 values[MOT_AXES];
	int k, ret;

	mot_mask();
	for (k = 0; k < MOT_AXES; k++)
		values[k] = mot_axes[k].position;
	ret = mot_put_vector(arg0, values);
	mot_unmask();
	return ret;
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
	mot_mask();
	mot_axes[axis].bemf_offset = (s16)(u16)arg0;
	mot_unmask();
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
	int ret;

	mot_mask();
	ret = mot_put_s32(arg0, mot_axes[axis].mcurrent);
	mot_unmask();
	return ret;
}

static int mot_get_mcurrent_vector(int axis, u32 arg0, u32 arg1, u32 arg2,
				   u32 arg3, u32 arg4)
{
	s32 values[MOT_AXES];
	int k, ret;

	mot_mask();
	for (k = 0; k < MOT_AXES; k++)
		values[k] = mot_axes[k].mcurrent;
	ret = mot_put_vector(arg0, values);
	mot_unmask();
	return ret;
}

static int mot_get_velocity(int axis, u32 arg0, u32 arg1, u32 arg2, u32 arg3,
			    u32 arg4)
{
	int ret;

	mot_mask();
	ret = mot_put_s32(arg0, mot_axes[axis].velocity);
	mot_unmask();
	return ret;
}

static int mot_get_velocity_vector(int axis, u32 arg0, u32 arg1, u32 arg2,
				   u32 arg3, u32 arg4)
{
	s32 values[MOT_AXES];
	int k, ret;

	mot_mask();
	for (k = 0; k < MOT_AXES; k++)
		values[k] = mot_axes[k].velocity;
	ret = mot_put_vector(arg0, values);
	mot_unmask();
	return ret;
}

static int mot_set_bemf_calibrate(int axis, u32 arg0, u32 arg1, u32 arg2,
				  u32 arg3, u32 arg4)
{
	mot_mask();
	mot_axes[axis].bemf_calibrate = (u16)arg0;
	mot_unmask();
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
	mot_mask();
	mot_axes[axis].max_error = (s32)arg0;
	mot_unmask();
	return 0;
}

static int mot_set_max_integral(int axis, u32 arg0, u32 arg1, u32 arg2,
				u32 arg3, u32 arg4)
{
	mot_mask();
	mot_axes[axis].max_integral = (s32)arg0;
	mot_unmask();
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

int mot_set_hold(int axis, u32 arg0, u32 arg1, u32 arg2, u32 arg3, u32 arg4)
{
	struct mot_axis *a = &mot_axes[axis];

	mot_mask();
	if (arg0 != 0)
		a->setpoint = a->position;
	a->hold = (u8)arg0;
	mot_axis_reset(axis);
	mot_unmask();
	return 0;
}

static int mot_get_bemf(int axis, u32 arg0, u32 arg1, u32 arg2, u32 arg3,
			u32 arg4)
{
	int ret;

	mot_mask();
	ret = mot_put_s32(arg0, mot_axes[axis].bemf);
	mot_unmask();
	return ret;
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

int mot_stop(int axis, u32 arg0, u32 arg1, u32 arg2, u32 arg3, u32 arg4)
{
	struct mot_axis *a = &mot_axes[axis];

	mot_mask();
	printk(KERN_NOTICE "mivo_motor(motor): stop %d\n", axis);
	mot_flush_write_queue(axis);
	a->running = 0;
	mot_axis_reset(axis);
	/* unmasks source 0 early; nothing of the stop follows it */
	mot_set_pwm(axis, 0);
	mot_unmask();
	return 0;
}

static int mot_cmd_set_read_queue_size(int axis, u32 arg0, u32 arg1,
				       u32 arg2, u32 arg3, u32 arg4)
{
	return mot_set_read_queue_size(axis, arg0);
}

const mot_func_t mivo_mot_funcs[MOT_COMMANDS] = {
	mot_set_period,			/* 0 */
	mot_get_frequency,		/* 1 */
	mot_get_status,			/* 2 */
	mot_set_mode,			/* 3 */
	mot_get_position,		/* 4 */
	mot_get_position_vector,	/* 5 */
	mot_cmd_set_pwm,		/* 6 */
	mot_get_pwm,			/* 7 */
	mot_set_bemf_offset,		/* 8 */
	mot_set_position,		/* 9 */
	mot_get_mcurrent,		/* 10 */
	mot_get_mcurrent_vector,	/* 11 */
	mot_get_velocity,		/* 12 */
	mot_get_velocity_vector,	/* 13 */
	mot_set_bemf_calibrate,		/* 14 */
	mot_set_bemf_timing,		/* 15 */
	mot_set_pidv_gains,		/* 16 */
	mot_set_max_error,		/* 17 */
	mot_set_max_integral,		/* 18 */
	mot_get_done,			/* 19 */
	mot_set_hold,			/* 20 */
	mot_get_bemf,			/* 21 */
	mot_cmd_flush_write_queue,	/* 22 */
	mot_cmd_set_write_queue_size,	/* 23 */
	mot_stop,			/* 24 */
	mot_cmd_set_read_queue_size,	/* 25 */
};
