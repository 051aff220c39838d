/*
 * main.c -- the motor module frame and device files of mivomotor: module
 * start and exit, the motor register window, the board set-up, and the four
 * axis device files, whose open and release make and free an axis's queues
 *
 * Each device file streams set-points in (write) and position samples out
 * (read), 4 bytes each, and takes the 26 axis commands as ioctl calls with a
 * 20-byte argument block.
 */
#include <linux/module.h>	/* module_init, THIS_MODULE */
#include <linux/init.h>		/* __init, __exit */
#include <linux/kernel.h>	/* printk, container_of, min */
#include <linux/errno.h>	/* error numbers */
#include <linux/err.h>		/* IS_ERR, PTR_ERR */
#include <linux/slab.h>		/* kmalloc, kfree */
#include <linux/string.h>	/* memset */
#include <linux/fs.h>		/* file operations, device numbers */
#include <linux/cdev.h>		/* character devices */
#include <linux/ioport.h>	/* claims of physical ranges */
#include <asm/io.h>		/* __ioremap, readl, writel */
#include <asm/uaccess.h>	/* access_ok, copy_to_user, copy_from_user */

#include "interrupt/mivointerrupt.h"	/* source 0 of the FPGA */
#include "mivo/motor_ioctl.h"		/* command numbers, argument block */
#include "motor.h"

MODULE_LICENSE("Dual BSD/GPL");

#define MIVO_MOTOR_NAME		"mivo_motor"

/* FPGA motor register window */
#define MIVO_MOTOR_PHYS		0x20000000UL
#define MIVO_MOTOR_LENGTH	1024

/* Board set-up: system controller and GPIO */
#define MIVO_SYSCON_PHYS	0x80930000UL
#define MIVO_SYSCON_LENGTH	196
#define MIVO_SYSCON_DEVCFG	0x80		/* device configuration, locked */
#define MIVO_SYSCON_SWLOCK	0xC0		/* software lock */
#define MIVO_SYSCON_UNLOCK	0xAA		/* opens the next locked write */
#define MIVO_SYSCON_DEVCFG_BITS	0x08000800	/* bits 27 and 11 */
#define MIVO_GPIO_PHYS		0x80840000UL
#define MIVO_GPIO_LENGTH	28
#define MIVO_GPIO_PCDR		0x08		/* port C data */
#define MIVO_GPIO_PCDDR		0x18		/* port C data direction */
#define MIVO_GPIO_PC0		0x00000001

struct motor_device {
	u8 minor;		/* the axis of every operation on the file */
	u8 in_use;		/* the device file is open */
	struct cdev cdev;	/* the character device of this minor */
};

static struct motor_device *mivo_motors;
static void __iomem *io_base;

/*
 * Beside the records, so that they keep their layout: bit i is set when
 * cdev_add took the device of minor i, so that exit deletes only those.
 */
static unsigned int mivo_motor_devices_added;

static inline int mivo_motor_fetch_args(struct mivo_motor_args *block,
					unsigned long argument)
{
	const void __user *from = (const void __user *)argument;

	memset(block, 0, sizeof(*block));
	if (!access_ok(VERIFY_READ, from, sizeof(*block)))
		return -EFAULT;
	if (copy_from_user(block, from, sizeof(*block)))
		return -EFAULT;
	return 0;
}

/* ------------------------------------------------------------------------
 * Open and release
 */

/* Both queues of the axis, or neither: -ENOMEM when one cannot be made. */
int mot_axis_init(int axis)
{
	struct mot_axis *a = &mot_axes[axis];
	struct kfifo *write_queue, *read_queue;

	write_queue = kfifo_alloc(MOT_QUEUE_BYTES, GFP_KERNEL, &a->write_lock);
	if (IS_ERR(write_queue))
		return PTR_ERR(write_queue);
	read_queue = kfifo_alloc(MOT_QUEUE_BYTES, GFP_KERNEL, &a->read_lock);
	if (IS_ERR(read_queue)) {
		kfifo_free(write_queue);
		return PTR_ERR(read_queue);
	}
	a->write_queue = write_queue;
	a->read_queue = read_queue;
	/* set last: the servo period touches the queues only while open */
	a->open = 1;
	return 0;
}

/* The axis is left neither running nor holding before its queues go. */
void mot_axis_exit(int axis)
{
	struct mot_axis *a = &mot_axes[axis];

	mot_axis_hold(axis, 0);
	mot_axis_stop(axis);
	a->open = 0;
	kfifo_free(a->write_queue);
	kfifo_free(a->read_queue);
	a->write_queue = NULL;
	a->read_queue = NULL;
}

static int mivo_motor_open(struct inode *inode, struct file *filp)
{
	struct motor_device *dev;

	printk(KERN_NOTICE "mivo_motor: open\n");
	dev = container_of(inode->i_cdev, struct motor_device, cdev);
	printk(KERN_NOTICE "mivo_motor: data %lx\n", (unsigned long)dev);
	filp->private_data = dev;

	/* nothing sleeps between test and set */
	if (dev->in_use)
		return -EBUSY;
	dev->in_use = 1;
	printk(KERN_NOTICE "mivo_motor: minor %x\n", dev->minor);

	if (mot_axis_init(dev->minor)) {
		printk(KERN_NOTICE "mivo_motor: no memory for the queues of %d\n",
		       dev->minor);
		dev->in_use = 0;
		return -ENOMEM;
	}
	return 0;
}

static int mivo_motor_release(struct inode *inode, struct file *filp)
{
	struct motor_device *dev = filp->private_data;

	printk(KERN_NOTICE "mivo_motor: release\n");
	printk(KERN_NOTICE "mivo_motor: private_data %lx\n",
	       (unsigned long)filp->private_data);
	mot_axis_exit(dev->minor);
	dev->in_use = 0;
	printk(KERN_NOTICE "mivo_motor: minor %d\n", dev->minor);
	return 0;
}

/* ------------------------------------------------------------------------
 * Read and write, in pieces of the threshold as it stood at the start
 */

/* Where a piece goes in the user's buffer: address arithmetic, so that a
 * buffer at address 0 (refused later by the copy) is no null-pointer offset. */
static inline unsigned long mivo_motor_user_at(const char __user *buf, size_t done)
{
	return (unsigned long)buf + done;
}

/*
 * A call that fails part-way reports what it moved, as a pipe does: the
 * bytes of set-points queued, or of samples delivered, before the signal or
 * the fault. Only a call that moved nothing returns the error.
 */
static inline ssize_t mivo_motor_moved(size_t done, int error)
{
	return done ? (ssize_t)done : error;
}

/*
 * The whole records of a piece that the user's buffer takes, found by
 * writing zeros there before any sample leaves the queue: a buffer that
 * faults part-way costs no sample.
 */
static size_t mivo_motor_room(char __user *to, unsigned char *zeros,
			      size_t piece)
{
	size_t records = piece & ~(size_t)(MOT_RECORD_BYTES - 1);

	memset(zeros, 0, records);
	records -= copy_to_user(to, zeros, records);
	return records & ~(size_t)(MOT_RECORD_BYTES - 1);
}

static ssize_t mivo_motor_read(struct file *filp, char __user *buf,
			       size_t count, loff_t *f_pos)
{
	struct motor_device *dev = filp->private_data;
	unsigned char piece_buf[MOT_QUEUE_BYTES];
	size_t size = mot_read_queue_size;
	size_t done = 0;
	size_t piece, room, left;
	char __user *to;
	int taken;

	/* the last 1 to 3 bytes of a count hold no sample and stay untouched */
	while (count - done >= MOT_RECORD_BYTES) {
		piece = min(size, count - done);
		to = (char __user *)mivo_motor_user_at(buf, done);
		if (!access_ok(VERIFY_WRITE, to, piece))
			return mivo_motor_moved(done, -EFAULT);
		room = mivo_motor_room(to, piece_buf, piece);
		if (!room)
			return mivo_motor_moved(done, -EFAULT);
		taken = mot_axis_wait_read(dev->minor, room);
		if (taken < 0)
			return mivo_motor_moved(done, taken);
		/* another thread may have unmapped the buffer while the read slept */
		if (taken)
			room = mivo_motor_room(to, piece_buf, room);
		if (!room)
			return mivo_motor_moved(done, -EFAULT);
		taken = mot_axis_read(dev->minor, piece_buf, room);
		if (taken < 0)
			return mivo_motor_moved(done, taken);
		/* only what was taken: no stale byte of piece_buf leaves */
		left = copy_to_user(to, piece_buf, taken);
		done += taken - left;
		if (left)	/* unmapped by another thread meanwhile */
			return mivo_motor_moved(done, -EFAULT);
	}
	return count;
}

static ssize_t mivo_motor_write(struct file *filp, const char __user *buf,
				size_t count, loff_t *f_pos)
{
	struct motor_device *dev = filp->private_data;
	unsigned char piece_buf[MOT_QUEUE_BYTES];
	size_t size = mot_write_queue_size;
	size_t done = 0;
	size_t piece, left;
	const char __user *from;
	int ret;

	while (done < count) {
		piece = min(size, count - done);
		from = (const char __user *)mivo_motor_user_at(buf, done);
		if (!access_ok(VERIFY_READ, from, piece))
			return mivo_motor_moved(done, -EFAULT);
		left = copy_from_user(piece_buf, from, piece);
		if (left) {
			/* the whole records before the fault go, and end the call */
			piece = (piece - left) & ~(size_t)(MOT_RECORD_BYTES - 1);
			if (!piece)
				return mivo_motor_moved(done, -EFAULT);
		}
		ret = mot_axis_write(dev->minor, piece_buf, piece);
		if (ret < 0)
			return mivo_motor_moved(done, ret);
		/* also past a piece that a flush dropped */
		done += piece;
		if (left)
			return done;
	}
	return count;
}

/* ------------------------------------------------------------------------
 * Commands
 */

static int mivo_motor_ioctl(struct inode *inode, struct file *filp,
			    unsigned int command, unsigned long argument)
{
	struct motor_device *dev = filp->private_data;
	struct mivo_motor_args block;

	if (command >= MOT_COMMANDS || !mivo_mot_funcs[command])
		return -EINVAL;
	/* a bad block must not run a setter with zeros; flush and stop take none */
	if (mivo_motor_fetch_args(&block, argument) &&
	    command != MIVO_MOTOR_FLUSH_WRITE_QUEUE && command != MIVO_MOTOR_STOP)
		return -EFAULT;
	return mivo_mot_funcs[command](dev->minor, block.word[0], block.word[1],
				       block.word[2], block.word[3],
				       block.word[4]);
}

static struct file_operations mivo_motor_fops = {
	.owner =	THIS_MODULE,
	.read =		mivo_motor_read,
	.write =	mivo_motor_write,
	.ioctl =	mivo_motor_ioctl,
	.open =		mivo_motor_open,
	.release =	mivo_motor_release,
};

/* ------------------------------------------------------------------------
 * Module start and exit
 */

/* Opens the locked device configuration for one read-modify-write. */
static void mivo_motor_setup_syscon(void __iomem *syscon)
{
	u32 value;

	writel(MIVO_SYSCON_UNLOCK, syscon + MIVO_SYSCON_SWLOCK);
	value = readl(syscon + MIVO_SYSCON_DEVCFG);
	writel(value | MIVO_SYSCON_DEVCFG_BITS, syscon + MIVO_SYSCON_DEVCFG);
}

/* Port C bit 0: an output, driven high. */
static void mivo_motor_setup_gpio(void __iomem *gpio)
{
	writel(readl(gpio + MIVO_GPIO_PCDDR) | MIVO_GPIO_PC0,
	       gpio + MIVO_GPIO_PCDDR);
	writel(readl(gpio + MIVO_GPIO_PCDR) | MIVO_GPIO_PC0,
	       gpio + MIVO_GPIO_PCDR);
}

/*
 * Claims a range only for the set-up writes and releases it at once.
 * Returns 0 when the range was claimed elsewhere or could not be mapped.
 */
static int mivo_motor_setup_range(unsigned long phys, unsigned long length,
				  const char *name,
				  void (*setup)(void __iomem *))
{
	void __iomem *base;

	if (!__request_region(&iomem_resource, phys, length, name))
		return 0;
	base = __ioremap(phys, length, 0);
	if (base) {
		setup(base);
		__iounmap(base);
	}
	__release_region(&iomem_resource, phys, length);
	return base != NULL;
}

static void mivo_motor_setup_board(void)
{
	/* without the system controller the GPIO set-up is skipped too */
	if (mivo_motor_setup_range(MIVO_SYSCON_PHYS, MIVO_SYSCON_LENGTH,
				   "syscon ports", mivo_motor_setup_syscon))
		mivo_motor_setup_range(MIVO_GPIO_PHYS, MIVO_GPIO_LENGTH,
				       "gpio ports", mivo_motor_setup_gpio);
}

/* A device that cannot be added is logged; the others still serve. */
static void mivo_motor_add_devices(void)
{
	int i;

	mivo_motor_devices_added = 0;
	for (i = 0; i < MOT_AXES; i++) {
		cdev_init(&mivo_motors[i].cdev, &mivo_motor_fops);
		mivo_motors[i].minor = i;
		mivo_motors[i].cdev.owner = THIS_MODULE;
		mivo_motors[i].cdev.ops = &mivo_motor_fops;
		if (cdev_add(&mivo_motors[i].cdev,
			     MKDEV(MIVO_MOTOR_MAJOR, i), 1))
			printk(KERN_ALERT "mivo_motor: error adding device %d\n",
			       i);
		else
			mivo_motor_devices_added |= 1U << i;
	}
}

static void mivo_motor_del_devices(void)
{
	int i;

	for (i = 0; i < MOT_AXES; i++)
		if (mivo_motor_devices_added & (1U << i))
			cdev_del(&mivo_motors[i].cdev);
	mivo_motor_devices_added = 0;
}

static int __init mivo_motor_init(void)
{
	dev_t dev = MKDEV(MIVO_MOTOR_MAJOR, 0);
	int result;

	printk(KERN_NOTICE "mivo_motor: init\n");

	result = register_chrdev_region(dev, MOT_AXES, MIVO_MOTOR_NAME);
	if (result < 0) {
		/* no newline: the line stands in the log as it always has */
		printk(KERN_ALERT "mivo_motor: unable to register");
		return result;
	}

	if (!__request_region(&iomem_resource, MIVO_MOTOR_PHYS,
			      MIVO_MOTOR_LENGTH, "mivomot_ports")) {
		printk(KERN_ALERT "mivo_motor: memory request failed\n");
		result = -EBUSY;
		goto out_unregister_chrdev;
	}

	io_base = __ioremap(MIVO_MOTOR_PHYS, MIVO_MOTOR_LENGTH, 0);
	if (!io_base) {
		printk(KERN_ALERT "mivo_motor: unable to map memory\n");
		result = -ENOMEM;
		goto out_release_region;
	}

	result = mivo_interrupt_register(MOT_SERVO_SOURCE,
					 MIVO_INTERRUPT_MODE_CALL,
					 mivo_motor_callback);
	if (result) {
		printk(KERN_ALERT "mivo_motor: interrupt already taken\n");
		goto out_unmap;
	}

	mivo_motors = kmalloc(MOT_AXES * sizeof(struct motor_device),
			      GFP_KERNEL);
	if (!mivo_motors) {
		printk(KERN_ALERT "mivo_motor: out of memory\n");
		result = -ENOMEM;
		goto out_unregister_interrupt;
	}
	memset(mivo_motors, 0, MOT_AXES * sizeof(struct motor_device));

	/* the records exist before any device file can be opened */
	mot_init(io_base);
	if (!mot_axes) {
		printk(KERN_ALERT "mivo_motor: out of memory\n");
		result = -ENOMEM;
		goto out_free_devices;
	}

	mivo_motor_add_devices();
	mivo_motor_setup_board();

	/* servo periods begin */
	mivo_interrupt_enable(MOT_SERVO_SOURCE);
	return 0;

out_free_devices:
	kfree(mivo_motors);
	mivo_motors = NULL;
out_unregister_interrupt:
	mivo_interrupt_unregister(MOT_SERVO_SOURCE);
out_unmap:
	__iounmap(io_base);
	io_base = NULL;
out_release_region:
	__release_region(&iomem_resource, MIVO_MOTOR_PHYS, MIVO_MOTOR_LENGTH);
out_unregister_chrdev:
	unregister_chrdev_region(dev, MOT_AXES);
	return result;
}

static void __exit mivo_motor_exit(void)
{
	printk(KERN_NOTICE "mivo_motor: exit\n");
	/* no servo period after this, so the records can go */
	mivo_interrupt_unregister(MOT_SERVO_SOURCE);
	mot_exit();
	if (io_base) {
		__iounmap(io_base);
		__release_region(&iomem_resource, MIVO_MOTOR_PHYS,
				 MIVO_MOTOR_LENGTH);
		io_base = NULL;
	}
	unregister_chrdev_region(MKDEV(MIVO_MOTOR_MAJOR, 0), MOT_AXES);
	if (mivo_motors) {
		mivo_motor_del_devices();
		kfree(mivo_motors);
		mivo_motors = NULL;
	}
}

module_init(mivo_motor_init);
module_exit(mivo_motor_exit);
