/* tk_user: a test-only module that binds to tk_dev's export and has a private
 * global of the same name as one of tk_dev's. */
#include <linux/module.h>
#include <linux/kernel.h>

MODULE_LICENSE("GPL");

#include "tk_dev.h"

static int io_base = 7;

static int __init tk_user_init(void)
{
	printk(KERN_NOTICE "tk_user: init counter %d io_base %d\n", tk_dev_counter(), io_base);
	return 0;
}

static void __exit tk_user_exit(void)
{
	printk(KERN_NOTICE "tk_user: exit\n");
}

module_init(tk_user_init);
module_exit(tk_user_exit);
