#ifndef _LINUX_INIT_H
#define _LINUX_INIT_H

#include "compiler.h"

/* Sections that a board kernel frees after start; one section on the host. */
#define __init
#define __exit

/* The module's two entries, which the loader looks up; not exports for other
 * modules. module_init defines the module record too, and so needs
 * <linux/module.h>. */
#define module_init(fn)						\
	struct module __this_module;				\
	int __sim_module_init(void);				\
	int __sim_module_init(void) { return fn(); }

#define module_exit(fn)						\
	void __sim_module_exit(void);				\
	void __sim_module_exit(void) { fn(); }

#endif
