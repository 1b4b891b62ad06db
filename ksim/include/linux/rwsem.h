#ifndef _LINUX_RWSEM_H
#define _LINUX_RWSEM_H

#include <linux/kernel.h>
#include <linux/list.h>
#include <linux/spinlock_types.h>

/*
 * Read-write semaphores. Readers share, a writer is alone; waiters are
 * served in arrival order, so a reader that comes while a writer waits
 * waits too (a task that takes the read side twice can deadlock, as in the
 * kernel). Any task may release, whoever acquired.
 * `activity`: 0 idle, > 0 the number of readers, -1 a writer.
 */
struct rw_semaphore {
	struct ksim_host_mutex lock;
	int activity;
	struct list_head wait_list;
	struct lockdep_map dep_map; /* the writer */
};

#define __RWSEM_INITIALIZER(name)                                                                  \
	{                                                                                          \
		{}, 0, LIST_HEAD_INIT((name).wait_list),                                           \
		{                                                                                  \
		}                                                                                  \
	}
#define DECLARE_RWSEM(name) struct rw_semaphore name = __RWSEM_INITIALIZER(name)

#ifdef __cplusplus
extern "C" {
#endif

void ksim_init_rwsem(struct rw_semaphore *sem);
void down_read(struct rw_semaphore *sem);
/* 1 when taken, 0 when not. */
int down_read_trylock(struct rw_semaphore *sem);
void down_write(struct rw_semaphore *sem);
int down_write_trylock(struct rw_semaphore *sem);
void up_read(struct rw_semaphore *sem);
void up_write(struct rw_semaphore *sem);
void downgrade_write(struct rw_semaphore *sem);
int rwsem_is_locked(struct rw_semaphore *sem);

#ifdef __cplusplus
}
#endif

#define init_rwsem(sem) ksim_init_rwsem(sem)
#define down_read_nested(sem, subclass) down_read(sem)
#define down_write_nested(sem, subclass) down_write(sem)

#endif
