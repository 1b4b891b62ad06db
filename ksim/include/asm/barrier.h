#ifndef _ASM_BARRIER_H
#define _ASM_BARRIER_H

#include <linux/compiler.h>

/*
 * x86 ordering: stores are not reordered with stores nor loads with loads,
 * so the read and write barriers only stop the compiler; the full barrier
 * is a real fence. Written as instructions rather than C++ fences so that
 * ThreadSanitizer neither warns about nor silently trusts them: the
 * happens-before edges it sees come from the locks and atomics.
 */
#if defined(__x86_64__)
#define mb() __asm__ __volatile__("mfence" : : : "memory")
#elif defined(__i386__)
#define mb() __asm__ __volatile__("lock; addl $0,0(%%esp)" : : : "memory")
#else
#define mb() __sync_synchronize()
#endif
#define rmb() barrier()
#define wmb() barrier()
#define read_barrier_depends()                                                                     \
	do {                                                                                       \
	} while (0)

#define smp_mb() mb()
#define smp_rmb() rmb()
#define smp_wmb() wmb()
#define smp_read_barrier_depends()                                                                 \
	do {                                                                                       \
	} while (0)
#define set_mb(var, value)                                                                         \
	do {                                                                                       \
		var = value;                                                                       \
		mb();                                                                              \
	} while (0)

#define smp_mb__before_atomic_dec() barrier()
#define smp_mb__after_atomic_dec() barrier()
#define smp_mb__before_atomic_inc() barrier()
#define smp_mb__after_atomic_inc() barrier()
#define smp_mb__before_clear_bit() barrier()
#define smp_mb__after_clear_bit() barrier()

#endif
