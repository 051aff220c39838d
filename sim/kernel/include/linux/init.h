#ifndef _LINUX_INIT_H
#define _LINUX_INIT_H

/* Sections that a board kernel frees after start; one section on the host. */
#define __init
#define __exit

#endif
