#ifndef _LINUX_CTYPE_H
#define _LINUX_CTYPE_H

/* The host's classification (the same answers for ASCII as the kernel's). */
#include <ctype.h>

static inline int isodigit(const char c)
{
	return c >= '0' && c <= '7';
}

#endif
