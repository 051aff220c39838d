/* tk_fail: an init that allocates, frees and fails. */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/errno.h>

MODULE_LICENSE("GPL");

static int __init tk_fail_init(void)
{
	void *block = kmalloc(32, GFP_KERNEL);

	printk(KERN_NOTICE "tk_fail: init\n");
	kfree(block);
	return -ENODEV;
}

static void __exit tk_fail_exit(void)
{
}

module_init(tk_fail_init);
module_exit(tk_fail_exit);
