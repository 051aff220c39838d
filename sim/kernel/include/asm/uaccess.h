/* Copies between kernel memory and the calling process's address space.
 *
 * The copies return the number of bytes NOT copied; copy_from_user fills the
 * bytes it could not read with zeros. access_ok only checks that the range lies
 * below the top of user space, as on the board; mapping is checked by the copy. */
#ifndef __SIM_ASM_UACCESS_H
#define __SIM_ASM_UACCESS_H

#include "../linux/sched.h"

#define VERIFY_READ	0
#define VERIFY_WRITE	1

int __sim_access_ok(int type, const void __user *addr, unsigned long size);
#define access_ok(type, addr, size) __sim_access_ok((type), (addr), (size))

unsigned long copy_to_user(void __user *to, const void *from, unsigned long n);
unsigned long copy_from_user(void *to, const void __user *from, unsigned long n);

#endif
