#ifndef _LINUX_SEMAPHORE_H
#define _LINUX_SEMAPHORE_H

#include <linux/kernel.h>
#include <linux/list.h>
#include <linux/spinlock_types.h>

/*
 * Counting semaphores. Any task may call up(), whoever took the count: a
 * semaphore taken at I/O submission may be released by the completion.
 * Waiters are served in arrival order.
 */
struct semaphore {
	struct ksim_host_mutex lock;
	unsigned int count;
	struct list_head wait_list;
};

#define __SEMAPHORE_INITIALIZER(name, n)                                                           \
	{                                                                                          \
		{}, (n), LIST_HEAD_INIT((name).wait_list)                                          \
	}

#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 36)
#define DEFINE_SEMAPHORE(name) struct semaphore name = __SEMAPHORE_INITIALIZER(name, 1)
#endif
#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 37)
#define DECLARE_MUTEX(name) struct semaphore name = __SEMAPHORE_INITIALIZER(name, 1)
#define DECLARE_MUTEX_LOCKED(name) struct semaphore name = __SEMAPHORE_INITIALIZER(name, 0)
#define init_MUTEX(sem) sema_init(sem, 1)
#define init_MUTEX_LOCKED(sem) sema_init(sem, 0)
#endif

#ifdef __cplusplus
extern "C" {
#endif

void sema_init(struct semaphore *sem, int val);
void down(struct semaphore *sem);
/* Always 0: there are no signals in ksim. */
int down_interruptible(struct semaphore *sem);
int down_killable(struct semaphore *sem);
/* 0 when the count was taken, 1 when it was not (the kernel's inverted sense). */
int down_trylock(struct semaphore *sem);
/* 0, or -ETIME when the count did not come within timeout jiffies. */
int down_timeout(struct semaphore *sem, long jiffies_timeout);
void up(struct semaphore *sem);

#ifdef __cplusplus
}
#endif

#endif
