/* The kernel's object, embedded in a character device (struct cdev). Nothing
 * here reads it; the record is complete, as the board's is, so that a cdev
 * needs it defined. */
#ifndef __SIM_LINUX_KOBJECT_H
#define __SIM_LINUX_KOBJECT_H

struct kobject {
	const char *k_name;
};

#endif
