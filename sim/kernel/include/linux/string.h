/* The kernel's memory copies. On the host they are interrupt points, like any
 * other kernel code that runs with interrupts enabled. */
#ifndef __SIM_LINUX_STRING_H
#define __SIM_LINUX_STRING_H

#include "types.h"

void *memcpy(void *to, const void *from, size_t n) __asm__("sim_kernel_memcpy");
void *memset(void *s, int c, size_t n) __asm__("sim_kernel_memset");
void *memmove(void *to, const void *from, size_t n) __asm__("sim_kernel_memmove");
int memcmp(const void *a, const void *b, size_t n) __asm__("sim_kernel_memcmp");
size_t strlen(const char *s) __asm__("sim_kernel_strlen");

#endif
