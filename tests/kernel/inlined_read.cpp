/*
 * Forwards to the k:: functions; printk gets its text as an argument, so a percent sign in it
 * stays literal.
 */
#include "inlined_read.h"

#include "kernel/runtime/kapi_types.h"

std::uint16_t inlined_readw(const volatile void *cookie) {
    return k::__sim_fast_readw(cookie);
}

void *tk_ioremap(unsigned long phys, unsigned long size) {
    return k::__ioremap(phys, size, 0);
}

void tk_iounmap(void *cookie) {
    k::__iounmap(cookie);
}

void tk_printk(const char *text) {
    k::printk("%s", text);
}
