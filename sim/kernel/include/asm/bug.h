/*
 * Turns failed kernel assertions into a call that gets file and line and never returns.
 */
#ifndef _ASM_BUG_H
#define _ASM_BUG_H

void sim_kernel_bug(const char *file, int line) __attribute__((noreturn));

#define BUG() sim_kernel_bug(__FILE__, __LINE__)
#define BUG_ON(condition) do { if (unlikely((condition) != 0)) BUG(); } while (0)

#endif
