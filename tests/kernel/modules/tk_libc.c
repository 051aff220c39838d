/* tk_libc: calls the host C library, as a board module could not. */
#include <linux/module.h>

MODULE_LICENSE("GPL");

extern int printf(const char *fmt, ...);
extern void *malloc(size_t size);

static int __init tk_libc_init(void)
{
	printf("tk_libc: init\n");
	return malloc(4) ? 0 : -1;
}

module_init(tk_libc_init);
