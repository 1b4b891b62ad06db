/*
 * The lock assertions: who holds each lock. The exclusive holder is kept
 * in the lock itself; the locks a task holds shared are kept per task (a
 * task is a host thread here), so that "held by the caller" can be asked of
 * a read side too.
 */
#include <linux/kernel.h>
#include <linux/lockdep.h>
#include <linux/sched.h>

#include "core.h"

namespace
{

/* More shared holds at once than any kernel path takes; past it nothing is refused. */
constexpr int max_shared_holds = 32;

struct shared_holds {
	const struct lockdep_map *map[max_shared_holds];
	int n;
	int lost; /* holds that did not fit: the list cannot answer "not held" */
};

thread_local shared_holds holds;

} // namespace

using namespace ksim;

extern "C" {

void ksim_lock_acquired(struct lockdep_map *map, int shared)
{
	if (!shared) {
		__atomic_store_n(&map->owner, get_current(), __ATOMIC_RELAXED);
		return;
	}
	__atomic_add_fetch(&map->shared, 1, __ATOMIC_RELAXED);
	if (holds.n < max_shared_holds)
		holds.map[holds.n++] = map;
	else
		holds.lost++;
}

void ksim_lock_released(struct lockdep_map *map, int shared)
{
	int i;

	if (!shared) {
		__atomic_store_n(&map->owner, nullptr, __ATOMIC_RELAXED);
		return;
	}
	__atomic_sub_fetch(&map->shared, 1, __ATOMIC_RELAXED);
	/* the latest hold first: locks are mostly released in reverse order */
	for (i = holds.n - 1; i >= 0; i--) {
		if (holds.map[i] == map) {
			holds.map[i] = holds.map[--holds.n];
			return;
		}
	}
	/* released for another task, or a hold that did not fit */
	if (holds.lost)
		holds.lost--;
}

int ksim_lock_is_held(const struct lockdep_map *map, int how)
{
	int i;

	if (how != KSIM_HELD_SHARED &&
	    __atomic_load_n(&map->owner, __ATOMIC_RELAXED) == get_current())
		return 1;
	if (how == KSIM_HELD_EXCLUSIVE)
		return 0;
	for (i = 0; i < holds.n; i++)
		if (holds.map[i] == map)
			return 1;
	return holds.lost && __atomic_load_n(&map->shared, __ATOMIC_RELAXED) > 0;
}

void ksim_lock_assert_failed(const char *file, int line, const char *func, const char *what,
			     const void *lock)
{
	struct task_struct *ts = get_current();

	fatal_begin();
	printk(KERN_EMERG "BUG: %s failed at %s:%d %s(): lock %p not held by %s/%d\n", what, file,
	       line, func, lock, ts->comm, ts->pid);
	log_stack(KERN_EMERG, 2);
	die();
}

} // extern "C"
