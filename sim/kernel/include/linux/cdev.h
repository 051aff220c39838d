/* Character devices: a cdev binds file operations to a range of device numbers. */
#ifndef _LINUX_CDEV_H
#define _LINUX_CDEV_H

#include "types.h"

struct file_operations;
struct module;

struct cdev {
	struct module *owner;			/* holds the module while a file is open */
	const struct file_operations *ops;
	dev_t dev;				/* first number, once added */
	unsigned int count;
	int __sim_added;				/* the kernel's mark that the device is live */
};

void cdev_init(struct cdev *cdev, const struct file_operations *fops);
int cdev_add(struct cdev *cdev, dev_t dev, unsigned count);
void cdev_del(struct cdev *cdev);

#endif
