/*
 * Wait queues and completions. A queue's lock is the host mutex inside its
 * spinlock_t, taken directly (a queue operation is not a spin-locked section
 * of the caller). Lock order: queue lock, then a task's sleep lock.
 */
#include <limits.h>
#include <pthread.h>
#include <string.h>

#include <linux/completion.h>
#include <linux/kernel.h>
#include <linux/sched.h>
#include <linux/wait.h>

#include "core.h"

using namespace ksim;

namespace
{

// Holds the queue lock for the enclosing scope, so early returns such as the one in
// try_wait_for_completion() release it too.
struct qlock {
	struct ksim_host_mutex *m;
	explicit qlock(wait_queue_head_t *q) : m(&q->lock.hm)
	{
		spin_word_lock(m);
	}
	~qlock()
	{
		spin_word_unlock(m);
	}
};

// Called with the queue lock held. An entry uses up nr_exclusive only if its function reports a
// wake-up and it is exclusive: with nr_exclusive 1 the walk ends at the first such waiter, while 0
// steps to -1 and so does not stop it, which is how complete_all() reaches the whole queue.
void wake_up_common(wait_queue_head_t *q, unsigned int mode, int nr_exclusive, void *key)
{
	wait_queue_t *curr, *next;
	list_for_each_entry_safe(curr, next, &q->task_list, task_list)
	{
		// The flags are copied first because func may unlink the entry; nothing of it is read
		// after the call.
		unsigned int flags = curr->flags;
		if (curr->func(curr, mode, 0, key) && (flags & WQ_FLAG_EXCLUSIVE) &&
		    !--nr_exclusive)
			break;
	}
}

// Returns 0 if the time ran out with done still zero, else the time left, but at least 1 so that
// success differs from a timeout: done with 40 left gives 40, done with 0 left gives 1.
long wait_for_common(struct completion *x, long timeout, int state)
{
	struct ksim_host_mutex *m = &x->wait.lock.hm;
	spin_word_lock(m);
	if (!x->done) {
		wait_queue_t wait;
		init_waitqueue_entry(&wait, get_current());
		wait.flags |= WQ_FLAG_EXCLUSIVE;
		list_add_tail(&wait.task_list, &x->wait.task_list);
		do {
			// The state is set before the lock is dropped, so a complete() that comes between the
			// unlock and the sleep finds the task already marked as sleeping and its wake-up is
			// not lost.
			ksim_set_current_state(state);
			spin_word_unlock(m);
			timeout = task_sleep(current_task(), timeout);
			spin_word_lock(m);
		} while (!x->done && timeout);
		list_del(&wait.task_list);
		if (!x->done) {
			spin_word_unlock(m);
			return 0;
		}
	}
	// Each waiter uses up one complete(). UINT_MAX is the mark of complete_all() and is left
	// alone, so later waiters pass as well.
	if (x->done != UINT_MAX)
		x->done--;
	spin_word_unlock(m);
	return timeout ? timeout : 1;
}

} // namespace

extern "C" {

void __init_waitqueue_head(wait_queue_head_t *q)
{
	memset(&q->lock, 0, sizeof(q->lock));
	INIT_LIST_HEAD(&q->task_list);
}

// Non-exclusive waiters go to the head and exclusive ones to the tail, so a wake-up limited by
// nr_exclusive reaches the former before it stops.
void add_wait_queue(wait_queue_head_t *q, wait_queue_t *wait)
{
	qlock g(q);
	wait->flags &= ~WQ_FLAG_EXCLUSIVE;
	list_add(&wait->task_list, &q->task_list);
}

void add_wait_queue_exclusive(wait_queue_head_t *q, wait_queue_t *wait)
{
	qlock g(q);
	wait->flags |= WQ_FLAG_EXCLUSIVE;
	list_add_tail(&wait->task_list, &q->task_list);
}

void remove_wait_queue(wait_queue_head_t *q, wait_queue_t *wait)
{
	qlock g(q);
	list_del(&wait->task_list);
}

// Call this before testing the condition: the entry is queued and the state set under one lock, so
// a wake-up after the test still finds the task. Repeated calls in a wait loop queue the entry
// again only if a waker has unlinked it.
void prepare_to_wait(wait_queue_head_t *q, wait_queue_t *wait, int state)
{
	qlock g(q);
	wait->flags &= ~WQ_FLAG_EXCLUSIVE;
	if (list_empty(&wait->task_list))
		list_add(&wait->task_list, &q->task_list);
	ksim_set_current_state(state);
}

void prepare_to_wait_exclusive(wait_queue_head_t *q, wait_queue_t *wait, int state)
{
	qlock g(q);
	wait->flags |= WQ_FLAG_EXCLUSIVE;
	if (list_empty(&wait->task_list))
		list_add_tail(&wait->task_list, &q->task_list);
	ksim_set_current_state(state);
}

void finish_wait(wait_queue_head_t *q, wait_queue_t *wait)
{
	ksim_set_current_state(TASK_RUNNING);
	/*
	 * Always under the lock: a waker may be unlinking the entry right now,
	 * and the entry usually lives in the caller's frame.
	 */
	qlock g(q);
	if (!list_empty(&wait->task_list))
		list_del_init(&wait->task_list);
}

int default_wake_function(wait_queue_t *wait, unsigned mode, int sync, void *key)
{
	(void)sync;
	(void)key;
	return wake_up_state((struct task_struct *)wait->priv, mode);
}

// Runs under the queue lock taken by the waker. The entry leaves the queue only if the task was
// really woken, and is reinitialised so that list_empty() in finish_wait() and prepare_to_wait()
// works on it.
int autoremove_wake_function(wait_queue_t *wait, unsigned mode, int sync, void *key)
{
	int ret = default_wake_function(wait, mode, sync, key);
	if (ret)
		list_del_init(&wait->task_list);
	return ret;
}

void __wake_up(wait_queue_head_t *q, unsigned int mode, int nr_exclusive, void *key)
{
	qlock g(q);
	wake_up_common(q, mode, nr_exclusive, key);
}

void init_completion(struct completion *x)
{
	x->done = 0;
	__init_waitqueue_head(&x->wait);
}

void complete(struct completion *x)
{
	qlock g(&x->wait);
	// The count stops at UINT_MAX instead of wrapping to 0, which would turn a completed state
	// back into a pending one.
	if (x->done != UINT_MAX)
		x->done++;
	wake_up_common(&x->wait, TASK_NORMAL, 1, NULL);
}

void complete_all(struct completion *x)
{
	qlock g(&x->wait);
	x->done = UINT_MAX;
	wake_up_common(&x->wait, TASK_NORMAL, 0, NULL);
}

void wait_for_completion(struct completion *x)
{
	check_might_sleep(__builtin_return_address(0));
	wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE);
}

unsigned long wait_for_completion_timeout(struct completion *x, unsigned long timeout)
{
	check_might_sleep(__builtin_return_address(0));
	// Clamped before the cast, since a larger value would become a negative long: ULONG_MAX would
	// turn into -1.
	if (timeout > (unsigned long)MAX_SCHEDULE_TIMEOUT)
		timeout = MAX_SCHEDULE_TIMEOUT;
	return (unsigned long)wait_for_common(x, (long)timeout, TASK_UNINTERRUPTIBLE);
}

int wait_for_completion_interruptible(struct completion *x)
{
	check_might_sleep(__builtin_return_address(0));
	wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_INTERRUPTIBLE);
	return 0;
}

long wait_for_completion_interruptible_timeout(struct completion *x, unsigned long timeout)
{
	check_might_sleep(__builtin_return_address(0));
	if (timeout > (unsigned long)MAX_SCHEDULE_TIMEOUT)
		timeout = MAX_SCHEDULE_TIMEOUT;
	return wait_for_common(x, (long)timeout, TASK_INTERRUPTIBLE);
}

int wait_for_completion_killable(struct completion *x)
{
	check_might_sleep(__builtin_return_address(0));
	wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_KILLABLE);
	return 0;
}

bool try_wait_for_completion(struct completion *x)
{
	qlock g(&x->wait);
	if (!x->done)
		return false;
	if (x->done != UINT_MAX)
		x->done--;
	return true;
}

bool completion_done(struct completion *x)
{
	qlock g(&x->wait);
	return x->done != 0;
}

} // extern "C"
