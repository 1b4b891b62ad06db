#ifndef _LINUX_LOCKDEP_H
#define _LINUX_LOCKDEP_H

#include <linux/compiler.h>

struct task_struct;

/*
 * Who holds a lock, for the lock assertions: the task that holds it
 * exclusively (a spin lock, a mutex, the write side of a read-write lock or
 * semaphore). Every lock type embeds one as dep_map. In debug builds each
 * task also keeps the locks it holds shared, so that an assertion asks
 * "does the calling task hold it", as the kernel's lock validator does;
 * other builds check nothing.
 *
 * A read-write semaphore may be released by another task than the one that
 * took it (an I/O holds a cache entry's lock from its submission to its
 * completion): the release then ends the taker's hold. Such a lock has no
 * holder that an assertion could name: assert it with rwsem_is_locked()
 * instead.
 */
struct lockdep_map {
	struct task_struct *owner;
};

#define KSIM_HELD_ANY 0
#define KSIM_HELD_EXCLUSIVE 1
#define KSIM_HELD_SHARED 2

#ifdef __cplusplus
extern "C" {
#endif

void ksim_lock_acquired(struct lockdep_map *map, int shared);
void ksim_lock_released(struct lockdep_map *map, int shared);
int ksim_lock_is_held(const struct lockdep_map *map, int how);
void ksim_lock_assert_failed(const char *file, int line, const char *func, const char *what,
			     const void *lock) __attribute__((noreturn, cold));

#ifdef __cplusplus
}
#endif

#define __ksim_lockdep_assert(l, how, what)                                                        \
	do {                                                                                       \
		if (unlikely(!ksim_lock_is_held(&(l)->dep_map, how)))                              \
			ksim_lock_assert_failed(__FILE__, __LINE__, __func__, what, (l));          \
	} while (0)

#ifdef KSIM_DEBUG
#define lockdep_is_held(l) ksim_lock_is_held(&(l)->dep_map, KSIM_HELD_ANY)
#define lockdep_assert_held(l)                                                                     \
	__ksim_lockdep_assert(l, KSIM_HELD_ANY, "lockdep_assert_held(" #l ")")
#define lockdep_assert_held_write(l)                                                               \
	__ksim_lockdep_assert(l, KSIM_HELD_EXCLUSIVE, "lockdep_assert_held_write(" #l ")")
#define lockdep_assert_held_read(l)                                                                \
	__ksim_lockdep_assert(l, KSIM_HELD_SHARED, "lockdep_assert_held_read(" #l ")")
#else
#define lockdep_is_held(l) 1
#define lockdep_assert_held(l) ((void)(l))
#define lockdep_assert_held_write(l) ((void)(l))
#define lockdep_assert_held_read(l) ((void)(l))
#endif

#endif
