/*
 * motor.c -- servo core of mivomotor: axis records, the servo period, the
 * set-point and sample queues and the 26 axis commands
 *
 * The servo period runs in interrupt context from source 0 of the interrupt
 * module. Process context keeps it away in two ways: commands that touch what
 * the period uses mask source 0 in the FPGA, and every FIFO step masks the
 * processor's interrupts (the locked FIFO operations).
 *
 * Arithmetic is 32-bit two's complement that wraps: sums and products are
 * formed in unsigned types, and right shifts of signed values are arithmetic
 * (mot_asr).
 */
#include <linux/kernel.h>	/* printk */
#include <linux/errno.h>	/* EINVAL, EFAULT, ENOMEM, ERESTARTSYS */
#include <linux/err.h>		/* IS_ERR */
#include <linux/slab.h>		/* kmalloc, kfree */
#include <linux/string.h>	/* memset */
#include <linux/sched.h>	/* current, schedule, signal_pending */
#include <linux/wait.h>		/* wait queues */
#include <linux/time.h>		/* struct timeval */
#include <asm/io.h>		/* readw, writew */
#include <asm/uaccess.h>	/* access_ok, copy_to_user */

#include "interrupt/mivointerrupt.h"	/* source 0: register, mask, stamp */
#include "motor.h"

/* Register window of the FPGA motor block, offsets in 16-bit words */
#define MOT_REG_PWM_CONTROL	(0x000 / 2)
#define MOT_REG_TIMING		(0x008 / 2)
#define MOT_REG_WAIT_INTERVAL	(0x00A / 2)
#define MOT_REG_STATUS		(0x00C / 2)
#define MOT_REG_MCURRENT	(0x200 / 2)
#define MOT_REG_BEMF		(0x280 / 2)

/* PWM control word */
#define MOT_PWM_MAGNITUDE	0x00FF
#define MOT_PWM_POSITIVE	0x0100
#define MOT_PWM_NEGATIVE	0x0200
#define MOT_PWM_MAX		255

#define MOT_TIMING_FIXED	0x3300	/* bits 8-15 that command 0 writes */
#define MOT_IDLE_STOP		51	/* idle period on which a stream ends */
#define MOT_USEC_PER_SEC	1000000

struct mot_axis *mot_axes;
static u16 __iomem *mot_reg_pwm_control;
static u16 __iomem *mot_reg_timing;
static u16 __iomem *mot_reg_wait_interval;
static u16 __iomem *mot_reg_status;
static u16 __iomem *mot_reg_mcurrent_measurement;
static u16 __iomem *mot_reg_bemf_measurement;

s32 mivo_motor_period_usec = -1;
s32 mivo_motor_time_usec_prev = -1;
u32 mot_write_queue_size = 20;
u32 mot_read_queue_size = 20;

/* Arithmetic right shift of a 32-bit pattern: rounds toward minus infinity. */
static inline s32 mot_asr(u32 value, unsigned int shift)
{
	if (value & 0x80000000u)
		return (s32)~(~value >> shift);
	return (s32)(value >> shift);
}

/*
 * Sum of an axis's 16 signed samples, read in order. Flipping each word's sign
 * bit turns it into its value plus 0x8000, so the words add up as they are
 * loaded, without a sign extension each; the 16 biases come off at the end.
 * On the board this is three instructions a sample.
 */
static inline s32 mot_sum_samples(u16 __iomem *block)
{
	u32 sum = 0;
	int i;

	for (i = 0; i < MOT_SAMPLES; i += 4) {
		sum += readw(block + i) ^ 0x8000u;
		sum += readw(block + i + 1) ^ 0x8000u;
		sum += readw(block + i + 2) ^ 0x8000u;
		sum += readw(block + i + 3) ^ 0x8000u;
	}
	return (s32)(sum - MOT_SAMPLES * 0x8000u);
}

static inline void __user *mot_user_ptr(u32 address)
{
	return (void __user *)(unsigned long)address;
}

/* ------------------------------------------------------------------------
 * Records and the register window
 */

void mot_init(void __iomem *base)
{
	u16 __iomem *regs = base;
	struct mot_axis *axes;
	int k;

	printk(KERN_NOTICE "mivo_motor(motor): init\n");
	mot_reg_pwm_control = regs + MOT_REG_PWM_CONTROL;
	mot_reg_timing = regs + MOT_REG_TIMING;
	mot_reg_wait_interval = regs + MOT_REG_WAIT_INTERVAL;
	mot_reg_status = regs + MOT_REG_STATUS;
	mot_reg_mcurrent_measurement = regs + MOT_REG_MCURRENT;
	mot_reg_bemf_measurement = regs + MOT_REG_BEMF;

	axes = kmalloc(MOT_AXES * sizeof(struct mot_axis), GFP_KERNEL);
	if (!axes)
		return;
	memset(axes, 0, MOT_AXES * sizeof(struct mot_axis));
	for (k = 0; k < MOT_AXES; k++) {
		axes[k].bemf_calibrate = 2048;
		init_waitqueue_head(&axes[k].wait);
	}
	/*
	 * Published last: the servo callback is registered before this runs, and
	 * the interrupt module calls it for a pending source 0 whenever IRQ 32
	 * comes for another source, masked or not.
	 */
	mot_axes = axes;
}

void mot_exit(void)
{
	printk(KERN_NOTICE "mivo_motor(motor): exit\n");
	if (mot_axes) {
		kfree(mot_axes);
		mot_axes = NULL;
	}
}

/* ------------------------------------------------------------------------
 * Servo period
 */

int mot_set_pwm(int axis, s32 pwm)
{
	u16 word;

	mivo_interrupt_disable(MOT_SERVO_SOURCE);
	if (pwm > 0)
		word = MOT_PWM_POSITIVE | (pwm > MOT_PWM_MAX ? MOT_PWM_MAX : pwm);
	else if (pwm == 0)
		word = 0;
	else	/* compared before negating: the most negative value included */
		word = MOT_PWM_NEGATIVE |
			(pwm < -MOT_PWM_MAX ? MOT_PWM_MAX : -pwm);
	writew(word, mot_reg_pwm_control + axis);
	mivo_interrupt_enable(MOT_SERVO_SOURCE);
	return 0;
}

void mot_axis_reset(int axis)
{
	struct mot_axis *a = &mot_axes[axis];

	if (!a->running && !a->hold) {
		a->prev_error = 0;
		a->integral = 0;
	}
}

static void mot_integrate_bemf(int axis)
{
	struct mot_axis *a = &mot_axes[axis];
	u16 __iomem *block = mot_reg_bemf_measurement + MOT_SAMPLES * axis;
	s32 sum = mot_sum_samples(block);
	s32 delta;
	u64 accum;

	a->bemf = sum;

	delta = mot_asr(((u32)sum - (u32)(s32)a->bemf_offset) *
			(u32)a->bemf_calibrate + 1024u, MOT_FRACTION_BITS);
	accum = (u64)a->position_accum + (u64)(s64)delta;
	a->position_accum = (s64)accum;
	a->velocity = delta;
	/* bits 11 to 42: the same for a logical and an arithmetic shift */
	a->position = (s32)(u32)(accum >> MOT_FRACTION_BITS);
}

void mot_handle_current(void)
{
	struct mot_axis *a;
	u16 __iomem *block;
	s32 m;
	int k;

	for (k = 0; k < MOT_AXES; k++) {
		a = &mot_axes[k];
		if (a->pwm == 0) {
			a->mcurrent = 0;
			continue;
		}
		block = mot_reg_mcurrent_measurement + MOT_SAMPLES * k;
		m = mot_asr((u32)mot_sum_samples(block), 4);
		if ((m > 0 && a->pwm < 0) || (m < 0 && a->pwm > 0))
			m = -m;
		a->mcurrent = m;
	}
}

static void mot_take_setpoint(int axis)
{
	struct mot_axis *a = &mot_axes[axis];
	unsigned int len = 0;

	if (a->open)
		len = kfifo_len(a->write_queue);
	if (len > 0) {
		kfifo_get(a->write_queue, (unsigned char *)&a->setpoint,
			  MOT_RECORD_BYTES);
		/* unsigned on purpose: above the threshold it wraps and wakes */
		if (mot_write_queue_size - len >= mot_write_queue_size / 2)
			wake_up_interruptible(&a->wait);
		a->running = 1;
	} else if (a->running) {
		a->idle_count++;
		if (a->idle_count == MOT_IDLE_STOP) {
			a->running = 0;
			a->idle_count = 0;
			mot_axis_reset(axis);
		}
	}
}

static void mot_offer_sample(int axis)
{
	struct mot_axis *a = &mot_axes[axis];
	unsigned char discard[MOT_RECORD_BYTES];

	if (!a->open)
		return;
	while (kfifo_len(a->read_queue) >= mot_read_queue_size)
		kfifo_get(a->read_queue, discard, MOT_RECORD_BYTES);
	kfifo_put(a->read_queue, (const unsigned char *)&a->position,
		  MOT_RECORD_BYTES);
	if (kfifo_len(a->read_queue) >= mot_read_queue_size / 2)
		wake_up_interruptible(&a->wait);
}

static void mot_run_pid(int axis)
{
	struct mot_axis *a = &mot_axes[axis];
	u32 e, out;
	s32 i0, bound;

	if (!a->running && !a->hold) {
		if (a->pwm != 0) {
			a->pwm = 0;
			mot_set_pwm(axis, 0);
		}
		return;
	}

	e = (u32)a->setpoint - (u32)a->position;
	out = (u32)a->gain_p * e + (u32)a->gain_d * (e - (u32)a->prev_error);
	if (a->gain_i != 0) {
		i0 = a->integral;
		a->integral = (s32)((u32)i0 + e);
		out += (u32)a->gain_i * (u32)mot_asr((u32)i0, 8);
		bound = (s32)(0u - (u32)a->max_integral);
		if (a->integral > a->max_integral)
			a->integral = a->max_integral;
		else if (a->integral < bound)
			a->integral = bound;
	}
	a->prev_error = (s32)e;
	a->pwm = mot_asr(out, 8);
	mot_set_pwm(axis, a->pwm);
}

void mot_periodic(void)
{
	int k;

	for (k = 0; k < MOT_AXES; k++)
		mot_integrate_bemf(k);
	mot_handle_current();
	for (k = 0; k < MOT_AXES; k++)
		mot_take_setpoint(k);
	for (k = 0; k < MOT_AXES; k++)
		mot_offer_sample(k);
	for (k = 0; k < MOT_AXES; k++)
		mot_run_pid(k);
}

void mivo_motor_callback(u8 source)
{
	struct timeval stamp;
	s32 now;

	/* before mot_init has made the records (or when it could not) */
	if (!mot_axes)
		return;
	mivo_interrupt_time(source, &stamp);
	now = (s32)stamp.tv_usec;
	/* a stamp of 0 or less is no previous stamp */
	if (mivo_motor_time_usec_prev > 0) {
		if (mivo_motor_time_usec_prev > now)
			mivo_motor_period_usec = now - mivo_motor_time_usec_prev +
				MOT_USEC_PER_SEC;
		else
			mivo_motor_period_usec = now - mivo_motor_time_usec_prev;
	}
	mot_periodic();
	mivo_motor_time_usec_prev = now;
}

/* ------------------------------------------------------------------------
 * Queues of an open axis
 */

int mot_axis_init(int axis)
{
	struct mot_axis *a = &mot_axes[axis];
	struct kfifo *write_queue, *read_queue;

	write_queue = kfifo_alloc(MOT_QUEUE_BYTES, GFP_KERNEL, &a->write_lock);
	if (IS_ERR(write_queue))
		return PTR_ERR(write_queue);
	read_queue = kfifo_alloc(MOT_QUEUE_BYTES, GFP_KERNEL, &a->read_lock);
	if (IS_ERR(read_queue)) {
		kfifo_free(write_queue);
		return PTR_ERR(read_queue);
	}
	a->write_queue = write_queue;
	a->read_queue = read_queue;
	/* set last: the servo period touches the queues only while open */
	a->open = 1;
	return 0;
}

void mot_axis_exit(int axis)
{
	struct mot_axis *a = &mot_axes[axis];

	mot_set_hold(axis, 0, 0, 0, 0, 0);
	mot_stop(axis, 0, 0, 0, 0, 0);
	a->open = 0;
	kfifo_free(a->write_queue);
	kfifo_free(a->read_queue);
	a->write_queue = NULL;
	a->read_queue = NULL;
}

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
