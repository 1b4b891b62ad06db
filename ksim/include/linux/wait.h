/*
 * Lets a task sleep until a condition holds and lets other code wake it. A sleeper's entry,
 * usually a local variable, is linked into a queue head, and the wake macros all go through
 * __wake_up(), which reaches the sleeper by way of the entry's func. The wait_event macros run the
 * full protocol: queue the entry and set the task state, test the condition, sleep, repeat, then
 * finish_wait(). The waker must make the condition true before it calls a wake macro, because a
 * woken task only tests again and goes back to sleep if it is still false.
 */
#ifndef _LINUX_WAIT_H
#define _LINUX_WAIT_H

#include <linux/kernel.h>
#include <linux/list.h>
#include <linux/sched.h>
#include <linux/spinlock.h>

/*
 * Wait queues, as in the kernel: a sleeper puts an entry naming its task on
 * the queue, sets its state, tests its condition and sleeps; a waker walks
 * the queue under its lock and wakes the tasks. Timed waits sleep on the
 * simulated clock.
 */
typedef struct __wait_queue wait_queue_t;
/* Called for an entry by the waker. mode carries the task states named by the wake macro, and key
   is the last argument of __wake_up(), NULL from the macros here. */
typedef int (*wait_queue_func_t)(wait_queue_t *wait, unsigned mode, int flags, void *key);

/* The initialisers here leave this flag clear, so an entry starts out non-exclusive and is not
   limited by nr_exclusive. */
#define WQ_FLAG_EXCLUSIVE 0x01

/* The queue links to this storage and owns no copy. An entry on the stack must therefore be off
   the queue before its function returns, or a later waker would walk into a dead frame. */
struct __wait_queue {
	unsigned int flags;
	/* The task to wake, or NULL after init_waitqueue_func_entry(), so default_wake_function() does
	   not fit such an entry. */
	void *priv;
	wait_queue_func_t func;
	/* DEFINE_WAIT links this to itself, which reads as "not queued"; __WAITQUEUE_INITIALIZER
	   leaves it NULL, so that entry has to be added before it can be removed. */
	struct list_head task_list;
};

/* The list is a ring through the head: an empty queue points at itself. A head that is merely
   zeroed is not empty, since list_empty() compares next with the head's own address. */
struct __wait_queue_head {
	spinlock_t lock;
	struct list_head task_list;
};
typedef struct __wait_queue_head wait_queue_head_t;

#ifdef __cplusplus
extern "C" {
#endif

void __init_waitqueue_head(wait_queue_head_t *q);
void add_wait_queue(wait_queue_head_t *q, wait_queue_t *wait);
void add_wait_queue_exclusive(wait_queue_head_t *q, wait_queue_t *wait);
void remove_wait_queue(wait_queue_head_t *q, wait_queue_t *wait);
/* The loops below call this on every pass with the same entry, which may still be queued (a
   timeout) or already taken off (autoremove_wake_function()). */
void prepare_to_wait(wait_queue_head_t *q, wait_queue_t *wait, int state);
void prepare_to_wait_exclusive(wait_queue_head_t *q, wait_queue_t *wait, int state);
/* Needed on every way out of a wait loop: it sets the task running again and takes the entry off
   if no waker did. */
void finish_wait(wait_queue_head_t *q, wait_queue_t *wait);
/* Wakes like default_wake_function() and, if that succeeded, unlinks the entry, so a later wake-up
   goes to another waiter. */
int autoremove_wake_function(wait_queue_t *wait, unsigned mode, int sync, void *key);
int default_wake_function(wait_queue_t *wait, unsigned mode, int sync, void *key);
/* Wakes every non-exclusive waiter and up to nr_exclusive exclusive ones (0: all). */
void __wake_up(wait_queue_head_t *q, unsigned int mode, int nr_exclusive, void *key);

#ifdef __cplusplus
}
#endif

/* Takes the address of the variable being defined, so name must be that variable itself. The empty
   braces zero the lock, which is its unlocked state. */
#define __WAIT_QUEUE_HEAD_INITIALIZER(name)                                                        \
	{                                                                                          \
		{},                                                                                \
		{                                                                                  \
			&(name).task_list, &(name).task_list                                       \
		}                                                                                  \
	}
#define DECLARE_WAIT_QUEUE_HEAD(name) wait_queue_head_t name = __WAIT_QUEUE_HEAD_INITIALIZER(name)
#define DECLARE_WAIT_QUEUE_HEAD_ONSTACK(name) DECLARE_WAIT_QUEUE_HEAD(name)
#define init_waitqueue_head(q) __init_waitqueue_head(q)

/* Pairs with default_wake_function(), which leaves the entry queued: the owner calls
   add_wait_queue() and later remove_wait_queue() itself. */
#define __WAITQUEUE_INITIALIZER(name, tsk)                                                         \
	{                                                                                          \
		0, (void *)(tsk), default_wake_function,                                           \
		{                                                                                  \
			NULL, NULL                                                                 \
		}                                                                                  \
	}
#define DECLARE_WAITQUEUE(name, tsk) wait_queue_t name = __WAITQUEUE_INITIALIZER(name, tsk)

/* Binds the entry to the task that executes the declaration, so the sleeper must declare it, not
   another task on its behalf. */
#define DEFINE_WAIT_FUNC(name, function)                                                           \
	wait_queue_t name = {0, (void *)get_current(), function, LIST_HEAD_INIT((name).task_list)}
#define DEFINE_WAIT(name) DEFINE_WAIT_FUNC(name, autoremove_wake_function)

/* Leaves task_list untouched: on a fresh entry the links are not valid until it is added to a
   queue. */
static inline void init_waitqueue_entry(wait_queue_t *q, struct task_struct *p)
{
	q->flags = 0;
	q->priv = p;
	q->func = default_wake_function;
}

/* For callbacks that do something other than wake a task. With priv NULL, func has to find its
   object from the entry's address, for instance with container_of(). */
static inline void init_waitqueue_func_entry(wait_queue_t *q, wait_queue_func_t func)
{
	q->flags = 0;
	q->priv = NULL;
	q->func = func;
}

/* Racy by nature, as in the kernel: the caller orders it against the waiters. */
static inline int waitqueue_active(wait_queue_head_t *q)
{
	return !list_empty(&q->task_list);
}

/* The number limits exclusive waiters only. With 2 non-exclusive and 3 exclusive sleepers,
   wake_up() wakes 2 + 1 = 3, wake_up_nr(x, 2) wakes 4 and wake_up_all() wakes 5. */
#define wake_up(x) __wake_up(x, TASK_NORMAL, 1, NULL)
#define wake_up_nr(x, nr) __wake_up(x, TASK_NORMAL, nr, NULL)
#define wake_up_all(x) __wake_up(x, TASK_NORMAL, 0, NULL)
/* The interruptible variants match TASK_INTERRUPTIBLE sleepers only; a task in wait_event() sleeps
   uninterruptibly and needs wake_up() or wake_up_all(). */
#define wake_up_interruptible(x) __wake_up(x, TASK_INTERRUPTIBLE, 1, NULL)
#define wake_up_interruptible_nr(x, nr) __wake_up(x, TASK_INTERRUPTIBLE, nr, NULL)
#define wake_up_interruptible_all(x) __wake_up(x, TASK_INTERRUPTIBLE, 0, NULL)

/*
 * The wait_event family. Each form calls might_sleep() first, so a wait in
 * atomic context is caught even when the condition happens to hold. The
 * timed forms return 0 when the time ran out with the condition still false,
 * otherwise the jiffies left (at least 1). There are no signals, so the
 * interruptible forms never return -ERESTARTSYS.
 */
#define __ksim_wait_event(wq, condition, state)                                                    \
	do {                                                                                       \
		DEFINE_WAIT(__wait);                                                               \
		for (;;) {                                                                         \
			prepare_to_wait(&(wq), &__wait, state);                                    \
			if (condition)                                                             \
				break;                                                             \
			schedule();                                                                \
		}                                                                                  \
		finish_wait(&(wq), &__wait);                                                       \
	} while (0)

/* ret must be a long variable, as it is read and written on each pass. The condition is tested
   before ret, so one that comes true just as time runs out still counts. With ret 5, a wake-up
   after 2 jiffies and a false condition leave 3 to sleep; if those run out, ret is 0, and the next
   pass yields 1 if the condition holds, else 0. */
#define __ksim_wait_event_timeout(wq, condition, state, ret)                                       \
	do {                                                                                       \
		DEFINE_WAIT(__wait);                                                               \
		for (;;) {                                                                         \
			prepare_to_wait(&(wq), &__wait, state);                                    \
			if (condition) {                                                           \
				if (!(ret))                                                        \
					(ret) = 1;                                                 \
				break;                                                             \
			}                                                                          \
			if (!(ret))                                                                \
				break;                                                             \
			(ret) = schedule_timeout(ret);                                             \
		}                                                                                  \
		finish_wait(&(wq), &__wait);                                                       \
	} while (0)

/* The condition is evaluated at least once and again after each wake-up, so it must bear
   repetition. If it holds at once, the break leaves the macro without touching the queue. */
#define wait_event(wq, condition)                                                                  \
	do {                                                                                       \
		might_sleep();                                                                     \
		if (condition)                                                                     \
			break;                                                                     \
		__ksim_wait_event(wq, condition, TASK_UNINTERRUPTIBLE);                            \
	} while (0)

/* timeout is evaluated once, into __ret. A timeout of 0 never sleeps: the result is 1 if the
   condition holds and 0 if not. */
#define wait_event_timeout(wq, condition, timeout)                                                 \
	({                                                                                         \
		long __ret = (timeout);                                                            \
		might_sleep();                                                                     \
		if (condition) {                                                                   \
			if (!__ret)                                                                \
				__ret = 1;                                                         \
		} else                                                                             \
			__ksim_wait_event_timeout(wq, condition, TASK_UNINTERRUPTIBLE, __ret);     \
		__ret;                                                                             \
	})

/* The value is 0 on every path. The choice between this and wait_event() decides which wake macros
   reach the sleeper. */
#define wait_event_interruptible(wq, condition)                                                    \
	({                                                                                         \
		int __ret = 0;                                                                     \
		might_sleep();                                                                     \
		if (!(condition))                                                                  \
			__ksim_wait_event(wq, condition, TASK_INTERRUPTIBLE);                      \
		__ret;                                                                             \
	})

/* Counts time as wait_event_timeout() does, but wake_up_interruptible() reaches this sleeper too. */
#define wait_event_interruptible_timeout(wq, condition, timeout)                                   \
	({                                                                                         \
		long __ret = (timeout);                                                            \
		might_sleep();                                                                     \
		if (condition) {                                                                   \
			if (!__ret)                                                                \
				__ret = 1;                                                         \
		} else                                                                             \
			__ksim_wait_event_timeout(wq, condition, TASK_INTERRUPTIBLE, __ret);       \
		__ret;                                                                             \
	})

/* Sleeps in TASK_INTERRUPTIBLE, so wake_up_interruptible() also ends this sleep; the condition is
   then tested again as usual. */
#define wait_event_killable(wq, condition) wait_event_interruptible(wq, condition)

#endif
