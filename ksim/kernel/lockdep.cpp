/*
 * The lock assertions: who holds each lock. The exclusive holder is kept
 * in the lock itself; the locks a task holds shared are kept in its task
 * record, so that "held by the caller" can be asked of a read side too.
 *
 * A read hold may end in another task than the one that took it: the
 * release then empties the taker's slot, found among all tasks (and the
 * holds of tasks that have gone). That walk is the rare path: a task
 * releases its own holds from its own slots.
 */
#include <linux/kernel.h>
#include <linux/lockdep.h>
#include <linux/sched.h>

#include <vector>

#include "core.h"

namespace
{

/*
 * Holds that did not fit in their task's slots: while there are any, a
 * shared-mode "not held" cannot be told apart, so the assertions pass.
 */
std::atomic<int> lost_holds{0};

/* Shared holds of tasks that have gone, still to be released (task list locked). */
std::vector<const struct lockdep_map *> &orphan_holds(void)
{
	static auto *v = new std::vector<const struct lockdep_map *>;
	return *v;
}

/* Empties one slot of t that holds map: whether there was one. */
bool clear_slot(ksim::task *t, const struct lockdep_map *map)
{
	for (int i = t->shared_top - 1; i >= 0; i--) {
		const struct lockdep_map *m = map;
		if (t->shared_held[i].load(std::memory_order_relaxed) == map &&
		    t->shared_held[i].compare_exchange_strong(m, nullptr))
			return true;
	}
	return false;
}

bool clear_foreign(ksim::task *t, void *arg)
{
	const struct lockdep_map *map = static_cast<const struct lockdep_map *>(arg);
	/* the walk reads shared_top of a task that may be changing it: bound it */
	int top = __atomic_load_n(&t->shared_top, __ATOMIC_RELAXED);
	for (int i = 0; i < top && i < ksim::MAX_SHARED_HOLDS; i++) {
		const struct lockdep_map *m = map;
		if (t->shared_held[i].compare_exchange_strong(m, nullptr))
			return true;
	}
	return false;
}

bool clear_orphan(ksim::task *, void *arg)
{
	std::vector<const struct lockdep_map *> &v = orphan_holds();
	for (size_t i = 0; i < v.size(); i++) {
		if (v[i] == arg) {
			v[i] = v.back();
			v.pop_back();
			return true;
		}
	}
	return false;
}

/* Under the task list lock: the orphans are guarded by it. */
bool clear_foreign_or_orphan(ksim::task *t, void *arg)
{
	return t ? clear_foreign(t, arg) : clear_orphan(t, arg);
}

} // namespace

namespace ksim
{

void lockdep_task_gone(task *t)
{
	for (int i = 0; i < t->shared_top; i++) {
		const struct lockdep_map *m = t->shared_held[i].exchange(nullptr);
		if (m)
			orphan_holds().push_back(m);
	}
	t->shared_top = 0;
}

} // namespace ksim

using namespace ksim;

extern "C" {

void ksim_lock_acquired(struct lockdep_map *map, int shared)
{
	if (!shared) {
		record_holder(map, get_current());
		return;
	}
	task *t = current_task();
	int i;
	for (i = 0; i < t->shared_top; i++)
		if (!t->shared_held[i].load(std::memory_order_relaxed))
			break;
	if (i == MAX_SHARED_HOLDS) {
		lost_holds.fetch_add(1, std::memory_order_relaxed);
		return;
	}
	t->shared_held[i].store(map, std::memory_order_relaxed);
	if (i == t->shared_top)
		__atomic_store_n(&t->shared_top, i + 1, __ATOMIC_RELAXED);
}

void ksim_lock_released(struct lockdep_map *map, int shared)
{
	if (!shared) {
		record_holder(map, nullptr);
		return;
	}
	task *t = current_task();
	/* the latest hold first: locks are mostly released in reverse order */
	if (clear_slot(t, map)) {
		int top = t->shared_top;
		while (top > 0 && !t->shared_held[top - 1].load(std::memory_order_relaxed))
			top--;
		__atomic_store_n(&t->shared_top, top, __ATOMIC_RELAXED);
		return;
	}
	/* a hold that another task took, or one that did not fit */
	if (find_task(clear_foreign_or_orphan, map))
		return;
	int lost = lost_holds.load(std::memory_order_relaxed);
	while (lost > 0 && !lost_holds.compare_exchange_weak(lost, lost - 1))
		;
}

int ksim_lock_is_held(const struct lockdep_map *map, int how)
{
	if (how != KSIM_HELD_SHARED &&
	    __atomic_load_n(&map->owner, __ATOMIC_RELAXED) == get_current())
		return 1;
	if (how == KSIM_HELD_EXCLUSIVE)
		return 0;
	task *t = current_task();
	for (int i = 0; i < t->shared_top; i++)
		if (t->shared_held[i].load(std::memory_order_relaxed) == map)
			return 1;
	return lost_holds.load(std::memory_order_relaxed) > 0;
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
