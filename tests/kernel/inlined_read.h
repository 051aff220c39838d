// A host module's readw of a mapped window (the stand-in's inlined read),
// ioremap, iounmap and printk, for tests that make the calls themselves. Apart from
// the tests' own headers: the kernel's names clash with the C library's.
#pragma once

#include <cstdint>

std::uint16_t inlined_readw(const volatile void *cookie);
void *tk_ioremap(unsigned long phys, unsigned long size);
void tk_iounmap(void *cookie);
// printk of one text, as a module logs it.
void tk_printk(const char *text);
