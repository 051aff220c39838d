/*
 * tk_dev: a test-only driver that exercises the kernel stand-in the way the
 * board's drivers use it: a two-minor character device, a register window on
 * the bus, an interrupt line, blocking reads, user copies and SIGIO.
 */
#include <linux/module.h>	/* module entries, EXPORT_SYMBOL */
#include <linux/kernel.h>	/* printk */
#include <linux/fs.h>		/* file operations, device numbers, fasync */
#include <linux/cdev.h>		/* character devices */
#include <linux/ioport.h>	/* claims of physical ranges */
#include <linux/interrupt.h>	/* request_irq */
#include <linux/slab.h>		/* kmalloc */
#include <linux/wait.h>		/* wait queues */
#include <linux/sched.h>	/* schedule, signal_pending */
#include <linux/string.h>	/* memcpy, memset */
#include <linux/time.h>		/* do_gettimeofday */
#include <linux/spinlock.h>	/* spin locks */
#include <linux/errno.h>
#include <asm/io.h>		/* ioremap, readl, writel */
#include <asm/uaccess.h>	/* copy_to_user, copy_from_user */
#include <asm/system.h>		/* local_irq_save */

#include "tk_dev.h"

MODULE_LICENSE("GPL");

struct tk_device {
	struct cdev cdev;	/* one per minor */
	int minor;
};

static void __iomem *io_base;		/* same name as in tk_user: must stay private */
static struct tk_device *tk_devices;	/* TK_MINORS records */
static char *tk_buffer;			/* bytes written, waiting for a reader */
static unsigned int tk_buffered;
static int tk_loads;			/* counts inits of this load */
static int tk_counter;
static DECLARE_WAIT_QUEUE_HEAD(tk_wait);
static struct fasync_struct *tk_async;
static volatile int tk_shared;		/* changed in two steps by TK_IOC_MASKED/UNMASKED */
static int tk_seen_by_irq = -1;		/* tk_shared as the handler last saw it */
static volatile int tk_gains[4];		/* a group: stored by TK_IOC_GROUP_*, all read by the handler */
static int tk_gain_sum;			/* what the handler made of them */
static int tk_irq_count;
static int tk_sleep_in_irq;
static int tk_in_handler;
static int tk_nested;			/* the handler was entered while it ran */
static unsigned long tk_irq_flags = 2;	/* the CPU's interrupt flag as the handler found it */

int tk_dev_counter(void)
{
	return ++tk_counter;
}
EXPORT_SYMBOL(tk_dev_counter);

int tk_dev_irq_count(void)
{
	return tk_irq_count;
}
EXPORT_SYMBOL(tk_dev_irq_count);

int tk_dev_seen_by_irq(void)
{
	return tk_seen_by_irq;
}
EXPORT_SYMBOL(tk_dev_seen_by_irq);

int tk_dev_nested(void)
{
	return tk_nested;
}
EXPORT_SYMBOL(tk_dev_nested);

unsigned long tk_dev_irq_flags(void)
{
	return tk_irq_flags;
}
EXPORT_SYMBOL(tk_dev_irq_flags);

static irqreturn_t tk_interrupt(int irq, void *dev_id, struct pt_regs *regs)
{
	u32 status;

	if (tk_in_handler)
		tk_nested = 1;
	local_irq_save(tk_irq_flags);
	local_irq_restore(tk_irq_flags);
	status = readl(io_base + TK_REG_STATUS);
	if (!(status & 1))
		return IRQ_NONE;
	tk_in_handler = 1;
	writel(1, io_base + TK_REG_STATUS);
	(void)readl(io_base + TK_REG_SCRATCH);	/* a bus cycle with the line high again */
	tk_irq_count++;
	tk_in_handler = 0;
	tk_seen_by_irq = tk_shared;
	tk_gain_sum = tk_gains[0] + tk_gains[1] + tk_gains[2] + tk_gains[3];
	if (tk_sleep_in_irq) {
		set_current_state(TASK_INTERRUPTIBLE);
		schedule();
	}
	wake_up_interruptible(&tk_wait);
	if (tk_async)
		kill_fasync(&tk_async, SIGIO, POLL_IN);
	return IRQ_HANDLED;
}

static int tk_open(struct inode *inode, struct file *filp)
{
	struct tk_device *dev = container_of(inode->i_cdev, struct tk_device, cdev);

	filp->private_data = dev;
	printk(KERN_NOTICE "tk_dev: open %d\n", dev->minor);
	return 0;
}

static int tk_fasync(int fd, struct file *filp, int on)
{
	return fasync_helper(fd, filp, on, &tk_async);
}

static int tk_release(struct inode *inode, struct file *filp)
{
	printk(KERN_NOTICE "tk_dev: release\n");
	tk_fasync(-1, filp, 0);
	return 0;
}

static ssize_t tk_read(struct file *filp, char __user *buf, size_t count, loff_t *pos)
{
	DEFINE_WAIT(wait);
	unsigned int n;

	printk(KERN_NOTICE "tk_dev: read %lu\n", (unsigned long)count);
	while (tk_buffered == 0) {
		prepare_to_wait(&tk_wait, &wait, TASK_INTERRUPTIBLE);
		if (tk_buffered == 0 && !signal_pending(current))
			schedule();
		finish_wait(&tk_wait, &wait);
		if (tk_buffered == 0 && signal_pending(current))
			return -ERESTARTSYS;
	}
	n = count < tk_buffered ? count : tk_buffered;
	printk(KERN_NOTICE "tk_dev: read returns %u\n", n);
	if (copy_to_user(buf, tk_buffer, n))
		return -EFAULT;
	memmove(tk_buffer, tk_buffer + n, tk_buffered - n);
	tk_buffered -= n;
	return n;
}

static ssize_t tk_write(struct file *filp, const char __user *buf, size_t count, loff_t *pos)
{
	unsigned int n = count < TK_BUFFER - tk_buffered ? count : TK_BUFFER - tk_buffered;

	if (copy_from_user(tk_buffer + tk_buffered, buf, n))
		return -EFAULT;
	tk_buffered += n;
	wake_up_interruptible(&tk_wait);
	return n;
}

/* Two stores to tk_shared with a copy between them: the handler must never see
 * the first without the second while interrupts are masked around them. */
/* Four stores of a group, as a command sets a loop's gains. */
static int tk_set_group(int masked, int value)
{
	unsigned long flags = 0;

	if (masked)
		local_irq_save(flags);
	tk_gains[0] = value;
	tk_gains[1] = value + 1;
	tk_gains[2] = value + 2;
	tk_gains[3] = value + 3;
	if (masked)
		local_irq_restore(flags);
	return 0;
}

static int tk_two_step(int masked)
{
	unsigned long flags = 0;

	if (masked)
		local_irq_save(flags);
	tk_shared = 1;
	memset(tk_buffer + TK_BUFFER - 1, 0, 1);
	(void)readl(io_base + TK_REG_SCRATCH);
	tk_shared = 2;
	if (masked)
		local_irq_restore(flags);
	return 0;
}

/* Reads the words in turn, counting the reads done in tk_shared for the
 * handler to see. */
static int tk_read_words(unsigned long n)
{
	u16 __iomem *words = (u16 __iomem *)(io_base + TK_REG_WORDS);
	unsigned long i;
	int sum = 0;

	tk_shared = 0;
	for (i = 0; i < n; i++) {
		sum += readw(words + i % TK_WORDS);
		tk_shared = (int)(i + 1);
	}
	return sum;
}

static int tk_ioctl(struct inode *inode, struct file *filp, unsigned int cmd, unsigned long arg)
{
	static const char pattern[16] = "0123456789abcdef";
	char echo[16];
	u32 where[2];
	struct timeval tv;
	spinlock_t lock;
	unsigned long flags, n;

	switch (cmd) {
	case TK_IOC_PATTERN:	/* result: bytes not copied */
		return copy_to_user((void __user *)arg, pattern, sizeof(pattern));
	case TK_IOC_ECHO:	/* arg: two words, where to read 16 bytes and where to put them */
		if (copy_from_user(where, (const void __user *)arg, sizeof(where)))
			return -EFAULT;
		memset(echo, 'x', sizeof(echo));
		if (copy_from_user(echo, (const void __user *)(unsigned long)where[0], sizeof(echo)) != 0)
			printk(KERN_NOTICE "tk_dev: echo short\n");
		return copy_to_user((void __user *)(unsigned long)where[1], echo, sizeof(echo));
	case TK_IOC_SIGNEXT:	/* a 32-bit word widened as a signed long */
		return copy_to_user((void __user *)(long)(int)arg, pattern, 4);
	case TK_IOC_MASKED:
		return tk_two_step(1);
	case TK_IOC_UNMASKED:
		return tk_two_step(0);
	case TK_IOC_GROUP_MASKED:
		return tk_set_group(1, (int)arg);
	case TK_IOC_GROUP_UNMASKED:
		return tk_set_group(0, (int)arg);
	case TK_IOC_SLEEP_IN_IRQ:
		tk_sleep_in_irq = 1;
		return 0;
	case TK_IOC_TIME:
		do_gettimeofday(&tv);
		return copy_to_user((void __user *)arg, &tv, sizeof(tv)) ? -EFAULT : 0;
	case TK_IOC_COPY_IRQS_OFF:
		local_irq_save(flags);
		n = copy_to_user((void __user *)arg, pattern, sizeof(pattern));
		local_irq_restore(flags);
		return n;
	case TK_IOC_ALLOC_IRQS_OFF:
		local_irq_save(flags);
		kfree(kmalloc(16, GFP_KERNEL));
		local_irq_restore(flags);
		return 0;
	case TK_IOC_ALLOC:
		kfree(kmalloc(16, GFP_KERNEL));
		return 0;
	case TK_IOC_SLEEP:
		/* no look at signal_pending before the sleep: a signal that came
		 * first is left to schedule() itself */
		set_current_state(TASK_INTERRUPTIBLE);
		schedule();
		return signal_pending(current) ? -ERESTARTSYS : 0;
	case TK_IOC_READ_WORDS:
		return tk_read_words(arg);
	case TK_IOC_LOCK:	/* zeroed memory, as a kmalloc and memset give it */
		memset(&lock, 0, sizeof(lock));
		if (arg)
			spin_lock_init(&lock);
		spin_lock_irqsave(&lock, flags);
		spin_unlock_irqrestore(&lock, flags);
		return 0;
	case TK_IOC_BAD_COOKIE:
		return *(__force volatile int *)io_base;
	}
	return -ENOTTY;
}

static struct file_operations tk_fops = {
	.owner =	THIS_MODULE,
	.read =		tk_read,
	.write =	tk_write,
	.ioctl =	tk_ioctl,
	.open =		tk_open,
	.release =	tk_release,
	.fasync =	tk_fasync,
};

static int __init tk_init(void)
{
	int result, i;

	tk_loads++;
	printk(KERN_NOTICE "tk_dev: init %d\n", tk_loads);
	result = register_chrdev_region(MKDEV(TK_MAJOR, 0), TK_MINORS, "tk_dev");
	if (result < 0)
		return result;
	if (!request_mem_region(TK_PHYS, TK_LENGTH, "tk_dev")) {
		result = -EBUSY;
		goto out_unregister;
	}
	io_base = ioremap(TK_PHYS, TK_LENGTH);
	if (!io_base) {
		result = -ENOMEM;
		goto out_release;
	}
	tk_buffer = kmalloc(TK_BUFFER, GFP_KERNEL);
	if (!tk_buffer) {
		result = -ENOMEM;
		goto out_unmap;
	}
	tk_devices = kmalloc(TK_MINORS * sizeof(*tk_devices), GFP_KERNEL);
	if (!tk_devices) {
		result = -ENOMEM;
		goto out_free_buffer;
	}
	for (i = 0; i < TK_MINORS; i++) {
		cdev_init(&tk_devices[i].cdev, &tk_fops);
		tk_devices[i].cdev.owner = THIS_MODULE;
		tk_devices[i].minor = i;
		result = cdev_add(&tk_devices[i].cdev, MKDEV(TK_MAJOR, i), 1);
		if (result)
			goto out_del_devices;
	}
	result = request_irq(TK_IRQ, tk_interrupt, 0, "tk_dev", NULL);
	if (result)
		goto out_del_devices;
	return 0;

out_del_devices:
	while (i-- > 0)
		cdev_del(&tk_devices[i].cdev);
	kfree(tk_devices);
out_free_buffer:
	kfree(tk_buffer);
out_unmap:
	iounmap(io_base);
out_release:
	release_mem_region(TK_PHYS, TK_LENGTH);
out_unregister:
	unregister_chrdev_region(MKDEV(TK_MAJOR, 0), TK_MINORS);
	return result;
}

static void __exit tk_exit(void)
{
	int i;

	free_irq(TK_IRQ, NULL);
	for (i = 0; i < TK_MINORS; i++)
		cdev_del(&tk_devices[i].cdev);
	kfree(tk_devices);
	kfree(tk_buffer);
	iounmap(io_base);
	release_mem_region(TK_PHYS, TK_LENGTH);
	unregister_chrdev_region(MKDEV(TK_MAJOR, 0), TK_MINORS);
}

module_init(tk_init);
module_exit(tk_exit);
