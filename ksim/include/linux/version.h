#ifndef _LINUX_VERSION_H
#define _LINUX_VERSION_H

/* The build chooses the simulated kernel series (see cmake/flavour.cmake). */
#define KERNEL_VERSION(a, b, c) (((a) << 16) + ((b) << 8) + (c))
#define LINUX_VERSION_CODE KSIM_LINUX_VERSION_CODE

#endif
