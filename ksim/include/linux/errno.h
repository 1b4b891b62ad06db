#ifndef _LINUX_ERRNO_H
#define _LINUX_ERRNO_H

/* The error numbers are the host's (the same values as the kernel's on Linux). */
#include <errno.h>

/* Kernel-internal numbers that never reach user space. */
#define ERESTARTSYS 512
#define ERESTARTNOINTR 513
#define ERESTARTNOHAND 514
#define ENOIOCTLCMD 515
#define ERESTART_RESTARTBLOCK 516
#define EBADHANDLE 521
#define ENOTSUPP 524

#endif
