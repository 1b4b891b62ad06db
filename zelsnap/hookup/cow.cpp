/*
 * zelsnap: the copy-on-write work items that finish an intercepted write.
 *
 * Copy-on-write (a snapshot): read_original (qxsw_top) starts cache reads of the chunks the
 * held write overwrites and that are not saved yet; when they completed,
 * save_cow (qxsw_bot) copies each still-unsaved chunk into the COW
 * device's entry at the same sector, starts its write, marks it in the COW
 * bitmap and then passes the held write on. Any other hookup (a tracker):
 * save_cow alone (on its capture queue) marks the written chunks in the
 * bitmap captured at interception.
 *
 * A chunk is copied at most once per snapshot: only while its bit is clear,
 * and the bit is set right after the copy, on the one qxsw_bot thread.
 */
#include <linux/bio.h>
#include <linux/bitops.h>
#include <linux/blkdev.h>
#include <linux/completion.h>
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/string.h>

#include "core/debug.h"
#include "core/qxsworker.h"
#include "hookup/hookup_int.h"

extern "C" {

static void cow_failure(const char *func, struct hookup_device *hk, u64 sector, int size)
{
	qxs_unrecoverable(func, QXS_TARGET_LINE_COW, hk->name, sector, size);
}

void read_original(struct work_struct *work)
{
	struct qxs_work_on_endio_struct *woe =
	    container_of(work, struct qxs_work_on_endio_struct, w);
	struct qxs_io_context *context = woe->context;
	struct ioh_bitmap *bm = context->bitmap;
	struct cow_bitmap *cb = to_cow_bitmap(bm);
	struct hookup_device *hk = woe->hk;
	struct bio *bio = woe->bio;
	pagechunk_t first = 0, last = 0, k;
	BOOL any;

	any = hookup_write_chunks(hk, bio->bi_sector, bio->bi_size, &first, &last);

	if (qxs_emergency_stopped()) {
		save_cow(work);
		return;
	}

	if (__setup_work_on_endio(hk, context, bio, save_cow, qxsw_bot)) {
		cow_failure("read_original", hk, bio->bi_sector, (int)bio->bi_size);
		save_cow(work);
		return;
	}

	start_io_context(context);
	for (k = first; any && k <= last; k++) {
		struct io_pos pos;
		struct qxs_cache *c;

		qxs_debug_cat(QXS_DBG_IO, "track chunk=%llx\n", (unsigned long long)k);
		if (__is_tracked(k, bm)) {
			qxs_debug_cat(QXS_DBG_IO, "already tracked chunk=%llx\n",
				      (unsigned long long)k);
			continue;
		}
		qxs_setpos(hk->orig, k << QXS_CHUNK_SHIFT, &pos);
		c = qxs_get_iocache(&pos);
		if (!c) {
			cow_failure("read_original", hk, bio->bi_sector, (int)bio->bi_size);
			break;
		}
		qxs_aread(c, context);
		/* this write now holds c until its phase 2 */
		cow_mark_preread(cb, k - first);
	}
	/* from here phase 2 may run, and free the context, at any moment */
	end_io_context(context);
	kfree(woe);
}

/* a trace line of save_cow's copy step, which copy_chunk carries out for it */
#define save_cow_trace(fmt, ...) qxs_debug_at("save_cow", __LINE__, QXS_DBG_IO, fmt, ##__VA_ARGS__)

/* drops the reference phase 1 took on chunk k's entry, if it took one */
static void put_preread(struct hookup_device *hk, struct cow_bitmap *cb, pagechunk_t first,
			pagechunk_t k)
{
	struct io_pos pos;

	if (!cow_test_preread(cb, k - first))
		return;
	qxs_setpos(hk->orig, k << QXS_CHUNK_SHIFT, &pos);
	/* the reference keeps the entry in the cache, so it is found */
	qxs_put_iocache(qxs_find_iocache(&pos));
	cow_clear_preread(cb, k - first);
}

/* what phase 2 made of one chunk of a snapshot write */
enum chunk_outcome {
	CHUNK_SAVED,   /* copied to the COW device's entry, its write started */
	CHUNK_UNSAVED, /* its pre-read failed: recorded as unsaved, nothing copied */
	CHUNK_FAILED,  /* a failure of this path */
};

/*
 * Saves chunk k of a snapshot: copies phase 1's entry into the COW
 * device's entry at the same sector and starts its write. A chunk whose
 * pre-read failed holds no data of the original (the failed read left
 * zeros): it is recorded as unsaved instead, so that the snapshot never
 * serves it, and it is still marked by the caller, so that it is never
 * copied from data that has changed since.
 */
static enum chunk_outcome copy_chunk(struct hookup_device *hk, struct cow_bitmap *cb,
				     pagechunk_t first, pagechunk_t k,
				     struct qxs_io_context *context)
{
	struct io_pos pos, cpos;
	struct qxs_cache *oc, *cc;
	BOOL read_failed;

	if (!cow_test_preread(cb, k - first))
		return CHUNK_FAILED; /* phase 1 holds no entry of this chunk */
	qxs_setpos(hk->orig, k << QXS_CHUNK_SHIFT, &pos);
	oc = qxs_find_iocache(&pos);
	if (!oc)
		return CHUNK_FAILED;
	save_cow_trace("read chunk=%llx\n", (unsigned long long)k);

	qxs_setpos(hk->cow, k << QXS_CHUNK_SHIFT, &cpos);
	cc = qxs_get_iocache(&cpos);
	if (!cc)
		return CHUNK_FAILED;

	/*
	 * The original's entry is held for reading so that a re-read started
	 * by another write (after a failed one) is not copied half done, and
	 * its outcome is judged under the same hold; the COW entry is held so
	 * that no earlier I/O on it overlaps the copy.
	 */
	down_read(&oc->lock);
	read_failed = atomic_read(&oc->error) || test_bit(CACHE_INVALID_BIT, &oc->flags);
	if (!read_failed) {
		down_write(&cc->lock);
		/*
		 * The last chunk of a device may be short: only its own sectors
		 * were read, and the rest of the page still holds what the entry
		 * held before it was reused. What lies past the device end is
		 * saved as zeros.
		 */
		memcpy(qxs_buffer_addr(cc), qxs_buffer_addr(oc), oc->pos.size);
		memset(qxs_buffer_addr(cc) + oc->pos.size, 0, QXS_CHUNK_SIZE - oc->pos.size);
		up_write(&cc->lock);
	}
	up_read(&oc->lock);

	if (read_failed) {
		qxs_warn("I/O error found while reading original.  %s might be damaged", hk->name);
		qxs_put_iocache(cc);
		put_preread(hk, cb, first, k);
		return hk->ops->chunk_unsaved(hk, k) ? CHUNK_FAILED : CHUNK_UNSAVED;
	}

	qxs_awrite(cc, context);
	save_cow_trace("write chunk=%llx\n", (unsigned long long)k);
	qxs_put_iocache(cc);

	put_preread(hk, cb, first, k);
	return CHUNK_SAVED;
}

void save_cow(struct work_struct *work)
{
	struct qxs_work_on_endio_struct *woe =
	    container_of(work, struct qxs_work_on_endio_struct, w);
	struct qxs_io_context *context = woe->context;
	struct ioh_bitmap *bm = context->bitmap;
	struct completion *io_submitted = context->io_submitted;
	int *rtcode = context->rtcode_make_request;
	struct hookup_device *hk = woe->hk;
	struct bio *bio = woe->bio;
	u64 sector = woe->bi_orig_sector;
	int size = woe->bi_orig_size;
	BOOL snapshot = hk->ops->copy_on_write;
	struct cow_bitmap *cb = snapshot ? to_cow_bitmap(bm) : NULL;
	BOOL cleanup_attached = FALSE;
	pagechunk_t first = 0, last = 0, k;
	BOOL any;

	any = hookup_write_chunks(hk, sector, (u64)(unsigned int)size, &first, &last);

	if (qxs_emergency_stopped())
		goto finish;

	if (__setup_work_on_endio(hk, context, NULL, cleanup_work, qxsw_imm)) {
		cow_failure("save_cow", hk, sector, size);
		goto finish;
	}
	cleanup_attached = TRUE;
	start_io_context(context);

	for (k = first; any && k <= last; k++) {
		if (__is_tracked(k, bm)) {
			qxs_debug_cat(QXS_DBG_IO, "already tracked chunk=%llx\n",
				      (unsigned long long)k);
			if (snapshot)
				put_preread(hk, cb, first, k);
			continue;
		}
		qxs_debug_cat(QXS_DBG_IO, "phase2 of chunk=%llx\n", (unsigned long long)k);
		if (snapshot && copy_chunk(hk, cb, first, k, context) == CHUNK_FAILED) {
			/* the context is ended before the failure is reported */
			end_io_context(context);
			cow_failure("save_cow", hk, sector, size);
			goto finish;
		}
		__track(k, bm);
	}
	/* the clean-up item frees the context once the COW writes completed */
	end_io_context(context);

finish:
	if (snapshot) {
		for (k = first; any && k <= last; k++)
			put_preread(hk, cb, first, k);
	}
	free_bitmap_io_handle(bm);
	kfree(woe);
	if (!cleanup_attached)
		kfree(context);

	if (snapshot) {
		struct held_write *hw = container_of(io_submitted, struct held_write, io_submitted);

		/* the write goes down once every snapshot it met saved its chunks */
		if (atomic_dec_and_test(&hw->holders)) {
			*rtcode = hk->o_make_request_fn(bdev_get_queue(bio->bi_bdev), bio);
			complete(io_submitted);
		}
	}
	hookup_put(hk);
}

} /* extern "C" */
