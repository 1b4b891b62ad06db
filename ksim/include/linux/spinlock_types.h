#ifndef _LINUX_SPINLOCK_TYPES_H
#define _LINUX_SPINLOCK_TYPES_H

#include <linux/lockdep.h>
#include <linux/types.h>

struct task_struct;

/*
 * Storage for a host lock, laid out so that all-zero bytes are an unlocked
 * lock: a lock in static storage, in a kzalloc'd record or initialised with
 * {} works without a constructor call. ksim_host_mutex holds the spin word
 * of ksim's short locks, ksim_host_rwlock the host's read-write lock on
 * both i386 and x86-64 (checked when ksim is built).
 */
struct ksim_host_mutex {
	union {
		unsigned char __size[48];
		long long __align;
	} __u;
} __attribute__((aligned(8)));

struct ksim_host_rwlock {
	union {
		unsigned char __size[56];
		long long __align;
	} __u;
} __attribute__((aligned(8)));

typedef struct spinlock {
	struct ksim_host_mutex hm;
	/* The holder: spin_is_locked, the debug checks and the lock assertions. */
	struct lockdep_map dep_map;
} spinlock_t;

typedef struct {
	struct ksim_host_rwlock hr;
	/* The write holder, for the debug checks and the lock assertions. */
	struct lockdep_map dep_map;
} rwlock_t;

#define __SPIN_LOCK_UNLOCKED(lockname)                                                             \
	{                                                                                          \
	}
#define SPIN_LOCK_UNLOCKED                                                                         \
	{                                                                                          \
	}
#define DEFINE_SPINLOCK(x) spinlock_t x = {}

#define __RW_LOCK_UNLOCKED(lockname)                                                               \
	{                                                                                          \
	}
#define RW_LOCK_UNLOCKED                                                                           \
	{                                                                                          \
	}
#define DEFINE_RWLOCK(x) rwlock_t x = {}

#endif
