#ifndef _LINUX_COMPILER_H
#define _LINUX_COMPILER_H

/* Annotations and compiler helpers, as the kernel spells them. */

#define __user
#define __kernel
#define __iomem
#define __force
#define __bitwise
#define __bitwise__
#define __safe
#define __nocast
#define __must_check __attribute__((warn_unused_result))
#ifndef __always_inline
#define __always_inline inline __attribute__((always_inline))
#endif
#define noinline __attribute__((noinline))
#define noinline_for_stack noinline
#define __maybe_unused __attribute__((unused))
#define __used __attribute__((used))
#define __packed __attribute__((packed))
#define __aligned(x) __attribute__((aligned(x)))
#define __printf(a, b) __attribute__((format(printf, a, b)))
#define __noreturn __attribute__((noreturn))
#define __cold __attribute__((cold))
#define __deprecated
#define __read_mostly
#define __acquires(x)
#define __releases(x)
#define __acquire(x) (void)0
#define __release(x) (void)0
#define __cond_lock(x, c) (c)
#define asmlinkage
#define notrace

#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)

/* A compiler barrier: no memory access moves across it. */
#define barrier() __asm__ __volatile__("" : : : "memory")

/* One load or store of x that the compiler may neither repeat nor drop. */
#define ACCESS_ONCE(x) (*(volatile __typeof__(x) *)&(x))

#endif
