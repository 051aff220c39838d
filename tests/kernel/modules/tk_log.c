/* tk_log: log lines with and without newlines and level prefixes. */
#include <linux/module.h>
#include <linux/kernel.h>

MODULE_LICENSE("GPL");

static int __init tk_log_init(void)
{
	printk(KERN_ALERT "tk_log: no newline");
	printk(KERN_NOTICE "tk_log: goes on\n");
	printk("tk_log: no level\n");
	printk(KERN_NOTICE "tk_log: %lx\n", (unsigned long)0x2000u);
	return 0;
}

static void __exit tk_log_exit(void)
{
}

module_init(tk_log_init);
module_exit(tk_log_exit);
