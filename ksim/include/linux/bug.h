/*
 * Run-time and compile-time assertions in the kernel's style. The run-time checks are macros so
 * that the file, line and function they report are those of the place that uses them. The BUG
 * forms do not come back, while the WARN forms yield the condition as 0 or 1 and can stand inside
 * an if. The BUILD_BUG forms are settled by the compiler and leave no check in the running code.
 */
#ifndef _LINUX_BUG_H
#define _LINUX_BUG_H

#include <linux/compiler.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Logs "kernel BUG at FILE:LINE!" and a stack dump, then aborts the process. */
void ksim_bug(const char *file, int line, const char *func) __attribute__((noreturn, cold));
/* Logs "WARNING: at FILE:LINE FUNC()" and a stack dump, and goes on. */
void ksim_warn(const char *file, int line, const char *func) __attribute__((cold));
void ksim_warn_fmt(const char *file, int line, const char *func, const char *fmt, ...)
    __attribute__((cold, format(printf, 4, 5)));

#ifdef __cplusplus
}
#endif

#define BUG() ksim_bug(__FILE__, __LINE__, __func__)
/* The do/while (0) makes this one statement, so it can sit in an unbraced if with an else after
   it. */
#define BUG_ON(condition)                                                                          \
	do {                                                                                       \
		if (unlikely(condition))                                                           \
			BUG();                                                                     \
	} while (0)

/* The condition is evaluated once, and !! turns a pointer or a value such as 0x100 into 1 before
   it is stored in an int. */
#define WARN_ON(condition)                                                                         \
	({                                                                                         \
		int __ret_warn_on = !!(condition);                                                 \
		if (unlikely(__ret_warn_on))                                                       \
			ksim_warn(__FILE__, __LINE__, __func__);                                   \
		unlikely(__ret_warn_on);                                                           \
	})

#define WARN(condition, format, ...)                                                               \
	({                                                                                         \
		int __ret_warn_on = !!(condition);                                                 \
		if (unlikely(__ret_warn_on))                                                       \
			ksim_warn_fmt(__FILE__, __LINE__, __func__, format, ##__VA_ARGS__);        \
		unlikely(__ret_warn_on);                                                           \
	})

/* Each expansion has its own __warned. The exchange runs only when the condition is true, so a
   false one doesn't use up the report, and of several racing threads just one reads 0 and logs.
   The result still follows the condition every time. */
#define WARN_ON_ONCE(condition)                                                                    \
	({                                                                                         \
		static int __warned;                                                               \
		int __ret_warn_once = !!(condition);                                               \
		if (unlikely(__ret_warn_once) &&                                                   \
		    !__atomic_exchange_n(&__warned, 1, __ATOMIC_RELAXED))                          \
			ksim_warn(__FILE__, __LINE__, __func__);                                   \
		unlikely(__ret_warn_once);                                                         \
	})

#define BUILD_BUG_ON(condition) static_assert(!(condition), "BUILD_BUG_ON(" #condition ")")
/* For e == 0 this is sizeof(char[1]) - 1 = 0, usable inside a larger expression; a non-zero e
   gives char[-1], which does not compile. */
#define BUILD_BUG_ON_ZERO(e) ((int)sizeof(char[1 - 2 * !!(e)]) - 1)
#define BUILD_BUG_ON_NULL(e) ((void *)sizeof(char[1 - 2 * !!(e)]) - 1)

#endif
