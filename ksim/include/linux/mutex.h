#ifndef _LINUX_MUTEX_H
#define _LINUX_MUTEX_H

#include <linux/kernel.h>
#include <linux/list.h>
#include <linux/spinlock_types.h>

#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 16)
/*
 * Mutexes: a sleeping lock that only its holder may release. In debug builds
 * taking it twice in one task, or releasing it from another task, is a
 * BUG().
 */
struct mutex {
	struct ksim_host_mutex lock;
	int locked;
	struct list_head wait_list;
	struct lockdep_map dep_map; /* owner: the holder */
};

#define __MUTEX_INITIALIZER(lockname)                                                              \
	{                                                                                          \
		{}, 0, LIST_HEAD_INIT((lockname).wait_list),                                       \
		{                                                                                  \
		}                                                                                  \
	}
#define DEFINE_MUTEX(mutexname) struct mutex mutexname = __MUTEX_INITIALIZER(mutexname)

#ifdef __cplusplus
extern "C" {
#endif

void ksim_mutex_init(struct mutex *lock);
void mutex_lock(struct mutex *lock);
/* Always 0: there are no signals in ksim. */
int mutex_lock_interruptible(struct mutex *lock);
int mutex_lock_killable(struct mutex *lock);
/* 1 when taken, 0 when not. */
int mutex_trylock(struct mutex *lock);
void mutex_unlock(struct mutex *lock);
int mutex_is_locked(struct mutex *lock);

#ifdef __cplusplus
}
#endif

#define mutex_init(mutex) ksim_mutex_init(mutex)
#define mutex_lock_nested(lock, subclass) mutex_lock(lock)
#define mutex_destroy(lock)                                                                        \
	do {                                                                                       \
	} while (0)

#endif

#endif
