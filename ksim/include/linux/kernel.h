#ifndef _LINUX_KERNEL_H
#define _LINUX_KERNEL_H

#include <limits.h>
#include <stdarg.h>
/*
 * Pulled in first so that a host header included after this one finds its
 * declarations already made and is not disturbed by the print redirections
 * below.
 */
#include <asm/barrier.h>
#include <linux/bug.h>
#include <linux/compiler.h>
#include <linux/err.h>
#include <linux/printk.h>
#include <linux/stddef.h>
#include <linux/types.h>
#include <linux/version.h>
#include <stdio.h>

#ifndef ULLONG_MAX
#define ULLONG_MAX (~0ULL)
#endif
#ifndef LLONG_MAX
#define LLONG_MAX ((long long)(~0ULL >> 1))
#endif
#define U8_MAX ((u8)~0U)
#define U16_MAX ((u16)~0U)
#define U32_MAX ((u32)~0U)
#define U64_MAX ((u64)~0ULL)
#define S32_MAX ((s32)(U32_MAX >> 1))
#define S64_MAX ((s64)(U64_MAX >> 1))

#define ARRAY_SIZE(arr) (sizeof(arr) / sizeof((arr)[0]))
#define FIELD_SIZEOF(t, f) (sizeof(((t *)0)->f))

#define container_of(ptr, type, member)                                                            \
	({                                                                                         \
		const __typeof__(((type *)0)->member) *__mptr = (ptr);                             \
		(type *)((char *)__mptr - __builtin_offsetof(type, member));                       \
	})

#define DIV_ROUND_UP(n, d) (((n) + (d)-1) / (d))
#define roundup(x, y) ((((x) + ((y)-1)) / (y)) * (y))
#define rounddown(x, y) ((x) - ((x) % (y)))
#define __round_mask(x, y) ((__typeof__(x))((y)-1))
#define round_up(x, y) ((((x)-1) | __round_mask(x, y)) + 1)
#define round_down(x, y) ((x) & ~__round_mask(x, y))
#define ALIGN(x, a) (((x) + ((__typeof__(x))(a)-1)) & ~((__typeof__(x))(a)-1))
#define IS_ALIGNED(x, a) (((x) & ((__typeof__(x))(a)-1)) == 0)
#define PTR_ALIGN(p, a) ((__typeof__(p))ALIGN((unsigned long)(p), (a)))

#define upper_32_bits(n) ((u32)(((n) >> 16) >> 16))
#define lower_32_bits(n) ((u32)(n))

/* Compile-time check that x has the given type. */
#define typecheck(type, x)                                                                         \
	({                                                                                         \
		type __dummy;                                                                      \
		__typeof__(x) __dummy2;                                                            \
		(void)(&__dummy == &__dummy2);                                                     \
		1;                                                                                 \
	})

#ifdef __cplusplus
/*
 * min() and max() insist, like the kernel's, that both sides have the same
 * type; min_t()/max_t() convert first. Templates rather than macros, so that
 * std::min and numeric_limits<T>::max() in host code keep working.
 */
template <typename T> static constexpr inline T min(T x, T y)
{
	return x < y ? x : y;
}
template <typename T> static constexpr inline T max(T x, T y)
{
	return x > y ? x : y;
}
template <typename T> static constexpr inline T min_not_zero(T x, T y)
{
	return x == 0 ? y : (y == 0 ? x : (x < y ? x : y));
}
template <typename T> static constexpr inline T clamp(T val, T lo, T hi)
{
	return val < lo ? lo : (val > hi ? hi : val);
}
#endif

#define min_t(type, x, y)                                                                          \
	({                                                                                         \
		type __min1 = (x);                                                                 \
		type __min2 = (y);                                                                 \
		__min1 < __min2 ? __min1 : __min2;                                                 \
	})
#define max_t(type, x, y)                                                                          \
	({                                                                                         \
		type __max1 = (x);                                                                 \
		type __max2 = (y);                                                                 \
		__max1 > __max2 ? __max1 : __max2;                                                 \
	})
#define clamp_t(type, val, lo, hi) min_t(type, max_t(type, val, lo), hi)

#ifdef __cplusplus
extern "C" {
#endif

/* Formatting with the kernel's conversions (%p as bare hex, "%pU" for 16-byte UUIDs). */
int ksim_vsnprintf(char *buf, size_t size, const char *fmt, va_list args)
    __attribute__((format(printf, 3, 0)));
int ksim_snprintf(char *buf, size_t size, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
int ksim_vscnprintf(char *buf, size_t size, const char *fmt, va_list args)
    __attribute__((format(printf, 3, 0)));
int ksim_scnprintf(char *buf, size_t size, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
int ksim_vsprintf(char *buf, const char *fmt, va_list args) __attribute__((format(printf, 2, 0)));
int ksim_sprintf(char *buf, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
struct module;
char *ksim_kasprintf(struct module *owner, gfp_t gfp, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base);
long simple_strtol(const char *cp, char **endp, unsigned int base);
unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base);
long long simple_strtoll(const char *cp, char **endp, unsigned int base);

#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 39)
/* Whole-string conversions: one trailing newline allowed; -EINVAL or -ERANGE. */
int kstrtoul(const char *s, unsigned int base, unsigned long *res);
int kstrtol(const char *s, unsigned int base, long *res);
int kstrtoull(const char *s, unsigned int base, unsigned long long *res);
int kstrtoll(const char *s, unsigned int base, long long *res);
int kstrtouint(const char *s, unsigned int base, unsigned int *res);
int kstrtoint(const char *s, unsigned int base, int *res);
#endif
int strict_strtoul(const char *cp, unsigned int base, unsigned long *res);
int strict_strtol(const char *cp, unsigned int base, long *res);

void dump_stack(void);
void panic(const char *fmt, ...) __attribute__((noreturn, format(printf, 1, 2)));

/*
 * Ends the calling kernel thread with code and completes comp once the
 * thread runs no code of its module any more: a module's thread ends so
 * when the module's unload waits for it.
 */
struct completion;
void complete_and_exit(struct completion *comp, long code) __attribute__((noreturn));

/* Debug check behind might_sleep(): BUG() when called in atomic or interrupt context. */
void ksim_might_sleep(const char *file, int line);

#ifdef __cplusplus
}
#endif

#ifdef KSIM_DEBUG
#define might_sleep() ksim_might_sleep(__FILE__, __LINE__)
#else
#define might_sleep()                                                                              \
	do {                                                                                       \
	} while (0)
#endif
#define might_sleep_if(cond)                                                                       \
	do {                                                                                       \
		if (cond)                                                                          \
			might_sleep();                                                             \
	} while (0)

#define kasprintf(gfp, fmt, ...) ksim_kasprintf(THIS_MODULE, gfp, fmt, ##__VA_ARGS__)

#define snprintf ksim_snprintf
#define vsnprintf ksim_vsnprintf
#define scnprintf ksim_scnprintf
#define vscnprintf ksim_vscnprintf
#define sprintf ksim_sprintf
#define vsprintf ksim_vsprintf

#ifdef __cplusplus
/* std::snprintf and friends in host code that includes this header go the same way. */
namespace std
{
using ::ksim_snprintf;
using ::ksim_sprintf;
using ::ksim_vsnprintf;
using ::ksim_vsprintf;
} // namespace std
#endif

#endif
