/*
 * Holds the saved registers that interrupt handlers get a pointer to.
 */
#ifndef _ASM_PTRACE_H
#define _ASM_PTRACE_H

struct pt_regs {
	long uregs[18];
};

#endif
