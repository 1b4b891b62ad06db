/*
 * Generates three parallel families of counter functions, atomic_, atomic64_ and atomic_long_,
 * from one macro template, so that they differ just in counter type and value type. Each function
 * works directly on the counter member through the compiler's __atomic builtins and takes no lock.
 * A function that reports a result derives it from the value its own operation saw or produced; a
 * separate read afterwards may already show another thread's change. Reads and sets are relaxed:
 * they are never torn, but they don't order the memory around them, so a caller that publishes
 * data through a plain set needs its own barrier.
 */
#ifndef _ASM_ATOMIC_H
#define _ASM_ATOMIC_H

#include <linux/compiler.h>
#include <linux/types.h>

/*
 * Atomic counters. Reads and sets are plain atomic loads and stores; every
 * read-modify-write is a full barrier, as a locked x86 instruction is.
 */
#define ATOMIC_INIT(i)                                                                             \
	{                                                                                          \
		(i)                                                                                \
	}
/* Usable just where a counter is defined, since a braced list is an initialiser and not a value; a
   counter that already exists is changed with atomic64_set(). The initialisation itself is not an
   atomic store, so it has to be finished before other threads can reach the counter. */
#define ATOMIC64_INIT(i)                                                                           \
	{                                                                                          \
		(i)                                                                                \
	}
/* The three initialisers expand to the same text, so the width comes from the type of the variable
   being defined and not from the macro chosen. In C++ the braces also reject a constant that does
   not fit the counter. */
#define ATOMIC_LONG_INIT(i)                                                                        \
	{                                                                                          \
		(i)                                                                                \
	}

/* The test forms compare the result of the very operation that changed the counter. With a count
   of 2 and two threads in dec_and_test, one gets 1 and the other 0, so exactly one is told to
   clean up; a dec followed by a read could tell both. In cmpxchg the builtin overwrites expected
   on a mismatch: with the counter at 5, old 5 stores and returns 5, old 4 stores nothing and also
   returns 5. In add_unless a failed exchange reloads c, so the loop tests the fresh value against
   u before it retries. Add and sub take the amount first, the others the pointer. */
#define __KSIM_ATOMIC_OPS(prefix, type, vtype)                                                     \
	static inline vtype prefix##_read(const type *v)                                           \
	{                                                                                          \
		return __atomic_load_n(&v->counter, __ATOMIC_RELAXED);                             \
	}                                                                                          \
	static inline void prefix##_set(type *v, vtype i)                                          \
	{                                                                                          \
		__atomic_store_n(&v->counter, i, __ATOMIC_RELAXED);                                \
	}                                                                                          \
	static inline void prefix##_add(vtype i, type *v)                                          \
	{                                                                                          \
		__atomic_fetch_add(&v->counter, i, __ATOMIC_SEQ_CST);                              \
	}                                                                                          \
	static inline void prefix##_sub(vtype i, type *v)                                          \
	{                                                                                          \
		__atomic_fetch_sub(&v->counter, i, __ATOMIC_SEQ_CST);                              \
	}                                                                                          \
	static inline void prefix##_inc(type *v)                                                   \
	{                                                                                          \
		__atomic_fetch_add(&v->counter, 1, __ATOMIC_SEQ_CST);                              \
	}                                                                                          \
	static inline void prefix##_dec(type *v)                                                   \
	{                                                                                          \
		__atomic_fetch_sub(&v->counter, 1, __ATOMIC_SEQ_CST);                              \
	}                                                                                          \
	static inline vtype prefix##_add_return(vtype i, type *v)                                  \
	{                                                                                          \
		return __atomic_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST);                       \
	}                                                                                          \
	static inline vtype prefix##_sub_return(vtype i, type *v)                                  \
	{                                                                                          \
		return __atomic_sub_fetch(&v->counter, i, __ATOMIC_SEQ_CST);                       \
	}                                                                                          \
	static inline vtype prefix##_inc_return(type *v)                                           \
	{                                                                                          \
		return __atomic_add_fetch(&v->counter, 1, __ATOMIC_SEQ_CST);                       \
	}                                                                                          \
	static inline vtype prefix##_dec_return(type *v)                                           \
	{                                                                                          \
		return __atomic_sub_fetch(&v->counter, 1, __ATOMIC_SEQ_CST);                       \
	}                                                                                          \
	static inline int prefix##_sub_and_test(vtype i, type *v)                                  \
	{                                                                                          \
		return __atomic_sub_fetch(&v->counter, i, __ATOMIC_SEQ_CST) == 0;                  \
	}                                                                                          \
	static inline int prefix##_dec_and_test(type *v)                                           \
	{                                                                                          \
		return __atomic_sub_fetch(&v->counter, 1, __ATOMIC_SEQ_CST) == 0;                  \
	}                                                                                          \
	static inline int prefix##_inc_and_test(type *v)                                           \
	{                                                                                          \
		return __atomic_add_fetch(&v->counter, 1, __ATOMIC_SEQ_CST) == 0;                  \
	}                                                                                          \
	static inline int prefix##_add_negative(vtype i, type *v)                                  \
	{                                                                                          \
		return __atomic_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST) < 0;                   \
	}                                                                                          \
	static inline vtype prefix##_xchg(type *v, vtype i)                                        \
	{                                                                                          \
		return __atomic_exchange_n(&v->counter, i, __ATOMIC_SEQ_CST);                      \
	}                                                                                          \
	/* Returns the old value; the store happened if it equals old. */                          \
	static inline vtype prefix##_cmpxchg(type *v, vtype old, vtype newv)                       \
	{                                                                                          \
		vtype expected = old;                                                              \
		__atomic_compare_exchange_n(&v->counter, &expected, newv, false, __ATOMIC_SEQ_CST, \
					    __ATOMIC_SEQ_CST);                                     \
		return expected;                                                                   \
	}                                                                                          \
	/* Adds a unless the counter is u; non-zero if it added. */                                \
	static inline int prefix##_add_unless(type *v, vtype a, vtype u)                           \
	{                                                                                          \
		vtype c = prefix##_read(v);                                                        \
		while (c != u) {                                                                   \
			if (__atomic_compare_exchange_n(&v->counter, &c, c + a, false,             \
							__ATOMIC_SEQ_CST, __ATOMIC_RELAXED))       \
				return 1;                                                          \
		}                                                                                  \
		return 0;                                                                          \
	}

/* The value type has to match the type of the counter member, as it sets the range and the point
   of wrap-around: long is 64 bits wide on x86-64 but 32 on i386. The expansions are whole function
   definitions, hence no semicolons, and have to come before the #undef. The inc_not_zero macros
   further down still work after it because they name the generated functions: a count of 3 becomes
   4 and yields 1, a count of 0 stays 0 and yields 0. That lets a caller take a reference without
   reviving an object whose last one is gone. */
__KSIM_ATOMIC_OPS(atomic, atomic_t, int)
__KSIM_ATOMIC_OPS(atomic64, atomic64_t, long long)
__KSIM_ATOMIC_OPS(atomic_long, atomic_long_t, long)

#undef __KSIM_ATOMIC_OPS

#define atomic_inc_not_zero(v) atomic_add_unless((v), 1, 0)
#define atomic64_inc_not_zero(v) atomic64_add_unless((v), 1, 0)
#define atomic_long_inc_not_zero(v) atomic_long_add_unless((v), 1, 0)

#endif
