/*
 * Completes the register record that other headers only declare by name.
 */
#ifndef __SIM_ASM_PTRACE_H
#define __SIM_ASM_PTRACE_H

struct pt_regs {
	long uregs[18];
};

#endif
