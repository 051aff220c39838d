#ifndef _LINUX_POLL_H
#define _LINUX_POLL_H

#include "fs.h"
#include "../asm/uaccess.h"

#endif
