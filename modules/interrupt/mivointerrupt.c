/*
 * mivointerrupt.c -- the FPGA's sixteen interrupt sources on IRQ 32
 *
 * The FPGA's interrupt controller gathers sixteen sources onto one processor
 * line. This module owns the line, takes the pending sources apart and hands
 * each one to its holder: a kernel client (through the exported functions of
 * mivointerrupt.h) or a process that holds the source's device file.
 *
 * One file for both parts of the module: the interrupt sources and their
 * kernel interface (the source table, the controller's registers, the
 * functions for kernel clients and the handler), then the module's frame and
 * device files.
 *
 * Licensed under the GPL, version 2.
 */

#include <linux/module.h>	/* module entries, EXPORT_SYMBOL */
#include <linux/kernel.h>	/* printk, container_of */
#include <linux/errno.h>	/* error numbers */
#include <linux/types.h>	/* u8, u16, dev_t */
#include <linux/string.h>	/* memset */
#include <linux/slab.h>		/* kmalloc, kfree */
#include <linux/fs.h>		/* file operations, device numbers, fasync */
#include <linux/cdev.h>		/* character devices */
#include <linux/ioport.h>	/* claims of physical ranges */
#include <linux/interrupt.h>	/* request_irq, free_irq */
#include <linux/time.h>		/* do_gettimeofday */
#include <linux/poll.h>		/* POLL_IN */
#include <linux/signal.h>	/* SIGIO */
#include <asm/io.h>		/* __ioremap, readw, writew, writel */
#include <asm/system.h>		/* local_irq_save, local_irq_restore */

#include "mivointerrupt.h"

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Dispatch of the FPGA interrupt sources on IRQ 32");

#define MIVO_INTERRUPT_MAJOR	210
#define MIVO_INTERRUPT_IRQ	32

/* FPGA interrupt controller: two 16-bit registers, bit i for source i. */
#define MIVO_INTERRUPT_PHYS	0x20000ff0UL
#define MIVO_INTERRUPT_SIZE	16
#define MIVO_REG_ENABLE		0x0	/* 1 lets the source raise the line */
#define MIVO_REG_STATUS		0x2	/* 1 pending; writing 1 acknowledges */

/* Static-memory controller: bus timing of the bank that holds the FPGA. */
#define MIVO_SCR_PHYS		0x80080000UL
#define MIVO_SCR_SIZE		12
#define MIVO_SCR_FPGA_BANK	0x8
#define MIVO_SCR_FPGA_TIMING	0x10000440U

struct interrupt_source {
	u8 source;				/* own number, also the minor */
	u8 in_use;				/* held by a kernel client or a file */
	u8 mode;				/* 0 ack only; else stamp, signal; 1 call too */
	mivo_interrupt_client_t callback;	/* kernel client's function, or NULL */
	struct fasync_struct *async_list;	/* processes that asked for SIGIO */
	struct cdev cdev;			/* the source's device file */
	struct timeval last_time;		/* time of the last stamped interrupt */
};

static void __iomem *io_base;			/* mapped controller window */
static struct interrupt_source *mivo_interrupts;	/* the sixteen sources */

/*
 * Beside the table, so that the records keep their layout:
 * the file that holds each source (NULL while a kernel client or nobody
 * holds it), so that closing a file never drops someone else's hold;
 * the sources whose holding file armed SIGIO, which only that file disarms;
 * the devices that were added, so that only those are deleted.
 */
static struct file *mivo_holders[MIVO_INTERRUPT_SOURCES];
static unsigned int mivo_armed;
static unsigned int mivo_devices_added;

/*
 * The enable register as this module last wrote it, and the sources found
 * stuck. Only the handler reads the copy: it handles a source only while the
 * copy has its bit, so a source that its holder masked stays pending until it
 * is unmasked, whatever else raises the line. A quarantined source is never
 * enabled (never in the copy) until it is freed.
 */
static unsigned int mivo_enabled;
static unsigned int mivo_quarantined;

/* ---- the controller's registers ---- */

/*
 * Read-modify-write of the enable register, with the processor's interrupts
 * masked: the handler changes the register too (a callback, or a source put
 * in quarantine), and an update lost in between would let a source through
 * that its holder masked, or enable a quarantined one.
 */
static void mivo_interrupt_set_enable(unsigned int set, unsigned int clear)
{
	unsigned long flags;
	u16 mask;

	local_irq_save(flags);
	set &= ~mivo_quarantined;
	mask = readw(io_base + MIVO_REG_ENABLE);
	mask = (u16)((mask & ~clear) | set);
	writew(mask, io_base + MIVO_REG_ENABLE);
	mivo_enabled = mask;
	local_irq_restore(flags);
}

/*
 * A source changes hands: whatever it left pending belongs to the last holder,
 * so it is acknowledged without a stamp, signal or call. Free sources are
 * disabled, so the handler does not touch the bit meanwhile.
 *
 * Taking and freeing a source run with the processor's interrupts masked:
 * the handler sets bits of the quarantine word and reads mode and callback,
 * and a callback of another source may enable or disable this one, which
 * tests in_use. Each step is one store, but a handler between them would see
 * the source half taken or half freed, and a quarantine that it set between
 * the load and the store of the word's update would be lost.
 */
static void mivo_interrupt_hold(struct interrupt_source *dev, u8 mode,
				mivo_interrupt_client_t callback, struct file *filp)
{
	u16 bit = (u16)(1U << dev->source);
	unsigned long flags;

	local_irq_save(flags);
	if (readw(io_base + MIVO_REG_STATUS) & bit)
		writew(bit, io_base + MIVO_REG_STATUS);
	dev->in_use = 1;
	dev->mode = mode;
	dev->callback = callback;
	mivo_holders[dev->source] = filp;
	local_irq_restore(flags);
}

/* A freed source is left disabled and out of quarantine, for the next holder. */
static void mivo_interrupt_free(struct interrupt_source *dev)
{
	unsigned int bit = 1U << dev->source;
	unsigned long flags;

	local_irq_save(flags);
	mivo_interrupt_set_enable(0, bit);
	mivo_quarantined &= ~bit;
	mivo_armed &= ~bit;
	mivo_holders[dev->source] = NULL;
	dev->in_use = 0;
	dev->mode = 0;
	dev->callback = NULL;
	local_irq_restore(flags);
}

/* ---- functions for kernel clients ---- */

int mivo_interrupt_enable(u8 source)
{
	if (source >= MIVO_INTERRUPT_SOURCES)
		return -EINVAL;
	if (!mivo_interrupts[source].in_use)
		return -EACCES;
	/* a quarantined source stays disabled: the caller's unmask still succeeds */
	mivo_interrupt_set_enable(1U << source, 0);
	return 0;
}
EXPORT_SYMBOL(mivo_interrupt_enable);

int mivo_interrupt_disable(u8 source)
{
	if (source >= MIVO_INTERRUPT_SOURCES)
		return -EINVAL;
	if (!mivo_interrupts[source].in_use)
		return -EACCES;
	mivo_interrupt_set_enable(0, 1U << source);
	return 0;
}
EXPORT_SYMBOL(mivo_interrupt_disable);

int mivo_interrupt_register(u8 source, u8 mode, mivo_interrupt_client_t callback)
{
	struct interrupt_source *dev;

	if (source >= MIVO_INTERRUPT_SOURCES)
		return -EINVAL;
	dev = &mivo_interrupts[source];
	if (dev->in_use)
		return -EBUSY;
	printk(KERN_NOTICE "mivo_interrupt: register %d\n", source);
	mivo_interrupt_hold(dev, mode, callback, NULL);
	return 0;
}
EXPORT_SYMBOL(mivo_interrupt_register);

int mivo_interrupt_unregister(int source)
{
	struct interrupt_source *dev;

	if (source < 0 || source >= MIVO_INTERRUPT_SOURCES)
		return -EINVAL;
	dev = &mivo_interrupts[source];
	if (!dev->in_use)
		return -EACCES;
	printk(KERN_NOTICE "mivo_interrupt: unregister %d\n", source);
	/* a file that held the source has lost it */
	mivo_interrupt_free(dev);
	return 0;
}
EXPORT_SYMBOL(mivo_interrupt_unregister);

int mivo_interrupt_time(int source, struct timeval *tv)
{
	struct interrupt_source *dev;

	if (source < 0 || source >= MIVO_INTERRUPT_SOURCES)
		return -EINVAL;
	dev = &mivo_interrupts[source];
	/* keep the handler off last_time while it is copied */
	mivo_interrupt_disable(source);
	tv->tv_sec = dev->last_time.tv_sec;
	tv->tv_usec = dev->last_time.tv_usec;
	/*
	 * On purpose: a held source is left enabled, also one that its holder
	 * had disabled. The one client, the motor module, asks from its
	 * callback, where its source is enabled anyway.
	 */
	return mivo_interrupt_enable(source);
}
EXPORT_SYMBOL(mivo_interrupt_time);

/* ---- the interrupt handler ---- */

static void mivo_interrupt_dispatch(struct interrupt_source *dev)
{
	if (dev->mode) {
		do_gettimeofday(&dev->last_time);
		if (dev->async_list)
			kill_fasync(&dev->async_list, SIGIO, POLL_IN);
		if (dev->callback && dev->mode == MIVO_INTERRUPT_MODE_CALL)
			dev->callback(dev->source);
	}
	writew((u16)(1U << dev->source), io_base + MIVO_REG_STATUS);
}

/* The sources that are pending and enabled. */
static inline unsigned int mivo_interrupt_pending(void)
{
	return readw(io_base + MIVO_REG_STATUS) & mivo_enabled;
}

/*
 * One pass over what mivo_interrupt_pending found, in ascending order. A
 * callback earlier in the pass may mask a later source, so each is tested
 * again when its turn comes. Returns the sources handled.
 */
static unsigned int mivo_interrupt_pass(unsigned int pending)
{
	unsigned int handled = 0;
	unsigned int i, bit;

	/* no further than the highest pending source */
	for (i = 0, bit = 1; bit <= pending; i++, bit <<= 1) {
		if ((pending & bit) && (mivo_enabled & bit)) {
			mivo_interrupt_dispatch(&mivo_interrupts[i]);
			handled |= bit;
		}
	}
	return handled;
}

/* Disabled until freed, so that the line drops whatever the holder does. */
static void mivo_interrupt_quarantine(unsigned int mask)
{
	unsigned int i;

	for (i = 0; i < MIVO_INTERRUPT_SOURCES; i++)
		if (mask & (1U << i))
			printk(KERN_NOTICE "mivo_interrupt: source %u stuck, disabled until released\n",
			       i);
	mivo_quarantined |= mask;
	mivo_interrupt_set_enable(0, mask);
}

static void mivo_interrupt_count(unsigned short *passes_of, unsigned int handled)
{
	unsigned int i;

	for (i = 0; handled; i++, handled >>= 1)
		passes_of[i] += handled & 1;
}

/*
 * The sources that kept a run going to its bound: those handled in more than
 * half of its passes (a bit that does not clear); when there are none, those
 * handled most often (sources that raise each other in turn).
 */
static unsigned int mivo_interrupt_culprits(const unsigned short *passes_of)
{
	unsigned int over_half = 0, busiest = 0, most = 0;
	unsigned int i;

	for (i = 0; i < MIVO_INTERRUPT_SOURCES; i++) {
		if (2 * passes_of[i] > MIVO_INTERRUPT_MAX_PASSES)
			over_half |= 1U << i;
		if (passes_of[i] > most) {
			most = passes_of[i];
			busiest = 0;
		}
		if (passes_of[i] == most)
			busiest |= 1U << i;
	}
	return over_half ? over_half : busiest;
}

/*
 * A run that found work again after its first pass: each source's passes are
 * counted from here, and a run still busy after its last allowed pass puts
 * the culprits in quarantine and ends.
 */
static void mivo_interrupt_long_run(unsigned int first, unsigned int pending)
{
	unsigned short passes_of[MIVO_INTERRUPT_SOURCES];
	unsigned int passes = 1;

	memset(passes_of, 0, sizeof(passes_of));
	mivo_interrupt_count(passes_of, first);
	do {
		if (passes == MIVO_INTERRUPT_MAX_PASSES) {
			mivo_interrupt_quarantine(mivo_interrupt_culprits(passes_of));
			return;
		}
		mivo_interrupt_count(passes_of, mivo_interrupt_pass(pending));
		passes++;
		pending = mivo_interrupt_pending();
	} while (pending);
}

/* Handles the enabled pending sources until none is left, or the run's bound. */
static irqreturn_t mivo_interrupt_callback(int irq, void *dev_id, struct pt_regs *regs)
{
	unsigned int pending, first;

	/* the usual run: one pass, and a status read that finds nothing */
	pending = mivo_interrupt_pending();
	if (!pending)
		return IRQ_HANDLED;
	first = mivo_interrupt_pass(pending);
	pending = mivo_interrupt_pending();
	if (pending)
		mivo_interrupt_long_run(first, pending);
	return IRQ_HANDLED;
}

/* ---- open and release ---- */

/*
 * A process that holds a source and asks for SIGIO gets it: the source is
 * stamped and signalled (no call) and enabled. Only the holding file arms,
 * and only a file that armed disarms, so a kernel client's mode, callback and
 * enable bit stay its own.
 */
static void mivo_interrupt_arm(struct interrupt_source *dev)
{
	dev->mode = MIVO_INTERRUPT_MODE_SIGNAL;
	mivo_armed |= 1U << dev->source;
	mivo_interrupt_enable(dev->source);
}

static void mivo_interrupt_disarm(struct interrupt_source *dev)
{
	if (!(mivo_armed & (1U << dev->source)))
		return;
	mivo_interrupt_disable(dev->source);
	mivo_armed &= ~(1U << dev->source);
	dev->mode = MIVO_INTERRUPT_MODE_ACK;
}

static int mivo_interrupt_open(struct inode *inode, struct file *filp)
{
	struct interrupt_source *dev;

	printk(KERN_NOTICE "mivo_interrupt: open %d\n", iminor(inode));
	dev = container_of(inode->i_cdev, struct interrupt_source, cdev);
	printk(KERN_NOTICE "mivo_interrupt: data %lx\n", (unsigned long)dev);
	filp->private_data = dev;
	if (dev->in_use)
		return -EBUSY;
	/* mode stays 0, as every free source has it */
	mivo_interrupt_hold(dev, MIVO_INTERRUPT_MODE_ACK, NULL, filp);
	printk(KERN_NOTICE "mivo_interrupt: minor %x\n", dev->source);
	return 0;
}

static int mivo_interrupt_fasync(int fd, struct file *filp, int on)
{
	struct interrupt_source *dev = filp->private_data;
	int result;

	printk(KERN_NOTICE "mivo_interrupt: fasync\n");
	result = fasync_helper(fd, filp, on, &dev->async_list);
	if (mivo_holders[dev->source] != filp)
		return result;
	if (!on)
		mivo_interrupt_disarm(dev);
	else if (result >= 0)
		mivo_interrupt_arm(dev);
	return result;
}

static int mivo_interrupt_release(struct inode *inode, struct file *filp)
{
	struct interrupt_source *dev = filp->private_data;

	printk(KERN_NOTICE "mivo_interrupt: release\n");
	printk(KERN_NOTICE "mivo_interrupt: private_data %lx\n", (unsigned long)dev);
	/* the source may have been freed and taken by someone else meanwhile */
	if (mivo_holders[dev->source] == filp)
		mivo_interrupt_free(dev);
	printk(KERN_NOTICE "mivo_interrupt: minor %d\n", dev->source);
	mivo_interrupt_fasync(-1, filp, 0);
	return 0;
}

/* ---- read, write and commands: logged, nothing more ---- */

static ssize_t mivo_interrupt_read(struct file *filp, char __user *buf, size_t count,
				   loff_t *f_pos)
{
	printk(KERN_NOTICE "mivo_interrupt: read %d %lx\n", iminor(filp->f_dentry->d_inode),
	       (unsigned long)buf);
	return 0;
}

static ssize_t mivo_interrupt_write(struct file *filp, const char __user *buf, size_t count,
				    loff_t *f_pos)
{
	printk(KERN_NOTICE "mivo_interrupt: write %lx\n", (unsigned long)buf);
	return 0;
}

static int mivo_interrupt_ioctl(struct inode *inode, struct file *filp, unsigned int cmd,
				unsigned long arg)
{
	printk(KERN_NOTICE "mivo_interrupt: ioctl %d %d\n", (int)cmd, (int)arg);
	return 0;
}

static struct file_operations mivo_interrupt_fops = {
	.owner =	THIS_MODULE,
	.read =		mivo_interrupt_read,
	.write =	mivo_interrupt_write,
	.ioctl =	mivo_interrupt_ioctl,
	.open =		mivo_interrupt_open,
	.release =	mivo_interrupt_release,
	.fasync =	mivo_interrupt_fasync,
};

/* ---- module start and exit ---- */

/* Bus timing of the FPGA's bank, when nobody else holds the controller. */
static void mivo_interrupt_bus_setup(void)
{
	void __iomem *scr;

	if (!__request_region(&iomem_resource, MIVO_SCR_PHYS, MIVO_SCR_SIZE, "scr ports"))
		return;
	scr = __ioremap(MIVO_SCR_PHYS, MIVO_SCR_SIZE, 0);
	if (scr) {
		writel(MIVO_SCR_FPGA_TIMING, scr + MIVO_SCR_FPGA_BANK);
		__iounmap(scr);
	}
	__release_region(&iomem_resource, MIVO_SCR_PHYS, MIVO_SCR_SIZE);
}

/* A device that cannot be added is logged; the others still serve. */
static void mivo_interrupt_add_devices(void)
{
	struct interrupt_source *dev;
	int i;

	mivo_devices_added = 0;
	for (i = 0; i < MIVO_INTERRUPT_SOURCES; i++) {
		dev = &mivo_interrupts[i];
		dev->source = i;
		cdev_init(&dev->cdev, &mivo_interrupt_fops);
		dev->cdev.owner = THIS_MODULE;
		dev->cdev.ops = &mivo_interrupt_fops;
		if (cdev_add(&dev->cdev, MKDEV(MIVO_INTERRUPT_MAJOR, i), 1))
			printk(KERN_ALERT "mivo_interrupt: error adding device %d\n", i);
		else
			mivo_devices_added |= 1U << i;
	}
}

static void mivo_interrupt_del_devices(void)
{
	int i;

	for (i = 0; i < MIVO_INTERRUPT_SOURCES; i++)
		if (mivo_devices_added & (1U << i))
			cdev_del(&mivo_interrupts[i].cdev);
	mivo_devices_added = 0;
}

static int __init mivo_interrupt_init(void)
{
	dev_t first = MKDEV(MIVO_INTERRUPT_MAJOR, 0);
	int result;

	printk(KERN_NOTICE "mivo_interrupt: init\n");
	result = register_chrdev_region(first, MIVO_INTERRUPT_SOURCES, "mivo_interrupt");
	if (result < 0) {
		/* no newline: the line stands in the log as it always has */
		printk(KERN_ALERT "mivo_interrupt: unable to register");
		return result;
	}

	mivo_interrupt_bus_setup();

	if (!__request_region(&iomem_resource, MIVO_INTERRUPT_PHYS, MIVO_INTERRUPT_SIZE,
			      "mivo_interrupt")) {
		printk(KERN_ALERT "mivo_interrupt: memory request failed\n");
		result = -EBUSY;
		goto out_unregister;
	}
	io_base = __ioremap(MIVO_INTERRUPT_PHYS, MIVO_INTERRUPT_SIZE, 0);
	if (!io_base) {
		printk(KERN_ALERT "mivo_interrupt: memory mapping failed\n");
		result = -ENOMEM;
		goto out_release;
	}

	mivo_interrupts = kmalloc(MIVO_INTERRUPT_SOURCES * sizeof(*mivo_interrupts), GFP_KERNEL);
	if (!mivo_interrupts) {
		printk(KERN_ALERT "mivo_interrupt: out of memory\n");
		result = -ENOMEM;
		goto out_unmap;
	}
	memset(mivo_interrupts, 0, MIVO_INTERRUPT_SOURCES * sizeof(*mivo_interrupts));
	mivo_enabled = 0;
	mivo_quarantined = 0;
	mivo_armed = 0;
	mivo_interrupt_add_devices();

	writew(0, io_base + MIVO_REG_ENABLE);
	result = request_irq(MIVO_INTERRUPT_IRQ, mivo_interrupt_callback, 0, "mivo_interrupt",
			     NULL);
	if (result < 0) {
		printk(KERN_ALERT "mivo_interrupt: unable to request interrupt\n");
		goto out_del_devices;
	}
	return 0;

out_del_devices:
	mivo_interrupt_del_devices();
	kfree(mivo_interrupts);
	mivo_interrupts = NULL;
out_unmap:
	__iounmap(io_base);
	io_base = NULL;
out_release:
	__release_region(&iomem_resource, MIVO_INTERRUPT_PHYS, MIVO_INTERRUPT_SIZE);
out_unregister:
	unregister_chrdev_region(first, MIVO_INTERRUPT_SOURCES);
	return result;
}

static void __exit mivo_interrupt_exit(void)
{
	printk(KERN_NOTICE "mivo_interrupt: exit\n");
	writew(0, io_base + MIVO_REG_ENABLE);
	mivo_enabled = 0;
	free_irq(MIVO_INTERRUPT_IRQ, NULL);
	__iounmap(io_base);
	io_base = NULL;
	__release_region(&iomem_resource, MIVO_INTERRUPT_PHYS, MIVO_INTERRUPT_SIZE);
	unregister_chrdev_region(MKDEV(MIVO_INTERRUPT_MAJOR, 0), MIVO_INTERRUPT_SOURCES);
	mivo_interrupt_del_devices();
	kfree(mivo_interrupts);
	mivo_interrupts = NULL;
}

module_init(mivo_interrupt_init);
module_exit(mivo_interrupt_exit);
