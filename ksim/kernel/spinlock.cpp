/*
 * Spin locks and read-write spin locks on host locks stored inside the
 * kernel objects. Holding one raises the preempt count; the debug checks
 * catch recursion and a release by a task that does not hold the lock.
 */
#include <pthread.h>
#include <sched.h>
#include <string.h>

#include <linux/kernel.h>
#include <linux/sched.h>
#include <linux/spinlock.h>

#include <ksim/sched.h>

#include "core.h"

namespace ksim
{

void lock_storage_check(void)
{
	static_assert(sizeof(int) <= sizeof(struct ksim_host_mutex), "spin word storage");
	static_assert(sizeof(pthread_rwlock_t) <= sizeof(struct ksim_host_rwlock),
		      "host rwlock storage");
	static_assert(alignof(pthread_rwlock_t) <= alignof(struct ksim_host_rwlock),
		      "host rwlock alignment");
	/* Zeroed storage must be an unlocked lock: statically initialised objects rely on it. */
	static const pthread_rwlock_t r = PTHREAD_RWLOCK_INITIALIZER;
	static const unsigned char zeros[sizeof(pthread_rwlock_t)] = {};
	if (memcmp(&r, zeros, sizeof(r))) {
		fatal_begin();
		printk(KERN_EMERG "ksim: this C library's lock initialisers are not all-zero\n");
		die();
	}
}

namespace
{

[[noreturn, maybe_unused]] void lock_bug(const char *what, const void *lock)
{
	struct task_struct *ts = get_current();
	fatal_begin();
	printk(KERN_EMERG "BUG: %s on CPU#%d, %s/%d, lock %p\n", what, smp_processor_id(), ts->comm,
	       ts->pid, lock);
	log_stack(KERN_EMERG, 2);
	die();
}

struct task_struct *load_owner(struct task_struct *const *p)
{
	return __atomic_load_n(p, __ATOMIC_RELAXED);
}

void store_owner(struct task_struct **p, struct task_struct *v)
{
	__atomic_store_n(p, v, __ATOMIC_RELAXED);
}

/*
 * Whether the calling task is the holder recorded at p. current is taken
 * before the holder is read: a thread's first call into ksim creates its
 * task, and a holder that releases the lock and exits between the two reads
 * may have its freed task come back as ours and pass for recursion.
 */
[[maybe_unused]] bool held_by_current(struct task_struct *const *p)
{
	struct task_struct *me = get_current();
	return load_owner(p) == me;
}

} // namespace

void spin_word_wait(struct ksim_host_mutex *m)
{
	for (unsigned i = 1; !spin_word_trylock(m); i++) {
		if (i < 256)
			watch_relax();
		else
			sched_yield();
	}
}

} // namespace ksim

using namespace ksim;

extern "C" {

void ksim_spin_lock_init(spinlock_t *lock)
{
	memset(lock, 0, sizeof(*lock));
}

void ksim_spin_lock(spinlock_t *lock)
{
	ksim_preempt_count_add(1);
#ifdef KSIM_DEBUG
	if (held_by_current(&lock->dep_map.owner))
		lock_bug("spinlock recursion", lock);
#endif
	spin_word_lock(&lock->hm);
	store_owner(&lock->dep_map.owner, get_current());
}

int ksim_spin_trylock(spinlock_t *lock)
{
	ksim_preempt_count_add(1);
	if (!spin_word_trylock(&lock->hm)) {
		ksim_preempt_count_sub(1);
		return 0;
	}
	store_owner(&lock->dep_map.owner, get_current());
	return 1;
}

void ksim_spin_unlock(spinlock_t *lock)
{
#ifdef KSIM_DEBUG
	struct task_struct *owner = load_owner(&lock->dep_map.owner);
	if (!owner)
		lock_bug("spin_unlock of an unlocked spinlock", lock);
	if (owner != get_current())
		lock_bug("spin_unlock by a task that does not hold the lock", lock);
#endif
	store_owner(&lock->dep_map.owner, nullptr);
	spin_word_unlock(&lock->hm);
	ksim_preempt_count_sub(1);
	ksim_preempt_point();
}

int ksim_spin_is_locked(spinlock_t *lock)
{
	return load_owner(&lock->dep_map.owner) != nullptr;
}

unsigned long ksim_spin_lock_irqsave(spinlock_t *lock)
{
	unsigned long flags = ksim_local_irq_save();
	ksim_spin_lock(lock);
	return flags;
}

void ksim_spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags)
{
	ksim_spin_unlock(lock);
	ksim_local_irq_restore(flags);
	ksim_preempt_point();
}

void ksim_rwlock_init(rwlock_t *lock)
{
	memset(lock, 0, sizeof(*lock));
}

void ksim_read_lock(rwlock_t *lock)
{
	ksim_preempt_count_add(1);
#ifdef KSIM_DEBUG
	if (held_by_current(&lock->dep_map.owner))
		lock_bug("read_lock while holding the write side", lock);
#endif
	pthread_rwlock_rdlock(host_rwlock(&lock->hr));
#ifdef KSIM_DEBUG
	ksim_lock_acquired(&lock->dep_map, 1);
#endif
}

int ksim_read_trylock(rwlock_t *lock)
{
	ksim_preempt_count_add(1);
	if (pthread_rwlock_tryrdlock(host_rwlock(&lock->hr))) {
		ksim_preempt_count_sub(1);
		return 0;
	}
#ifdef KSIM_DEBUG
	ksim_lock_acquired(&lock->dep_map, 1);
#endif
	return 1;
}

void ksim_read_unlock(rwlock_t *lock)
{
#ifdef KSIM_DEBUG
	ksim_lock_released(&lock->dep_map, 1);
#endif
	pthread_rwlock_unlock(host_rwlock(&lock->hr));
	ksim_preempt_count_sub(1);
}

void ksim_write_lock(rwlock_t *lock)
{
	ksim_preempt_count_add(1);
#ifdef KSIM_DEBUG
	if (held_by_current(&lock->dep_map.owner))
		lock_bug("write_lock recursion", lock);
#endif
	pthread_rwlock_wrlock(host_rwlock(&lock->hr));
	store_owner(&lock->dep_map.owner, get_current());
}

int ksim_write_trylock(rwlock_t *lock)
{
	ksim_preempt_count_add(1);
	if (pthread_rwlock_trywrlock(host_rwlock(&lock->hr))) {
		ksim_preempt_count_sub(1);
		return 0;
	}
	store_owner(&lock->dep_map.owner, get_current());
	return 1;
}

void ksim_write_unlock(rwlock_t *lock)
{
#ifdef KSIM_DEBUG
	if (load_owner(&lock->dep_map.owner) != get_current())
		lock_bug("write_unlock by a task that does not hold the lock", lock);
#endif
	store_owner(&lock->dep_map.owner, nullptr);
	pthread_rwlock_unlock(host_rwlock(&lock->hr));
	ksim_preempt_count_sub(1);
}

} // extern "C"
