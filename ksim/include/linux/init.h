#ifndef _LINUX_INIT_H
#define _LINUX_INIT_H

/* Declared before the __init marker exists: the host's headers use that name. */
#include <linux/compiler.h>
#include <stdlib.h>

#define __init
#define __exit
#define __initdata
#define __exitdata
#define __initconst
#define __devinit
#define __devexit
#define __devinitdata
#define __init_or_module
#define __exit_p(x) x
#define __devexit_p(x) x

typedef int (*initcall_t)(void);
typedef void (*exitcall_t)(void);

/*
 * The load and unload entries. Each registers its function with the
 * module's own record while the loader opens the .ko; the loader calls
 * them at insmod and rmmod.
 */
#define module_init(initfn)                                                                        \
	static inline __attribute__((unused)) initcall_t __inittest(void)                          \
	{                                                                                          \
		return initfn;                                                                     \
	}                                                                                          \
	static int __ksim_init_registered __attribute__((used)) =                                  \
	    ksim_module_register_init(&__this_module, initfn)

#define module_exit(exitfn)                                                                        \
	static inline __attribute__((unused)) exitcall_t __exittest(void)                          \
	{                                                                                          \
		return exitfn;                                                                     \
	}                                                                                          \
	static int __ksim_exit_registered __attribute__((used)) =                                  \
	    ksim_module_register_exit(&__this_module, exitfn)

#include <linux/module.h>

#endif
