/* tk_dup: exports a name that tk_dev exports too. */
#include <linux/module.h>
#include <linux/kernel.h>

#include "tk_dev.h"	/* the name it exports again */

MODULE_LICENSE("GPL");

int tk_dev_counter(void)
{
	return 0;
}
EXPORT_SYMBOL(tk_dev_counter);

static int __init tk_dup_init(void)
{
	return 0;
}

static void __exit tk_dup_exit(void)
{
}

module_init(tk_dup_init);
module_exit(tk_dup_exit);
