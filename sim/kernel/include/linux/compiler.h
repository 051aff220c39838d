/* Annotations that the kernel's checker (sparse) understands. */
#ifndef __SIM_LINUX_COMPILER_H
#define __SIM_LINUX_COMPILER_H

#ifdef __CHECKER__
/* With noderef, sparse warns on a plain dereference; the separate address space makes it warn when
   such a pointer mixes with a kernel one. */
# define __user		__attribute__((noderef, address_space(1)))
# define __kernel	__attribute__((address_space(0)))
# define __iomem	__attribute__((noderef, address_space(2)))
# define __force	__attribute__((force))
# define __nocast	__attribute__((nocast))
#else
# define __user
# define __kernel
# define __iomem
# define __force
# define __nocast
#endif

/* The double negation turns any nonzero value into 1. */
#define unlikely(x)	__builtin_expect(!!(x), 0)

#endif
