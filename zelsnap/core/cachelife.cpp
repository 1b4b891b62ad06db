/*
 * zelsnap: start and stop of the I/O module, and invalidation of what the
 * cache holds for a device.
 */
#include <linux/bio.h>
#include <linux/delay.h>
#include <linux/kdev_t.h>
#include <linux/kernel.h>
#include <linux/list.h>
#include <linux/sched.h>
#include <linux/spinlock.h>

#include "core/asyncio.h"
#include "core/cache_internal.h"
#include "core/debug.h"

struct bio_set *qx_bio_set;
DEFINE_SPINLOCK(qxs_bio_lock);

int qxs_io_init(void)
{
	qx_bio_set = bioset_create(QXS_BIO_POOL_SIZE, 0);
	if (!qx_bio_set) {
		qxs_err("cannot allocate bios\n");
		return 0;
	}
	spin_lock_init(&qxs_bio_lock);
	qxs_write_once(dynamic_cache_limit, qxs_read_once(qxs_vars.cache_size_limit));
	qxs_iocontext_init();
	return 1;
}

void invalidate_caches(struct qxs_io_handle *handle)
{
	struct block_device *bdev = handle->pos.bdev;
	struct qxs_cache *cache;
	int outstanding = 0, freeable = 0;

	spin_lock(&qxs_all_caches_lock);
	list_for_each_entry(cache, &qxs_all_caches, ac_list)
	{
		if (cache->pos.bdev != bdev)
			continue;
		if (qxs_cache_refs(cache)) {
			outstanding++;
			continue;
		}
		/* dirty data is dropped; the error, persistent and memory-only marks go with it */
		if (!(qxs_cache_flags(cache) & CACHE_INVALID))
			freeable++;
		qxs_cache_reset_flags(cache);
	}
	/* entries parked as dirty or failed may be reusable now */
	__qxs_cache_rebuild_reuse();
	spin_unlock(&qxs_all_caches_lock);

	if (freeable)
		qxs_debug("%d caches freeable\n", freeable);
	if (outstanding)
		qxs_warn("%d outstandings\n", outstanding);
}

/*
 * Whether an I/O on the entry still waits for its device, rather than
 * only finishing its completion; called with qxs_all_caches_lock held.
 */
static int __qxs_cache_io_pending(struct qxs_cache *cache)
{
	unsigned long flags;
	int pending;

	lockdep_assert_held(&qxs_all_caches_lock);
	spin_lock_irqsave(&cache->contexts_lock, flags);
	pending = !list_empty(&cache->contexts);
	spin_unlock_irqrestore(&cache->contexts_lock, flags);
	return pending;
}

/*
 * One pass of the stop over every entry: QXS_FREE_DONE when nothing is left
 * to wait for, QXS_FREE_WAIT while an I/O waits for its device,
 * QXS_FREE_TAIL while completions are only finishing. An entry whose I/O
 * has not completed is never freed under its completion. A dirty
 * persistent entry without I/O in flight can no longer be written by
 * anyone, so it is dropped with a warning rather than waited for without
 * end. An entry that still has a holder is left alone: freeing it would
 * pull its page from under the holder.
 */
int free_all_caches(void)
{
	struct qxs_cache *cache, *next;
	int result = QXS_FREE_DONE;

	spin_lock(&qxs_all_caches_lock);
	list_for_each_entry_safe(cache, next, &qxs_all_caches, ac_list)
	{
		if (qxs_cache_io_busy(cache)) {
			if (!__qxs_cache_io_pending(cache)) {
				if (result == QXS_FREE_DONE)
					result = QXS_FREE_TAIL;
				continue;
			}
			/* for a dirty persistent entry this logs the skip line and frees nothing */
			if (qxs_cache_dirty_persistent(cache))
				__free_cache(cache);
			result = QXS_FREE_WAIT;
			continue;
		}
		if (qxs_cache_refs(cache))
			continue;
		if (qxs_cache_dirty_persistent(cache)) {
			qxs_warn(
			    "dropping cache (sector = %llx on dev(%d:%d)): dirty and persistent, "
			    "but no write is pending\n",
			    (unsigned long long)cache->pos.sector, MAJOR(cache->devt),
			    MINOR(cache->devt));
			__qxs_cache_free(cache);
			continue;
		}
		__free_cache(cache);
	}
	spin_unlock(&qxs_all_caches_lock);
	return result;
}

/* Passes of the stop until no completion is merely finishing. */
static int qxs_free_pass(void)
{
	int r;

	while ((r = free_all_caches()) == QXS_FREE_TAIL)
		yield();
	return r;
}

/* Entries that a holder never gave back stay allocated; say so once. */
static void qxs_report_held_caches(void)
{
	struct qxs_cache *cache;

	spin_lock(&qxs_all_caches_lock);
	list_for_each_entry(cache, &qxs_all_caches, ac_list)
	{
		qxs_err("cache (sector = %llx on dev(%d:%d)) is still referenced (%d). not freed\n",
			(unsigned long long)cache->pos.sector, MAJOR(cache->devt),
			MINOR(cache->devt), atomic_read(&cache->ref_count));
	}
	spin_unlock(&qxs_all_caches_lock);
}

static void qxs_free_bio_set(void)
{
	if (qx_bio_set) {
		bioset_free(qx_bio_set);
		qx_bio_set = NULL;
	}
}

#if ZELSNAP_RELEASE_CODE >= KERNEL_VERSION(1, 0, 2)

void qxs_io_term(void)
{
	static DEFINE_QXS_RATELIMIT(notice);
	int waited = 0;

	while (qxs_free_pass() != QXS_FREE_DONE) {
		if (qxs_ratelimit_step(&notice, QXS_WINDOW_NOTICE) == 1)
			qxs_warn("waiting for pending, context-disconnected, I/O completed\n");
		waited = 1;
		msleep(1000);
	}
	if (waited)
		qxs_info("All dirty pages are now flushed\n");
	qxs_report_held_caches();
	qxs_free_bio_set();
}

#else

static int qxs_contexts_registered(void)
{
	int busy;

	spin_lock(&qxs_all_iocontexts_lock);
	busy = !list_empty(&qxs_all_iocontexts);
	spin_unlock(&qxs_all_iocontexts_lock);
	return busy;
}

void qxs_io_term(void)
{
	static DEFINE_QXS_RATELIMIT(notice);
	unsigned long deadline = jiffies + QXS_WINDOW_NOTICE * HZ;
	int left;

	while (qxs_contexts_registered() && time_before(jiffies, deadline)) {
		if (qxs_ratelimit_step(&notice, QXS_WINDOW_NOTICE) == 1)
			qxs_warn("waiting for pending I/O completed\n");
		msleep(1000);
	}
	if (qxs_contexts_registered()) {
		qxs_err("I/O timeout.  kernel memory may leak...\n");
		print_all_pending_ios();
	}

	/*
	 * A context that was never ended only costs memory, but an I/O still
	 * on its way to the device completes into this module's code: the
	 * stop does not leave before every such I/O has completed, whether
	 * its context is registered or not.
	 */
	while (qxs_free_pass() == QXS_FREE_WAIT) {
		if (qxs_ratelimit_step(&notice, QXS_WINDOW_NOTICE) == 1)
			qxs_warn("waiting for pending I/O completed\n");
		msleep(1000);
	}
	spin_lock(&qxs_all_caches_lock);
	left = !list_empty(&qxs_all_caches);
	spin_unlock(&qxs_all_caches_lock);
	if (left)
		qxs_warn("failed to free some cache entries. kernel memory may leak...\n");
	qxs_report_held_caches();
	qxs_free_bio_set();
}

#endif
