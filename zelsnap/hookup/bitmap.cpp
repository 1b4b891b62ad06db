/*
 * zelsnap: chunk bitmaps. One bit per chunk of a hooked device, in
 * uuid-stamped 4096-byte pages on the COW device (behind the mirrored
 * chunks) or on the tracking-bitmap device (the planes of a tracker), read
 * and written only through the chunk cache.
 *
 * Locking: qxs_vars.bitmap_lock orders every test (shared) against every
 * set, re-stamp and merge (exclusive). A page is read, and waited for,
 * before the lock is taken. Inside the lock a page's buffer is changed only
 * while its entry's own lock is held, so a change never races with a write
 * of the same page still in flight (bitmap_lock, then the entry's lock:
 * the driver's lock order is in core/qxsnap.h).
 */
#include <linux/bitops.h>
#include <linux/kernel.h>
#include <linux/rwsem.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/string.h>

#include "core/debug.h"
#include "core/qxsworker.h"
#include "hookup/hookup_int.h"

extern "C" {

BOOL pagechunk_range(u64 base, u64 length, pagechunk_t *first, pagechunk_t *last)
{
	if (!length) {
		if (!base)
			qxs_err("for_each_pagechunk: base = %llu, length = %llu",
				(unsigned long long)base, (unsigned long long)length);
		return FALSE;
	}
	*first = base >> QXS_CHUNK_SHIFT;
	*last = (base + length - 1) >> QXS_CHUNK_SHIFT;
	return TRUE;
}

void calc_bitmap_position(pagechunk_t chunk, u64 *bm_chunk, u32 *offset_in_chunk, u32 *bit)
{
	u64 w = chunk / 32;

	*bit = (u32)(chunk % 32);
	*bm_chunk = w / BM_CHUNK_WORDS;
	*offset_in_chunk = (u32)(w % BM_CHUNK_WORDS);
	qxs_debug_cat(QXS_DBG_IO, "chunk=%llx\n", (unsigned long long)chunk);
	qxs_debug_cat(QXS_DBG_IO, "offset=%llx bit=%d\n", (unsigned long long)w, (int)*bit);
	qxs_debug_cat(QXS_DBG_IO, "bm_chunk_nr=%llx offset_in_chunk=%d\n",
		      (unsigned long long)*bm_chunk, (int)*offset_in_chunk);
}

/* bit i of the page's bit area, on any word size of a little-endian host */
static inline unsigned long bm_index(u32 offset_in_chunk, u32 bit)
{
	return (unsigned long)offset_in_chunk * 32 + bit;
}

static inline unsigned long *bm_words(struct bitmap_chunk *page)
{
	return (unsigned long *)page->bitmap;
}

static BOOL track_fail(struct qxs_cache *c)
{
	qxs_unrecoverable("__track_sub", NULL, NULL, 0, 0);
	if (c)
		qxs_put_iocache(c);
	return FALSE;
}

int bitmap_read_page(struct ioh_bitmap *bm, u64 sect_nr, struct qxs_cache **cp)
{
	struct qxs_io_context ctx;
	struct qxs_cache *c;
	struct io_pos pos;
	int err;

	memset(&ctx, 0, sizeof(ctx));
	__setup_work_on_endio(NULL, &ctx, NULL, NULL, NULL);
	start_io_context(&ctx);

	qxs_setpos(bm->ioh, sect_nr, &pos);
	c = qxs_get_iocache(&pos);
	if (!c) {
		end_io_context_wait(&ctx);
		return -ENOMEM;
	}
	if (bm->memory_only)
		set_bit(CACHE_ON_MEMORY_BIT, &c->flags);

	qxs_aread(c, &ctx);
	end_io_context_wait(&ctx);
	err = atomic_read(&c->error);
	if (err) {
		qxs_put_iocache(c);
		return err;
	}
	*cp = c;
	return 0;
}

BOOL __bitmap_page_counts(struct ioh_bitmap *bm, struct bitmap_chunk *page)
{
	lockdep_assert_held(&qxs_vars.bitmap_lock);
	return !bm->ops->stamped_pages || !uuid_compare(page->uuid, bm->uuid);
}

BOOL __track_sub(struct ioh_bitmap *bitmap, u64 sect_nr, u32 offset_in_chunk, u32 bit, BOOL track)
{
	struct qxs_io_context *wctx;
	struct qxs_cache *c;
	struct bitmap_chunk *page;
	BOOL result;

	if (bitmap_read_page(bitmap, sect_nr, &c))
		return track_fail(NULL);

	page = (struct bitmap_chunk *)qxs_buffer_addr(c);
	/* a memory-only page starts zeroed: a stamp means it came from the device */
	if (bitmap->memory_only && memcmp(page->uuid, INVALID_UUID, sizeof(uuid_t)))
		return track_fail(c);

	if (!track) {
		down_read(&qxs_vars.bitmap_lock);
		if (!__bitmap_page_counts(bitmap, page))
			result = FALSE; /* a page of an earlier generation of the plane */
		else
			result =
			    test_bit(bm_index(offset_in_chunk, bit), bm_words(page)) ? TRUE : FALSE;
		up_read(&qxs_vars.bitmap_lock);
		qxs_put_iocache(c);
		return result;
	}

	wctx = (struct qxs_io_context *)ei_kmalloc(sizeof(*wctx), GFP_NOIO);
	if (!wctx) {
		qxs_err("__track_sub: kmalloc failed\n");
		return track_fail(c);
	}
	memset(wctx, 0, sizeof(*wctx));
	if (__setup_work_on_endio(NULL, wctx, NULL, cleanup_work, qxsw_imm)) {
		kfree(wctx);
		return track_fail(c);
	}
	start_io_context(wctx);

	down_write(&qxs_vars.bitmap_lock);
	down_write(&c->lock);
	if (!__bitmap_page_counts(bitmap, page)) {
		/* the first set into a stale page starts it afresh for this plane */
		memset(page, 0, QXS_CHUNK_SIZE);
		memcpy(page->uuid, bitmap->uuid, sizeof(uuid_t));
	}
	/*
	 * Every set, also into a page whose stamp matched (after a restart or
	 * a recycle of its entry): the page must not be dropped, nor the
	 * header written clean, before its write reached the device.
	 */
	if (bitmap->ops->persistent_pages)
		set_bit(CACHE_PERSISTENT_BIT, &c->flags);
	set_bit(bm_index(offset_in_chunk, bit), bm_words(page));
	up_write(&c->lock);
	/*
	 * The write is started after bitmap_lock is dropped: a snapshot of a
	 * disk that holds the bitmap device captures it, and that snapshot's
	 * copy-on-write tests bits under the same lock. Each write takes the
	 * page as it is when it starts, so the last one carries every bit.
	 */
	up_write(&qxs_vars.bitmap_lock);
	qxs_awrite(c, wctx);

	end_io_context(wctx);
	qxs_put_iocache(c);
	return TRUE;
}

void __track(pagechunk_t chunk, struct ioh_bitmap *bitmap)
{
	u64 bm_chunk, sect;
	u32 offset_in_chunk, bit;

	calc_bitmap_position(chunk, &bm_chunk, &offset_in_chunk, &bit);
	sect = bm_page_sector(bitmap, bm_chunk);
	qxs_debug_cat(QXS_DBG_IO, "setting chunk=%llx offset=%d bit=%d\n",
		      (unsigned long long)(sect / QXS_CHUNK_SECTORS), (int)offset_in_chunk,
		      (int)bit);
	__track_sub(bitmap, sect, offset_in_chunk, bit, TRUE);
}

BOOL __is_tracked(pagechunk_t chunk, struct ioh_bitmap *bitmap)
{
	u64 bm_chunk, sect;
	u32 offset_in_chunk, bit;

	calc_bitmap_position(chunk, &bm_chunk, &offset_in_chunk, &bit);
	sect = bm_page_sector(bitmap, bm_chunk);
	qxs_debug_cat(QXS_DBG_IO, "checking chunk=%llx offset=%d bit=%d\n",
		      (unsigned long long)(sect / QXS_CHUNK_SECTORS), (int)offset_in_chunk,
		      (int)bit);
	return __track_sub(bitmap, sect, offset_in_chunk, bit, FALSE);
}

BOOL __is_bio_tracked(struct bio *bio, struct hookup_device *hk)
{
	struct ioh_bitmap bm;
	pagechunk_t chunk;

	init_bitmap_io_handle(hk, &bm);
	for_each_pagechunk(bio->bi_sector, BYTE_TO_SECTOR(bio->bi_size), chunk)
	{
		if (!__is_tracked(chunk, &bm))
			return FALSE;
	}
	return TRUE;
}

/*
 * Runs where the last I/O of the context completed, possibly a bio
 * completion with interrupts off: it must not sleep. Its note is stepped
 * under a spin lock since completions run on several processors.
 */
static DEFINE_SPINLOCK(cleanup_note_lock);
static DEFINE_QXS_RATELIMIT(cleanup_note);

void cleanup_work(struct work_struct *w)
{
	struct qxs_work_on_endio_struct *woe = container_of(w, struct qxs_work_on_endio_struct, w);

	if (woe->err) {
		unsigned long flags;
		int n;

		spin_lock_irqsave(&cleanup_note_lock, flags);
		n = qxs_ratelimit_step(&cleanup_note, QXS_WINDOW_HOUR);
		spin_unlock_irqrestore(&cleanup_note_lock, flags);
		if (n == 1)
			qxs_debug("I/O error ignored, continue with cache memory\n");
	}
	kfree(woe->context);
	kfree(woe);
}

} /* extern "C" */
