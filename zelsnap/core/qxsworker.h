/*
 * zelsnap: the private worker queues. Three FIFO queues, one kernel thread
 * each, all bound to the processor that loaded the module; qxsw_imm runs an
 * item at once in the caller.
 */
#ifndef QXSWORKER_H
#define QXSWORKER_H

#include <linux/completion.h>
#include <linux/list.h>
#include <linux/sched.h>
#include <linux/semaphore.h>
#include <linux/spinlock.h>
#include <linux/version.h>
#include <linux/workqueue.h>

#include "core/qxsnap.h"

extern "C" {

/*
 * Work functions take their item's address. Kernels before 2.6.20 pass a
 * data pointer instead: there the item's data is the item itself, so the
 * same functions serve every series. Set items up with QXS_INIT_WORK and
 * call them through qxs_work_func().
 */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 20)
#define QXS_INIT_WORK(w, f) INIT_WORK((w), (f))
#define qxs_work_func(w) ((w)->func)
#else
typedef void (*work_func_t)(struct work_struct *work);
#define QXS_INIT_WORK(w, f) INIT_WORK((w), (void (*)(void *))(f), (w))
#define qxs_work_func(w) ((work_func_t)(w)->func)
#endif

/*
 * One queue. lock guards list and is always taken with interrupts saved,
 * since bio completions queue items; nothing else is taken under it. sem
 * holds one count per queued item and one for the stop request.
 */
struct qxs_workqueue_struct {
	struct list_head list; /* items in queuing order, through work_struct.entry */
	const char *name;      /* also the thread's name */
	struct semaphore sem;
	struct task_struct *th;
	spinlock_t lock;
	int running; /* the thread runs an item it took off the list (lock) */
	volatile int stop;
};

/* fixed for the life of the module; qxsw_imm is always null */
extern struct qxs_workqueue_struct *const qxsw_top; /* first stage of a request */
extern struct qxs_workqueue_struct *const qxsw_bot; /* after a group of chunk reads */
extern struct qxs_workqueue_struct *const qxsw_trc; /* tracker bit sets */
extern struct qxs_workqueue_struct *const qxsw_imm; /* run in the caller, may be a completion */

/* the flush marker, in the flushing task's frame */
struct flush_work_struct {
	struct work_struct work;
	struct completion completed;
};

/*
 * Timing of the main work functions: a row matches an item by its
 * function; elapsed accumulates nanoseconds, *ti_var shows it in 10 ms
 * units and *ct_var counts runs. A row with a null func ends the table.
 * The worker threads update a row under their timing lock (save_cow runs
 * on two of them and shares its row); the parameter files read *ti_var and
 * *ct_var without it, each a whole word.
 */
struct work_var {
	work_func_t func;
	unsigned long *ti_var;
	u64 elapsed;
	unsigned long *ct_var;
};

/*
 * Sets the table that the threads consult before each item; the module
 * start sets it before the threads start, and it lives as long as the
 * module.
 */
void qxs_set_work_timing(struct work_var *table);

/* 0, or -ENOMEM when a thread cannot be created (then none is left) */
int qxs_workqueue_init(void);
/* stops the threads that were started; queued items are not run; always 0 */
int qxs_workqueue_exit(void);

/*
 * Appends w (its func set) to wq and wakes the thread, or runs it before
 * returning for qxsw_imm. Any context, bio completion included; allocates
 * nothing. Any other queue value is a BUG(). Returns 0.
 */
int queue_qxswork(struct qxs_workqueue_struct *wq, struct work_struct *w);

/*
 * Returns when everything queued on wq before the call has run. Process
 * context only, never from wq's own thread; no time limit.
 */
void flush_qxsworkqueue(struct qxs_workqueue_struct *wq);

int qxs_worker_thread(void *data);
void flush_sub(struct work_struct *w);

} /* extern "C" */

#endif /* QXSWORKER_H */
