/*
 * Positive error numbers; kernel functions return them negated, and ERR_PTR carries the negated
 * value in a pointer.
 */
#ifndef __SIM_ASM_ERRNO_H
#define __SIM_ASM_ERRNO_H

#define EPERM		 1
#define ENOENT		 2
#define EINTR		 4
#define EIO		 5
#define ENXIO		 6
#define ENOEXEC		 8
#define EBADF		 9
#define EAGAIN		11
#define ENOMEM		12
#define EACCES		13
#define EFAULT		14
#define EBUSY		16
#define EEXIST		17
#define ENODEV		19
#define EINVAL		22
#define ENOTTY		25
#define ENOSPC		28
#define ENOSYS		38
#define EWOULDBLOCK	EAGAIN

#endif
