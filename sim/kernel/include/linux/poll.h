#ifndef _LINUX_POLL_H
#define _LINUX_POLL_H
#include "../asm/signal.h"
#endif
