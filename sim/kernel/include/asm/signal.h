/*
 * Signal numbers as Linux on ARM has them, for calls like kill_fasync.
 */
#ifndef __SIM_ASM_SIGNAL_H
#define __SIM_ASM_SIGNAL_H

#include "../linux/types.h"

#define SIGHUP		 1
#define SIGINT		 2
#define SIGKILL		 9
#define SIGUSR1		10
#define SIGUSR2		12
#define SIGALRM		14
#define SIGTERM		15
#define SIGCHLD		17
#define SIGIO		29

#endif
