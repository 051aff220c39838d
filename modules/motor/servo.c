/*
 * servo.c -- the axis record and servo loop of mivomotor: the axis records,
 * the motor block's register window and PWM word, the servo period and its
 * measurement, and the stop and hold of an axis that the commands and the
 * device file's release share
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
#include <linux/slab.h>		/* kmalloc, kfree */
#include <linux/string.h>	/* memset */
#include <linux/sched.h>	/* TASK_INTERRUPTIBLE, for wake_up_interruptible */
#include <linux/wait.h>		/* wait queues */
#include <linux/time.h>		/* struct timeval */
#include <asm/io.h>		/* readw, writew */

#include "interrupt/mivointerrupt.h"	/* source 0: mask, stamp */
#include "motor.h"
#include "regs.h"

struct mot_axis *mot_axes;
u16 __iomem *mot_reg_pwm_control;
u16 __iomem *mot_reg_timing;
u16 __iomem *mot_reg_wait_interval;
u16 __iomem *mot_reg_status;
static u16 __iomem *mot_reg_mcurrent_measurement;
static u16 __iomem *mot_reg_bemf_measurement;

s32 mivo_motor_period_usec = -1;
s32 mivo_motor_time_usec_prev = -1;

/*
 * Arithmetic right shift of a 32-bit pattern: rounds toward minus infinity.
 * A signed >> of a negative value is implementation-defined, not undefined,
 * and GCC, like every compiler the kernel builds with, shifts arithmetically:
 * one instruction on the board, where a shift spelt out in unsigned takes four.
 */
static inline s32 mot_asr(u32 value, unsigned int shift)
{
	return (s32)value >> shift;
}

/*
 * Sums of an axis's 16 signed samples, read in order. Flipping each word's
 * sign bit turns it into its value plus 0x8000, so the words add up as they
 * are loaded, without a sign extension each (ARMv4 has no one-instruction
 * sign extension, and readw's word is unsigned); the 16 biases come off at
 * the end. Spelt out without a loop: on the board that is three instructions
 * a sample and nothing more.
 */
static inline u32 mot_sum_4_samples(u16 __iomem *p)
{
	u32 sum;

	sum = readw(p) ^ 0x8000u;
	sum += readw(p + 1) ^ 0x8000u;
	sum += readw(p + 2) ^ 0x8000u;
	sum += readw(p + 3) ^ 0x8000u;
	return sum;
}

static inline s32 mot_sum_samples(u16 __iomem *block)
{
	u32 sum;

	/* one statement each: the reads stay in the block's order */
	sum = mot_sum_4_samples(block);
	sum += mot_sum_4_samples(block + 4);
	sum += mot_sum_4_samples(block + 8);
	sum += mot_sum_4_samples(block + 12);
	return (s32)(sum - MOT_SAMPLES * 0x8000u);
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
		axes[k].bemf_calibrate = MOT_BEMF_CALIBRATE_ONE;
		init_waitqueue_head(&axes[k].wait);
		spin_lock_init(&axes[k].write_lock);
		spin_lock_init(&axes[k].read_lock);
	}
	/*
	 * Published last, once whole: the callback tests mot_axes. The
	 * interrupt module calls it only while source 0 is enabled, which start
	 * does after this; an edge of source 0 pending meanwhile waits for that,
	 * whatever else raises IRQ 32.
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
 * PWM word and loop state
 */

/*
 * The PWM store, inline here for the servo period (on the board a call costs
 * it seven instructions an axis) and out of line as mot_set_pwm.
 */
static inline void mot_write_pwm(int axis, s32 pwm)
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
}

int mot_set_pwm(int axis, s32 pwm)
{
	mot_write_pwm(axis, pwm);
	return 0;
}

/* The loop state of an axis that neither runs nor holds starts afresh. */
static void mot_axis_reset(int axis)
{
	struct mot_axis *a = &mot_axes[axis];

	if (!a->running && !a->hold) {
		a->prev_error = 0;
		a->integral = 0;
	}
}

/* ------------------------------------------------------------------------
 * Stop and hold, for the commands and the release of the device file
 */

/* A hold keeps the axis where it stands without a stream; 0 lets it go. */
void mot_axis_hold(int axis, u32 hold)
{
	struct mot_axis *a = &mot_axes[axis];

	mivo_interrupt_disable(MOT_SERVO_SOURCE);
	if (hold != 0)
		a->setpoint = a->position;
	a->hold = (u8)hold;
	mot_axis_reset(axis);
	mivo_interrupt_enable(MOT_SERVO_SOURCE);
}

/* Ends the stream: queued set-points dropped, loop state reset, drive off. */
void mot_axis_stop(int axis)
{
	struct mot_axis *a = &mot_axes[axis];

	mivo_interrupt_disable(MOT_SERVO_SOURCE);
	printk(KERN_NOTICE "mivo_motor(motor): stop %d\n", axis);
	mot_flush_write_queue(axis);
	a->running = 0;
	mot_axis_reset(axis);
	/* unmasks source 0 early; nothing of the stop follows it */
	mot_set_pwm(axis, 0);
	mivo_interrupt_enable(MOT_SERVO_SOURCE);
}

/* ------------------------------------------------------------------------
 * Servo period
 */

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

/* Out of line, as mot_periodic: inlined, the two cost the period 14 ARMv4T instructions. */
static __attribute__((__noinline__)) void mot_handle_current(void)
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

static void mot_take_setpoint(struct mot_axis *a, int axis)
{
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

static void mot_offer_sample(struct mot_axis *a)
{
	s32 discard;
	unsigned int len;

	if (!a->open)
		return;
	/*
	 * The length is read once and then follows the gets and the put: in
	 * interrupt context nothing else changes the queue meanwhile.
	 */
	len = kfifo_len(a->read_queue);
	while (len >= mot_read_queue_size)
		len -= kfifo_get(a->read_queue, (unsigned char *)&discard,
				 MOT_RECORD_BYTES);
	len += kfifo_put(a->read_queue, (const unsigned char *)&a->position,
			 MOT_RECORD_BYTES);
	if (len >= mot_read_queue_size / 2)
		wake_up_interruptible(&a->wait);
}

static void mot_run_pid(struct mot_axis *a, int axis)
{
	u32 e, out;
	s32 i0, bound;

	if (!a->running && !a->hold) {
		if (a->pwm != 0) {
			a->pwm = 0;
			mot_write_pwm(axis, 0);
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
	mot_write_pwm(axis, a->pwm);
}

static __attribute__((__noinline__)) void mot_periodic(void)
{
	/*
	 * The records' address, read once: every interrupt mask and call of
	 * the later phases would make the compiler read mot_axes again.
	 */
	struct mot_axis *axes = mot_axes;
	int k;

	for (k = 0; k < MOT_AXES; k++)
		mot_integrate_bemf(k);
	mot_handle_current();
	for (k = 0; k < MOT_AXES; k++)
		mot_take_setpoint(&axes[k], k);
	for (k = 0; k < MOT_AXES; k++)
		mot_offer_sample(&axes[k]);
	for (k = 0; k < MOT_AXES; k++)
		mot_run_pid(&axes[k], k);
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
