#ifndef _ASM_DIV64_H
#define _ASM_DIV64_H

#include <linux/types.h>

/* Divides the u64 lvalue n by base in place and yields the remainder. */
#define do_div(n, base)                                                                            \
	({                                                                                         \
		u32 __base = (base);                                                               \
		u32 __rem = (u32)((n) % __base);                                                   \
		(n) = (n) / __base;                                                                \
		__rem;                                                                             \
	})

#endif
