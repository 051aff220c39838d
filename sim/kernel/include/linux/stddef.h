/*
 * Replaces any earlier NULL and offsetof with its own definitions.
 */
#ifndef _LINUX_STDDEF_H
#define _LINUX_STDDEF_H

#include "compiler.h"

#undef NULL
#define NULL ((void *)0)

#undef offsetof
#define offsetof(TYPE, MEMBER) __builtin_offsetof(TYPE, MEMBER)

#endif
