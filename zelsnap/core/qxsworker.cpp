/*
 * zelsnap: the private worker queues and their threads.
 *
 * The three threads are bound to the processor that loaded the module, so
 * at most one runs at a time and they interleave only where a work function
 * sleeps. Within one queue items run strictly one after another in queuing
 * order; a flush therefore only has to wait for a marker queued behind
 * everything else, and not even that when nothing is queued or running.
 */
#include <linux/err.h>
#include <linux/errno.h>
#include <linux/kernel.h>
#include <linux/kthread.h>
#include <linux/math64.h>
#include <linux/sched.h>
#include <linux/time.h>
#include <linux/version.h>

#include "core/debug.h"
#include "core/qxsworker.h"

static struct qxs_workqueue_struct qxs_wq[3] = {
    {.name = "qxsw_top"},
    {.name = "qxsw_bot"},
    {.name = "qxsw_trc"},
};

struct qxs_workqueue_struct *const qxsw_top = &qxs_wq[0];
struct qxs_workqueue_struct *const qxsw_bot = &qxs_wq[1];
struct qxs_workqueue_struct *const qxsw_trc = &qxs_wq[2];
struct qxs_workqueue_struct *const qxsw_imm = NULL;

/* the module's table of timed work functions; none is timed before it is set */
static struct work_var *work_vars;

void qxs_set_work_timing(struct work_var *table)
{
	work_vars = table;
}

/*
 * save_cow runs on two threads and shares its row; the threads are bound
 * to one processor but can still be preempted inside an update, so the
 * rows are updated under a lock of their own.
 */
static DEFINE_SPINLOCK(work_var_lock);

static BOOL qxs_is_worker_queue(struct qxs_workqueue_struct *wq)
{
	return wq == qxsw_top || wq == qxsw_bot || wq == qxsw_trc;
}

int queue_qxswork(struct qxs_workqueue_struct *wq, struct work_struct *w)
{
	unsigned long flags;

	if (wq == qxsw_imm) {
		qxs_work_func(w)(w);
		return 0;
	}
	if (!qxs_is_worker_queue(wq))
		BUG();

	smp_mb();
	spin_lock_irqsave(&wq->lock, flags);
	list_add_tail(&w->entry, &wq->list);
	spin_unlock_irqrestore(&wq->lock, flags);
	smp_mb();
	up(&wq->sem);
	return 0;
}

void flush_sub(struct work_struct *w)
{
	struct flush_work_struct *fw = container_of(w, struct flush_work_struct, work);

	complete(&fw->completed);
}

/* nothing is queued and nothing runs: every item queued so far has returned */
static BOOL qxs_queue_idle(struct qxs_workqueue_struct *wq)
{
	unsigned long flags;
	BOOL idle;

	spin_lock_irqsave(&wq->lock, flags);
	idle = list_empty(&wq->list) && !wq->running;
	spin_unlock_irqrestore(&wq->lock, flags);
	return idle;
}

void flush_qxsworkqueue(struct qxs_workqueue_struct *wq)
{
	struct flush_work_struct fw;

	/* an idle queue has nothing to wait for: spare the two hand-offs of a marker */
	if (wq != qxsw_imm && qxs_queue_idle(wq))
		return;
	QXS_INIT_WORK(&fw.work, flush_sub);
	init_completion(&fw.completed);
	queue_qxswork(wq, &fw.work);
	wait_for_completion(&fw.completed);
}

static BOOL qxs_queue_has_work(struct qxs_workqueue_struct *wq)
{
	unsigned long flags;
	BOOL busy;

	spin_lock_irqsave(&wq->lock, flags);
	busy = !list_empty(&wq->list);
	spin_unlock_irqrestore(&wq->lock, flags);
	return busy;
}

static s64 qxs_timeval_ns(const struct timeval *tv)
{
	return (s64)tv->tv_sec * 1000000000LL + (s64)tv->tv_usec * 1000LL;
}

/* runs one item; w may be freed by its function, so only fn is used afterwards */
static void qxs_run_work(struct work_struct *w)
{
	work_func_t fn = qxs_work_func(w);
	struct work_var *row;
	struct timeval t0, t1;
	unsigned long flags;

	for (row = work_vars; row && row->func; row++)
		if (row->func == fn)
			break;
	if (!row || !row->func) {
		fn(w);
		return;
	}

	do_gettimeofday(&t0);
	fn(w);
	do_gettimeofday(&t1);

	spin_lock_irqsave(&work_var_lock, flags);
	row->elapsed += (u64)(qxs_timeval_ns(&t1) - qxs_timeval_ns(&t0));
	qxs_write_once(*row->ti_var, (unsigned long)div64_u64(row->elapsed, 10000000ULL));
	qxs_write_once(*row->ct_var, *row->ct_var + 1);
	spin_unlock_irqrestore(&work_var_lock, flags);
}

int qxs_worker_thread(void *data)
{
	struct qxs_workqueue_struct *q = (struct qxs_workqueue_struct *)data;
	struct work_struct *w;
	unsigned long flags;
	int r;

	for (;;) {
		/* interrupted or not, the list tells whether there is work */
		r = down_interruptible(&q->sem);
		(void)r;
		if (qxs_read_once(q->stop))
			break;

		/* give way to the bottom queue once per item: no strict priority */
		if (q != qxsw_bot && qxs_queue_has_work(qxsw_bot))
			yield();

		spin_lock_irqsave(&q->lock, flags);
		if (list_empty(&q->list)) {
			spin_unlock_irqrestore(&q->lock, flags);
			continue;
		}
		w = list_first_entry(&q->list, struct work_struct, entry);
		list_del_init(&w->entry);
		q->running = 1;
		spin_unlock_irqrestore(&q->lock, flags);

		qxs_run_work(w);

		/* a flush that finds the queue idle from here on sees all the item did */
		spin_lock_irqsave(&q->lock, flags);
		q->running = 0;
		spin_unlock_irqrestore(&q->lock, flags);
	}

	/* items still queued are neither run nor freed */
	while (!kthread_should_stop())
		schedule_timeout_interruptible(HZ / 10);
	return 0;
}

/* stops the threads of the first n queues, in array order */
static void qxs_workqueue_stop(int n)
{
	struct qxs_workqueue_struct *q;
	int i;

	for (i = 0; i < n; i++) {
		q = &qxs_wq[i];
		if (!q->th)
			continue;
		qxs_write_once(q->stop, 1);
		up(&q->sem);
		kthread_stop(q->th);
		q->th = NULL;
	}
}

int qxs_workqueue_init(void)
{
	struct qxs_workqueue_struct *q;
	struct task_struct *th;
	int cpu, i;

	/* read once: all three threads share this processor */
	cpu = smp_processor_id();

	for (i = 0; i < (int)ARRAY_SIZE(qxs_wq); i++)
		qxs_wq[i].th = NULL;

	for (i = 0; i < (int)ARRAY_SIZE(qxs_wq); i++) {
		q = &qxs_wq[i];
		INIT_LIST_HEAD(&q->list);
		sema_init(&q->sem, 0);
		spin_lock_init(&q->lock);
		q->running = 0;
		q->stop = 0;

#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 39)
		th = kthread_create_on_node(qxs_worker_thread, q, -1, "%s", q->name);
#else
		th = kthread_create(qxs_worker_thread, q, "%s", q->name);
#endif
		if (IS_ERR(th)) {
			qxs_err("kthread_create() failed (%ld)\n", PTR_ERR(th));
			qxs_workqueue_stop(i);
			return -ENOMEM;
		}
		q->th = th;
		kthread_bind(th, cpu);
		wake_up_process(th);
	}
	return 0;
}

int qxs_workqueue_exit(void)
{
	qxs_workqueue_stop(ARRAY_SIZE(qxs_wq));
	return 0;
}
