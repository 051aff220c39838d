/*
 * regs.h -- the register window of the FPGA motor block and its PWM word, of
 * the axis record and servo loop (servo.c), shared with the commands
 * (commands.c)
 */
#ifndef _MIVO_MOTOR_REGS_H
#define _MIVO_MOTOR_REGS_H

#include <linux/types.h>	/* u16 */
#include <linux/compiler.h>	/* __iomem */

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

#define MOT_USEC_PER_SEC	1000000

/* set by mot_init from the mapped window; the sample blocks are its own */
extern u16 __iomem *mot_reg_pwm_control;
extern u16 __iomem *mot_reg_timing;
extern u16 __iomem *mot_reg_wait_interval;
extern u16 __iomem *mot_reg_status;

#endif /* _MIVO_MOTOR_REGS_H */
