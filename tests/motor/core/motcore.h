/*
 * motcore.h -- what the test module motcore exports, for the C++ tests
 *
 * motcore links the motor module's servo core, queues, commands and FIFO
 * without its frame, and gives tests plain functions to reach the records.
 * Plain C types only: included by the module and by C++ tests alike.
 */
#ifndef MOTCORE_H
#define MOTCORE_H

enum motcore_field {
	MOTCORE_MODE,
	MOTCORE_POSITION,
	MOTCORE_BEMF_OFFSET,
	MOTCORE_MCURRENT,
	MOTCORE_VELOCITY,
	MOTCORE_BEMF_CALIBRATE,
	MOTCORE_PWM,
	MOTCORE_SETPOINT,
	MOTCORE_PREV_ERROR,
	MOTCORE_INTEGRAL,
	MOTCORE_GAIN_P,
	MOTCORE_GAIN_I,
	MOTCORE_GAIN_D,
	MOTCORE_GAIN_V,
	MOTCORE_MAX_INTEGRAL,
	MOTCORE_MAX_ERROR,
	MOTCORE_RUNNING,
	MOTCORE_HOLD,
	MOTCORE_BEMF,
	MOTCORE_FLUSH_PENDING,
	MOTCORE_OPEN,
	MOTCORE_IDLE_COUNT
};

enum motcore_global {
	MOTCORE_PERIOD_USEC,
	MOTCORE_TIME_USEC_PREV,
	MOTCORE_WRITE_QUEUE_SIZE,
	MOTCORE_READ_QUEUE_SIZE
};

enum motcore_queue { MOTCORE_WRITE_QUEUE, MOTCORE_READ_QUEUE };

/* The callback that motcore_start registers for source 0. */
enum motcore_client { MOTCORE_SERVO, MOTCORE_PROBE };

#endif
