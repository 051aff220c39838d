/* Files, inodes, file operations and device-number regions. */
#ifndef _LINUX_FS_H
#define _LINUX_FS_H

#include "err.h"
#include "kdev_t.h"
#include "sched.h"

struct cdev;

struct inode {
	dev_t i_rdev;			/* device number of the node */
	struct cdev *i_cdev;		/* the device behind the node */
};

struct dentry {
	struct inode *d_inode;
};

struct fown_struct {
	pid_t pid;			/* who gets SIGIO (F_SETOWN) */
};

struct file {
	struct dentry *f_dentry;
	const struct file_operations *f_op;
	unsigned int f_flags;
	loff_t f_pos;
	struct fown_struct f_owner;
	void *private_data;
};

struct file_operations {
	struct module *owner;
	loff_t (*llseek)(struct file *, loff_t, int);
	ssize_t (*read)(struct file *, char __user *, size_t, loff_t *);
	ssize_t (*write)(struct file *, const char __user *, size_t, loff_t *);
	int (*ioctl)(struct inode *, struct file *, unsigned int, unsigned long);
	int (*open)(struct inode *, struct file *);
	int (*release)(struct inode *, struct file *);
	int (*fasync)(int, struct file *, int);
};

static inline unsigned int iminor(const struct inode *inode)
{
	return MINOR(inode->i_rdev);
}

int register_chrdev_region(dev_t from, unsigned count, const char *name);
void unregister_chrdev_region(dev_t from, unsigned count);

/* Asynchronous notification (SIGIO) of the owners of a file. */
struct fasync_struct {
	int magic;
	int fa_fd;
	struct fasync_struct *fa_next;
	struct file *fa_file;
};

int fasync_helper(int fd, struct file *filp, int on, struct fasync_struct **fapp);
void kill_fasync(struct fasync_struct **fp, int sig, int band);

/* Open flags as the board's kernel numbers them. */
#define O_ACCMODE	00000003
#define O_RDONLY	00000000
#define O_WRONLY	00000001
#define O_RDWR		00000002
#define O_NONBLOCK	00004000
#define FASYNC		00020000

#endif
