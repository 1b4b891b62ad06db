/*
 * Counting semaphores, read-write semaphores and mutexes. Each keeps a list
 * of waiters (records in the waiters' frames); a release hands the lock to
 * the first waiter(s) directly and wakes them, so any task or completion may
 * release and waiters are served in order. Lock order: the object's lock,
 * then a task's sleep lock.
 */
#include <pthread.h>
#include <string.h>

#include <ksim/sched.h>
#include <linux/kernel.h>
#include <linux/mutex.h>
#include <linux/rwsem.h>
#include <linux/sched.h>
#include <linux/semaphore.h>

#include "core.h"

using namespace ksim;

namespace
{

// Blocks tasks on three kinds of lock with one shared queueing scheme. A taker that cannot have
// the lock at once puts this record on the object's list in wait_granted(); a release picks
// records from the front and passes them to grant(). The releaser leaves count, activity or locked
// as the new holder needs it, so a woken task owns the lock without competing for it again. All of
// these fields, and granted, change only under the object's own lock.
struct waiter {
	struct list_head list;
	struct task_struct *task;
	int writer;
	int granted;
};

// Holds the object's lock for a scope. wait_granted() drops it in the middle to sleep and must
// take it again before returning, since the destructor unlocks unconditionally.
struct guard {
	struct ksim_host_mutex *m;
	explicit guard(struct ksim_host_mutex *hm) : m(hm)
	{
		spin_word_lock(m);
	}
	~guard()
	{
		spin_word_unlock(m);
	}
	void unlock()
	{
		spin_word_unlock(m);
	}
	void lock()
	{
		spin_word_lock(m);
	}
};

/*
 * Queues the current task on list and sleeps (object lock held on entry and
 * exit) until it is granted or timeout jiffies pass. Returns 1 if granted.
 */
int wait_granted(guard &g, struct list_head *list, int writer, long timeout)
{
	waiter w;
	w.task = get_current();
	w.writer = writer;
	w.granted = 0;
	list_add_tail(&w.list, list);
	for (;;) {
		// Set before the object's lock is dropped, so that a grant arriving between the unlock and
		// the sleep is not lost.
		ksim_set_current_state(TASK_UNINTERRUPTIBLE);
		g.unlock();
		timeout = task_sleep(current_task(), timeout);
		g.lock();
		// Tested before the timeout: a grant that came just as time ran out still counts, and
		// grant() has already taken the record off the list.
		if (w.granted)
			return 1;
		if (!timeout) {
			// The record lives in this frame, so it must leave the list before the function
			// returns.
			list_del(&w.list);
			return 0;
		}
	}
}

// Needs the object's lock: the waiter must retake it to see granted, so its frame, and w with it,
// cannot vanish during the call.
void grant(waiter *w)
{
	list_del(&w->list);
	struct task_struct *t = w->task;
	w->granted = 1;
	wake_up_process(t);
}

[[noreturn]] void sem_bug(const char *what, const void *obj)
{
	struct task_struct *ts = get_current();
	fatal_begin();
	printk(KERN_EMERG "BUG: %s (%p) by %s/%d\n", what, obj, ts->comm, ts->pid);
	log_stack(KERN_EMERG, 2);
	die();
}

/* rwsem: hands the semaphore to the front of the queue (writer, or a run of readers). */
void rwsem_do_wake(struct rw_semaphore *sem, int wakewrite)
{
	// The caller has checked that the queue is not empty.
	waiter *w = list_first_entry(&sem->wait_list, waiter, list);
	if (w->writer) {
		// downgrade_write() passes 0, because the caller still holds the semaphore as a reader and
		// a writer must go on waiting.
		if (wakewrite) {
			sem->activity = -1;
			grant(w);
		}
		return;
	}
	// With readers A and B, writer C and reader D queued and activity 0, A and B are granted,
	// activity becomes 2, and D stays behind C.
	while (!list_empty(&sem->wait_list)) {
		w = list_first_entry(&sem->wait_list, waiter, list);
		if (w->writer)
			break;
		sem->activity++;
		grant(w);
	}
}

} // namespace

extern "C" {

/* ---- semaphores ---- */

void sema_init(struct semaphore *sem, int val)
{
	memset(&sem->lock, 0, sizeof(sem->lock));
	sem->count = (unsigned int)val;
	INIT_LIST_HEAD(&sem->wait_list);
}

static int down_common(struct semaphore *sem, long timeout)
{
	guard g(&sem->lock);
	if (sem->count > 0) {
		sem->count--;
		return 0;
	}
	// count is not lowered on this path: up() gave its unit straight to this waiter without adding
	// it.
	return wait_granted(g, &sem->wait_list, 0, timeout) ? 0 : -ETIME;
}

void down(struct semaphore *sem)
{
	check_might_sleep(__builtin_return_address(0));
	down_common(sem, MAX_SCHEDULE_TIMEOUT);
}

// Waits just as down() does; the sleep is uninterruptible and -EINTR is never returned.
int down_interruptible(struct semaphore *sem)
{
	check_might_sleep(__builtin_return_address(0));
	return down_common(sem, MAX_SCHEDULE_TIMEOUT);
}

int down_killable(struct semaphore *sem)
{
	check_might_sleep(__builtin_return_address(0));
	return down_common(sem, MAX_SCHEDULE_TIMEOUT);
}

// Returns 0 when the semaphore was taken and 1 when not, the reverse of the rwsem and mutex
// trylocks.
int down_trylock(struct semaphore *sem)
{
	guard g(&sem->lock);
	if (sem->count > 0) {
		sem->count--;
		return 0;
	}
	return 1;
}

int down_timeout(struct semaphore *sem, long jiffies_timeout)
{
	check_might_sleep(__builtin_return_address(0));
	// A negative timeout counts as none left.
	return down_common(sem, jiffies_timeout < 0 ? 0 : jiffies_timeout);
}

void up(struct semaphore *sem)
{
	guard g(&sem->lock);
	// count grows only with nobody queued, so a newcomer cannot take a unit ahead of the waiters.
	if (list_empty(&sem->wait_list))
		sem->count++;
	else
		grant(list_first_entry(&sem->wait_list, waiter, list));
}

/* ---- read-write semaphores ---- */

void ksim_init_rwsem(struct rw_semaphore *sem)
{
	memset(&sem->lock, 0, sizeof(sem->lock));
	// 0 means free, a positive value is the number of readers, and -1 is a writer.
	sem->activity = 0;
	INIT_LIST_HEAD(&sem->wait_list);
	memset(&sem->dep_map, 0, sizeof(sem->dep_map));
}

/* the lock assertions' view of an rwsem: its writer and its readers (debug builds) */
static inline void rwsem_acquired(struct rw_semaphore *sem, int shared)
{
#ifdef KSIM_DEBUG
	ksim_lock_acquired(&sem->dep_map, shared);
#else
	(void)sem;
	(void)shared;
#endif
}

static inline void rwsem_released(struct rw_semaphore *sem, int shared)
{
#ifdef KSIM_DEBUG
	ksim_lock_released(&sem->dep_map, shared);
#else
	(void)sem;
	(void)shared;
#endif
}

void down_read(struct rw_semaphore *sem)
{
	check_might_sleep(__builtin_return_address(0));
	guard g(&sem->lock);
	// A new reader also queues if anyone is waiting; otherwise a steady flow of readers could keep
	// a queued writer out for good.
	if (sem->activity >= 0 && list_empty(&sem->wait_list))
		sem->activity++;
	else
		wait_granted(g, &sem->wait_list, 0, MAX_SCHEDULE_TIMEOUT);
	// Recorded by the task that got the lock, after its wait, because the lock assertions enter
	// the hold for the current task.
	rwsem_acquired(sem, 1);
}

int down_read_trylock(struct rw_semaphore *sem)
{
	guard g(&sem->lock);
	if (sem->activity >= 0 && list_empty(&sem->wait_list)) {
		sem->activity++;
		rwsem_acquired(sem, 1);
		return 1;
	}
	return 0;
}

void down_write(struct rw_semaphore *sem)
{
	check_might_sleep(__builtin_return_address(0));
	guard g(&sem->lock);
	if (sem->activity == 0 && list_empty(&sem->wait_list))
		sem->activity = -1;
	else
		wait_granted(g, &sem->wait_list, 1, MAX_SCHEDULE_TIMEOUT);
	rwsem_acquired(sem, 0);
}

int down_write_trylock(struct rw_semaphore *sem)
{
	guard g(&sem->lock);
	if (sem->activity == 0 && list_empty(&sem->wait_list)) {
		sem->activity = -1;
		rwsem_acquired(sem, 0);
		return 1;
	}
	return 0;
}

void up_read(struct rw_semaphore *sem)
{
	guard g(&sem->lock);
	if (sem->activity <= 0)
		sem_bug("up_read of an rw_semaphore not held for reading", sem);
	rwsem_released(sem, 1);
	// Only the last reader out hands over: going from 2 to 1 wakes nobody.
	if (--sem->activity == 0 && !list_empty(&sem->wait_list))
		rwsem_do_wake(sem, 1);
}

void up_write(struct rw_semaphore *sem)
{
	guard g(&sem->lock);
	if (sem->activity != -1)
		sem_bug("up_write of an rw_semaphore not held for writing", sem);
	rwsem_released(sem, 0);
	// Must be 0 before the hand-over, since rwsem_do_wake() counts the granted readers up from it.
	sem->activity = 0;
	if (!list_empty(&sem->wait_list))
		rwsem_do_wake(sem, 1);
}

void downgrade_write(struct rw_semaphore *sem)
{
	guard g(&sem->lock);
	if (sem->activity != -1)
		sem_bug("downgrade_write of an rw_semaphore not held for writing", sem);
	rwsem_released(sem, 0);
	rwsem_acquired(sem, 1);
	// The caller becomes the first reader; two readers at the front of the queue then make it 3.
	sem->activity = 1;
	if (!list_empty(&sem->wait_list))
		rwsem_do_wake(sem, 0);
}

int rwsem_is_locked(struct rw_semaphore *sem)
{
	guard g(&sem->lock);
	return sem->activity != 0;
}

int ksim_rwsem_waiters(struct rw_semaphore *sem)
{
	struct list_head *p;
	int n = 0;

	guard g(&sem->lock);
	list_for_each(p, &sem->wait_list) n++;
	return n;
}

/* ---- mutexes ---- */

#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 16)

void ksim_mutex_init(struct mutex *lock)
{
	memset(&lock->lock, 0, sizeof(lock->lock));
	lock->locked = 0;
	memset(&lock->dep_map, 0, sizeof(lock->dep_map));
	INIT_LIST_HEAD(&lock->wait_list);
}

void mutex_lock(struct mutex *lock)
{
	check_might_sleep(__builtin_return_address(0));
	/* a thread's first call into ksim makes its task: not under the object's lock */
	struct task_struct *me = get_current();
	guard g(&lock->lock);
#ifdef KSIM_DEBUG
	// Without this check the task would queue behind itself and never wake.
	if (lock->locked && lock->dep_map.owner == me)
		sem_bug("mutex_lock of a mutex this task already holds", lock);
#endif
	// After a wait, locked is still 1 from the previous holder, so only the other branch sets it.
	if (lock->locked)
		wait_granted(g, &lock->wait_list, 1, MAX_SCHEDULE_TIMEOUT);
	else
		lock->locked = 1;
	record_holder(&lock->dep_map, me);
}

int mutex_lock_interruptible(struct mutex *lock)
{
	// Always succeeds in the end, as no signal breaks the wait.
	mutex_lock(lock);
	return 0;
}

int mutex_lock_killable(struct mutex *lock)
{
	mutex_lock(lock);
	return 0;
}

int mutex_trylock(struct mutex *lock)
{
	struct task_struct *me = get_current();
	guard g(&lock->lock);
	if (lock->locked)
		return 0;
	lock->locked = 1;
	record_holder(&lock->dep_map, me);
	return 1;
}

void mutex_unlock(struct mutex *lock)
{
	guard g(&lock->lock);
#ifdef KSIM_DEBUG
	if (!lock->locked)
		sem_bug("mutex_unlock of an unlocked mutex", lock);
	if (lock->dep_map.owner != get_current())
		sem_bug("mutex_unlock by a task that does not hold the mutex", lock);
#endif
	record_holder(&lock->dep_map, nullptr);
	// With a waiter, locked stays 1 throughout the hand-over, so mutex_trylock() cannot slip in
	// before the woken task runs.
	if (list_empty(&lock->wait_list))
		lock->locked = 0;
	else
		grant(list_first_entry(&lock->wait_list, waiter, list));
}

int mutex_is_locked(struct mutex *lock)
{
	guard g(&lock->lock);
	// Only a snapshot: the state may change as soon as the guard is released.
	return lock->locked;
}

#endif

} // extern "C"
