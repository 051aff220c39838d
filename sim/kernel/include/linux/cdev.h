/* Character devices: a cdev binds file operations to a range of device numbers.
 *
 * As on the board, this header does not stand alone: dev_t, struct inode and
 * the complete records of struct kobject and struct list_head, which a cdev
 * embeds, must come before it (<linux/fs.h> gives them all). */
#ifndef _LINUX_CDEV_H
#define _LINUX_CDEV_H

struct file_operations;
struct module;

struct cdev {
	struct kobject kobj;
	struct module *owner;			/* holds the module while a file is open */
	const struct file_operations *ops;
	struct list_head list;
	dev_t dev;				/* first number, once added */
	unsigned int count;
	int __sim_added;			/* the kernel's mark that the device is live */
};

void cdev_init(struct cdev *cdev, const struct file_operations *fops);
int cdev_add(struct cdev *cdev, dev_t dev, unsigned count);
void cdev_del(struct cdev *cdev);

/* The device behind a node, as an open finds it (NULL: none). */
struct cdev *__sim_cdev_of(const struct inode *inode);

#endif
