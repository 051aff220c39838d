#ifndef _ASM_SIGNAL_H
#define _ASM_SIGNAL_H

#define SIGHUP		 1
#define SIGINT		 2
#define SIGKILL		 9
#define SIGUSR1		10
#define SIGUSR2		12
#define SIGALRM		14
#define SIGTERM		15
#define SIGCHLD		17
#define SIGIO		29

/* si_code values of SIGIO (band), as kill_fasync hands them on */
#define __SI_POLL	(2 << 16)
#define POLL_IN		(__SI_POLL | 1)

#endif
