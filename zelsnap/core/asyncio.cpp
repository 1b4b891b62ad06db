/*
 * zelsnap: asynchronous reads and writes of cache entries, one bio each, and
 * their completion, which records the outcome in the entry, keeps the I/O
 * statistics and error windows, and ends the I/O in its context.
 *
 * An I/O holds, from submission to completion: a reference of its own on
 * the entry, the entry's lock for writing (taken by the submitter, released
 * by the completion), one context_list link on the entry's contexts and
 * one count in its context. Every I/O that is counted in a context ends
 * exactly once through qxs_io_finish, also when no bio could be had.
 */
#include <linux/bio.h>
#include <linux/bitops.h>
#include <linux/blkdev.h>
#include <linux/kdev_t.h>
#include <linux/kernel.h>
#include <linux/rwsem.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/string.h>

#include "core/asyncio.h"
#include "core/cache_internal.h"
#include "core/debug.h"

/* The error windows, changed under qxs_vars_lock. */
static DEFINE_QXS_RATELIMIT(read_error_window);
static DEFINE_QXS_RATELIMIT(write_error_window);
static DEFINE_QXS_RATELIMIT(nospace_window);

static inline const char *qxs_dir_name(int write)
{
	return write ? "Write" : "Read";
}

/*
 * The failure side of a completion: counters, windows and the error lines.
 * The no-space window is stepped under qxs_vars_lock as well, which keeps
 * two simultaneous no-space errors from both logging.
 */
static void qxs_io_failed(int write, struct block_device *bdev, u64 sector, int err)
{
	char name[BDEVNAME_SIZE];
	unsigned long flags;
	int nospace, first = 0;

	bdevname(bdev, name);
	nospace = err == -ENOSPC || (err == -EPERM && !strncmp(name, "loop", 4));

	spin_lock_irqsave(&qxs_vars_lock, flags);
	if (write) {
		qxs_vars.ct_write_error++;
		qxs_vars.recent_write_error =
		    qxs_ratelimit_step(&write_error_window, QXS_WINDOW_HOUR);
	} else {
		qxs_vars.ct_read_error++;
		qxs_vars.recent_read_error =
		    qxs_ratelimit_step(&read_error_window, QXS_WINDOW_HOUR);
	}
	if (nospace)
		first = qxs_ratelimit_step(&nospace_window, QXS_WINDOW_HOUR) == 1;
	spin_unlock_irqrestore(&qxs_vars_lock, flags);

	if (nospace && !first)
		return;
	if (nospace)
		qxs_err("zelsnap: %s: No space left\n", name);
	qxs_err("zelsnap: %s error (%d) on %s sector=%llx\n", qxs_dir_name(write), -err, name,
		(unsigned long long)sector);
}

/*
 * The end of one I/O on cache with result (0 or negative). The entry is
 * released (its lock, the I/O's reference and the bio) before the context
 * hears of it, so that a waiter that wakes finds the entry as free as its
 * own reference leaves it. The I/O counts as in flight until the very end,
 * which keeps the entry, and the bio pool, from being freed under this
 * function. Completion context; takes only spin locks with interrupts saved.
 */
static void qxs_io_finish(struct qxs_cache *cache, int result, struct bio *bio)
{
	struct qxs_io_context *context;
	struct context_list *link;
	unsigned long flags;

	atomic_set(&cache->error, result);

	spin_lock_irqsave(&cache->contexts_lock, flags);
	BUG_ON(list_empty(&cache->contexts));
	link = list_first_entry(&cache->contexts, struct context_list, list);
	list_del(&link->list);
	spin_unlock_irqrestore(&cache->contexts_lock, flags);
	context = link->context;
	kfree(link);

	up_write(&cache->lock);
	cache_put(cache);
	if (bio)
		bio_put(bio);

	/* a work item on qxsw_imm runs in here, under contexts_lock */
	spin_lock_irqsave(&cache->contexts_lock, flags);
	__qxs_context_io_done(cache, context, result);
	spin_unlock_irqrestore(&cache->contexts_lock, flags);
	qxs_cache_io_end(cache);
}

struct bio *__qxs_prepare_bio(int rw, struct qxs_cache *cache)
{
	struct bio *bio;
	unsigned long flags;

	spin_lock_irqsave(&qxs_bio_lock, flags);
	bio = bio_alloc_bioset(GFP_ATOMIC, 1, qx_bio_set);
	spin_unlock_irqrestore(&qxs_bio_lock, flags);
	if (!bio)
		return NULL;

	bio->bi_destructor = qxs_bio_destructor;
	bio->bi_sector = cache->pos.sector;
	bio->bi_rw = rw;
	bio->bi_io_vec[0].bv_page = cache->page;
	bio->bi_io_vec[0].bv_offset = 0;
	bio->bi_io_vec[0].bv_len = cache->pos.size;
	bio->bi_vcnt = 1;
	bio->bi_idx = 0;
	bio->bi_size = cache->pos.size;
	bio->bi_bdev = cache->pos.bdev;
	bio->bi_end_io = qxs_end_io;
	bio->bi_private = cache;
	return bio;
}

/*
 * Hangs the I/O's link on the entry and counts the I/O in context. On
 * failure the entry is marked failed and released, and nothing is counted.
 */
static int qxs_attach_io(int rw, struct qxs_cache *cache, struct qxs_io_context *context,
			 const char *who)
{
	struct context_list *link;
	unsigned long flags;

	link = (struct context_list *)ei_kmalloc(sizeof(*link), GFP_NOIO);
	if (!link) {
		qxs_err("%s: kmalloc failed\n", who);
		/* a recycled page still holds another chunk: a failed read leaves zeros */
		if (rw != WRITE)
			memset(cache->buffer, 0, QXS_CHUNK_SIZE);
		qxs_cache_set_flags(cache, CACHE_ERROR);
		atomic_set(&cache->error, -EIO);
		up_write(&cache->lock);
		cache_put(cache);
		return -ENOMEM;
	}
	link->context = context;
	spin_lock_irqsave(&cache->contexts_lock, flags);
	list_add(&link->list, &cache->contexts);
	spin_unlock_irqrestore(&cache->contexts_lock, flags);
	atomic_inc(&context->num_pending_io_plus1);
	qxs_cache_io_begin(cache);
	return 0;
}

/*
 * The bio of an attached I/O, or null when the pool and memory are both
 * exhausted: then the I/O has already ended as a failed one (the entry
 * failed with -EIO, a read's buffer zeroed, the link off, the count
 * dropped, the lock and the reference released), so that its context
 * still completes.
 */
static struct bio *qxs_io_bio(int rw, struct qxs_cache *cache, const char *who)
{
	struct bio *bio = __qxs_prepare_bio(rw, cache);

	if (bio)
		return bio;
	qxs_err("%s: bio allocation failed\n", who);
	qxs_io_failed(rw == WRITE, cache->pos.bdev, cache->pos.sector, -EIO);
	if (rw != WRITE)
		memset(cache->buffer, 0, cache->pos.size);
	qxs_cache_set_flags(cache, CACHE_ERROR);
	qxs_io_finish(cache, -EIO, NULL);
	return NULL;
}

/*
 * The start both directions share: the I/O's own reference, the statistics,
 * and the entry's lock, which waits for an I/O already in flight on the
 * entry and is held until this one completes (or ends without I/O).
 */
static void qxs_io_begin(int rw, struct qxs_cache *cache)
{
	unsigned long flags;

	cache_get(cache);
	spin_lock_irqsave(&qxs_vars_lock, flags);
	if (rw == WRITE)
		qxs_vars.ct_write++;
	else
		qxs_vars.ct_read++;
	spin_unlock_irqrestore(&qxs_vars_lock, flags);
	down_write(&cache->lock);
}

/* an access that the entry answers without device I/O */
static void qxs_io_end_at_once(struct qxs_cache *cache)
{
	atomic_set(&cache->error, 0);
	up_write(&cache->lock);
	cache_put(cache);
}

/*
 * The device I/O of an access, counted in context: its link, its bio and
 * its submission. who ("aread", "awrite") names it in the lines of func.
 */
static void qxs_io_submit(int rw, struct qxs_cache *cache, struct qxs_io_context *context,
			  const char *func, const char *who)
{
	struct bio *bio;

	if (qxs_attach_io(rw, cache, context, who))
		return;
	bio = qxs_io_bio(rw, cache, who);
	if (!bio)
		return;
	qxs_debug_at(func, __LINE__, QXS_DBG_IO,
		     "%s(cache=%p sector=%llx dev(%d:%d), context=%p)\n", who, cache,
		     (unsigned long long)cache->pos.sector, MAJOR(cache->devt), MINOR(cache->devt),
		     context);
	/* the bio may be gone when this returns; the entry is kept by the I/O's reference */
	generic_make_request(bio);
}

void qxs_aread(struct qxs_cache *cache, struct qxs_io_context *context)
{
	unsigned long flags;

	qxs_io_begin(READ, cache);
	if (test_bit(CACHE_ON_MEMORY_BIT, &cache->flags) &&
	    test_bit(CACHE_INVALID_BIT, &cache->flags)) {
		memset(cache->buffer, 0, QXS_CHUNK_SIZE);
		qxs_cache_clear_flags(cache, CACHE_INVALID | CACHE_DIRTY);
	}

	if (!test_bit(CACHE_INVALID_BIT, &cache->flags)) {
		spin_lock_irqsave(&qxs_vars_lock, flags);
		qxs_vars.ct_cache_hit++;
		spin_unlock_irqrestore(&qxs_vars_lock, flags);
		qxs_io_end_at_once(cache);
		return;
	}
	qxs_io_submit(READ, cache, context, __func__, "aread");
}

void qxs_awrite(struct qxs_cache *cache, struct qxs_io_context *context)
{
	qxs_io_begin(WRITE, cache);
	/* from now on the buffer is the entry's content */
	qxs_cache_set_flags(cache, CACHE_DIRTY);
	qxs_cache_clear_flags(cache, CACHE_INVALID);

	/* a memory-only entry stays dirty, which keeps it from being recycled or shrunk away */
	if (test_bit(CACHE_ON_MEMORY_BIT, &cache->flags)) {
		qxs_io_end_at_once(cache);
		return;
	}
	qxs_io_submit(WRITE, cache, context, __func__, "awrite");
}

static void qxs_dump_bio(struct bio *bio)
{
	int i;

	for (i = bio->bi_idx; i < bio->bi_vcnt; i++) {
		struct bio_vec *bv = &bio->bi_io_vec[i];
		char *p = (char *)page_address(bv->bv_page);

		__prnt_data(KERN_DEBUG, p + bv->bv_offset, bv->bv_len);
	}
}

void qxs_end_io(struct bio *bio, int err)
{
	struct qxs_cache *cache = (struct qxs_cache *)bio->bi_private;
	int write = bio_data_dir(bio) == WRITE;
	int result = 0;

	err = inject_io_error(err);
	qxs_debug_cat(QXS_DBG_IO, "io ended (bio=%p, err=%d, dir=%s) cache=%p", bio, err,
		      qxs_dir_name(write), cache);

	if (test_bit(BIO_UPTODATE, &bio->bi_flags) && !err) {
		qxs_cache_clear_flags(cache, (write ? CACHE_DIRTY : CACHE_INVALID) | CACHE_ERROR);
		if (qxs_debug_on(QXS_DBG_DUMP))
			qxs_dump_bio(bio);
	} else {
		/*
		 * The line names the chunk as the entry knows it: the block layer
		 * has remapped the bio to the whole disk and may have advanced it.
		 */
		result = err ? err : -EIO;
		qxs_io_failed(write, cache->pos.bdev, cache->pos.sector, result);
		/* a failed read leaves zeros, never stale or partial data */
		if (!write)
			zero_fill_bio(bio);
		/* a failed write stays dirty and a failed read invalid */
		qxs_cache_set_flags(cache, CACHE_ERROR);
	}

	qxs_io_finish(cache, result, bio);
}

void qxs_bio_destructor(struct bio *bio)
{
	qxs_debug_cat(QXS_DBG_IO, "bt_bio_destructor (bio=%p, bi_cnt=%d)\n", bio,
		      atomic_read(&bio->bi_cnt));
	bio_free(bio, qx_bio_set);
}
