/* Symbol export and the module's identity.
 *
 * A module is a shared object whose globals stay local to it; only the names
 * given to EXPORT_SYMBOL are visible to the loader and to other modules.
 * module_init and module_exit (<linux/init.h>) give the loader the module's
 * two entries. */
#ifndef _LINUX_MODULE_H
#define _LINUX_MODULE_H

#include "sched.h"

struct module {
	const char *name;	/* set by the loader */
	int __sim_handle;	/* the loader's number for this module */
};

/* Defined by module_init in one file of every module. */
extern struct module __this_module;
#define THIS_MODULE (&__this_module)

/* The build collects the names given here into the module's list of exports;
 * the declaration only makes a misspelt name an error. */
#define EXPORT_SYMBOL(sym)	extern __typeof__(sym) sym

#define MODULE_LICENSE(text) \
	static const char __sim_module_license[] __attribute__((unused)) = text
#define MODULE_DESCRIPTION(text) \
	static const char __sim_module_description[] __attribute__((unused)) = text

int try_module_get(struct module *module);
void module_put(struct module *module);

#endif
