/*
 * zelsnap: I/O contexts, which group asynchronous cache I/Os, and the
 * deferred completion work items that continue a context or a bio on a
 * worker queue.
 *
 * A context may live in its waiter's frame. The completion that brings its
 * count to 0 wakes the waiters, and a waiter that sees the count at 0 may
 * return before that wake-up has finished. So every completion drops its
 * count and wakes inside a gate, a spin lock chosen by the context's
 * address, and a waiter passes through the same gate before it returns:
 * once it has, no completion touches the context any more. The gates live
 * outside the context, so nothing is read from it after its count fell.
 */
#include <linux/bio.h>
#include <linux/kernel.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/wait.h>
#include <linux/workqueue.h>

#include "core/asyncio.h"
#include "core/cache_internal.h"
#include "core/debug.h"

#define QXS_CONTEXT_GATE_BITS 6
static spinlock_t qxs_context_gates[1 << QXS_CONTEXT_GATE_BITS];

#if ZELSNAP_RELEASE_CODE < KERNEL_VERSION(1, 0, 2)
LIST_HEAD(qxs_all_iocontexts);
DEFINE_SPINLOCK(qxs_all_iocontexts_lock);

static void qxs_register_context(struct qxs_io_context *context)
{
	spin_lock(&qxs_all_iocontexts_lock);
	context->aic_waiting = 0;
	list_add(&context->aic_list, &qxs_all_iocontexts);
	spin_unlock(&qxs_all_iocontexts_lock);
}

/*
 * The waiter's drop of its own count, made under the registry lock so that
 * the dump never sees the count without knowing whether it includes the
 * submitter's 1.
 */
static int qxs_drop_for_wait(struct qxs_io_context *context)
{
	int last;

	spin_lock(&qxs_all_iocontexts_lock);
	last = atomic_dec_and_test(&context->num_pending_io_plus1);
	context->aic_waiting = 1;
	spin_unlock(&qxs_all_iocontexts_lock);
	return last;
}

static void qxs_unregister_context(struct qxs_io_context *context)
{
	spin_lock(&qxs_all_iocontexts_lock);
	list_del_init(&context->aic_list);
	spin_unlock(&qxs_all_iocontexts_lock);
}
#else
static inline void qxs_register_context(struct qxs_io_context *context)
{
}

static inline void qxs_unregister_context(struct qxs_io_context *context)
{
}

static inline int qxs_drop_for_wait(struct qxs_io_context *context)
{
	return atomic_dec_and_test(&context->num_pending_io_plus1);
}
#endif

void qxs_iocontext_init(void)
{
	unsigned int i;

	for (i = 0; i < ARRAY_SIZE(qxs_context_gates); i++)
		spin_lock_init(&qxs_context_gates[i]);
}

static inline spinlock_t *qxs_context_gate(struct qxs_io_context *context)
{
	unsigned long v = (unsigned long)context;

	v ^= v >> 11;
	v ^= v >> 5;
	return &qxs_context_gates[v & ((1 << QXS_CONTEXT_GATE_BITS) - 1)];
}

void start_io_context(struct qxs_io_context *context)
{
	if (!context)
		return;
	context->pid = current->pid;
	atomic_set(&context->num_pending_io_plus1, 1);
	init_waitqueue_head(&context->completed);
	qxs_register_context(context);
}

void __qxs_context_io_done(struct qxs_cache *cache, struct qxs_io_context *context, int err)
{
	struct qxs_work_on_endio_struct *woe = context->work_on_endio;
	spinlock_t *gate = qxs_context_gate(context);
	int last;

	lockdep_assert_held(&cache->contexts_lock);
	spin_lock(gate);
	/* the gate also orders the error stores of concurrent completions */
	if (woe && err)
		woe->err = err;
	last = atomic_dec_and_test(&context->num_pending_io_plus1);
	if (last)
		wake_up_all(&context->completed);
	spin_unlock(gate);
	/* the item is queued once, by whoever brought the count to 0 */
	if (last && woe)
		queue_qxswork(woe->wq, &woe->w);
}

void end_io_context(struct qxs_io_context *context)
{
	struct qxs_work_on_endio_struct *woe;
	int last;

	if (!context)
		return;
	/* read before the drop: a completion may end the context and free it then */
	woe = context->work_on_endio;
	/* off the list first: once the count has fallen the context may be gone */
	qxs_unregister_context(context);
	last = atomic_dec_and_test(&context->num_pending_io_plus1);
	if (last && woe)
		queue_qxswork(woe->wq, &woe->w);
}

void end_io_context_wait(struct qxs_io_context *context)
{
	struct qxs_work_on_endio_struct *woe;
	spinlock_t *gate;
	unsigned long flags;
	long timeout;
	int last;

	if (!context)
		return;
	woe = context->work_on_endio;
	last = qxs_drop_for_wait(context);
	if (!last) {
		timeout = QXS_IO_TIMEOUT_SECS * HZ;
		for (;;) {
			wait_event_timeout(context->completed,
					   !atomic_read(&context->num_pending_io_plus1), timeout);
			if (!atomic_read(&context->num_pending_io_plus1))
				break;
			qxs_err("I/O timeout occurs on context %p\n", context);
#if ZELSNAP_RELEASE_CODE < KERNEL_VERSION(1, 0, 2)
			print_all_pending_ios();
#else
			dump_stack();
#endif
			/* doubled without end, but kept within what a timed wait accepts */
			timeout = timeout <= (LONG_MAX - 1) / 2 ? timeout * 2 : LONG_MAX - 1;
		}
		/* the last completion has left the gate: the context is ours again */
		gate = qxs_context_gate(context);
		spin_lock_irqsave(gate, flags);
		spin_unlock_irqrestore(gate, flags);
	}
	qxs_unregister_context(context);
	if (last && woe)
		queue_qxswork(woe->wq, &woe->w);
}

int __setup_work_on_endio(struct hookup_device *hk, struct qxs_io_context *context, struct bio *bio,
			  work_func_t woe, struct qxs_workqueue_struct *wq)
{
	struct qxs_work_on_endio_struct *item;

	if (!woe) {
		if (context)
			context->work_on_endio = NULL;
		return 0;
	}
	/* an item with neither would never be queued nor freed */
	BUG_ON(!context && !bio);

	item = (struct qxs_work_on_endio_struct *)ei_kmalloc(sizeof(*item), GFP_NOIO);
	if (!item) {
		qxs_err("__setup_work_on_endio: kmalloc failed\n");
		return -ENOMEM;
	}
	QXS_INIT_WORK(&item->w, woe);
	item->hk = hk;
	item->context = context;
	item->bio = bio;
	if (bio) {
		item->bi_orig_private = bio->bi_private;
		item->bi_orig_end_io = bio->bi_end_io;
		item->bi_orig_sector = bio->bi_sector;
		item->bi_orig_size = bio->bi_size;
	} else {
		item->bi_orig_private = NULL;
		item->bi_orig_end_io = NULL;
		item->bi_orig_sector = 0;
		item->bi_orig_size = 0;
	}
	item->err = 0;
	item->wq = wq;

	if (context) {
		context->work_on_endio = item;
	} else {
		bio->bi_private = item;
		bio->bi_end_io = woe_endio;
	}
	return 0;
}

void woe_endio(struct bio *bio, int err)
{
	struct qxs_work_on_endio_struct *item = (struct qxs_work_on_endio_struct *)bio->bi_private;

	item->err = err;
	/* sector and size are restored by the work function where it goes on using the bio */
	bio->bi_private = item->bi_orig_private;
	bio->bi_end_io = item->bi_orig_end_io;
	queue_qxswork(item->wq, &item->w);
}
