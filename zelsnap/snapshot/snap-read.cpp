/*
 * zelsnap: the snapshot device's map operation and its read path.
 *
 * A read holds one reference on its snapshot from the map to the step that
 * completes it. It moves from the submitting task (qxsnap_map) to qxsw_top
 * (deciding, sending the bio to the original device, pinning the saved
 * chunks) and on to qxsw_bot (copying them in and completing the bio). One
 * read is never in two steps at once, so its state needs no lock.
 *
 * The chunk bitmap is tested only after the original device has delivered
 * its data: a write to the original is held until its chunks are saved and
 * marked, and no bit is ever cleared, so every chunk whose data could have
 * changed before the read completed is marked by then and its saved copy
 * replaces what was read.
 */
#include <linux/bio.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/highmem.h>
#include <linux/irqflags.h>
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/string.h>

#include "core/debug.h"
#include "core/qxsworker.h"
#include "hookup/hookup_int.h"
#include "snapshot/snap-int.h"

extern "C" {

static inline struct qxs_work_on_endio_struct *to_woe(struct work_struct *work)
{
	return container_of(work, struct qxs_work_on_endio_struct, w);
}

/* the second of the two level-2 lines of an unrecoverable error on this path */
/* the unrecoverable-error report of a snapshot read */
static void read_failure(const char *func, struct snapshot_struct *ss, struct bio *bio)
{
	qxs_unrecoverable(func, QXS_TARGET_LINE, ss->hk.name, bio->bi_sector, (int)bio->bi_size);
}

/*
 * Writes wholly inside an exclude region are not saved, so such a read has
 * nothing to give: zeros, and the marker at the start of every segment.
 */
static void fill_excluded(struct bio *bio)
{
	struct bio_vec *bv;
	unsigned long flags;
	int i;

	bio_for_each_segment(bv, bio, i)
	{
		unsigned int n =
		    bv->bv_len < QXSNAP_EXCLUDED_MARK_LEN ? bv->bv_len : QXSNAP_EXCLUDED_MARK_LEN;
		char *p;

		local_irq_save(flags);
		p = (char *)kmap_atomic(bv->bv_page, KM_BIO_DST_IRQ) + bv->bv_offset;
		memset(p, 0, bv->bv_len);
		memcpy(p, QXSNAP_EXCLUDED_MARK, n);
		kunmap_atomic(p - bv->bv_offset, KM_BIO_DST_IRQ);
		local_irq_restore(flags);
	}
}

int qxsnap_map(struct dm_target *ti, struct bio *bio, union map_info *map_context)
{
	struct snapshot_struct *ss = (struct snapshot_struct *)ti->private_;
	struct hookup_device *hk = &ss->hk;
	struct qxs_io_context context;
	char b[BDEVNAME_SIZE];
	sect_coverage sc;

	if (bio_data_dir(bio) == WRITE)
		return -EOPNOTSUPP;
	if (qxs_emergency_stopped())
		return -EIO;

	hookup_get(hk);
	qxs_debug_cat(QXS_DBG_IO, "map request %s sector=%llx size=%d\n", bdevname(bio->bi_bdev, b),
		      (unsigned long long)bio->bi_sector, (int)bio->bi_size);

	sc.start_sect = get_bdev_start_sect(hk->orig->pos.bdev) + bio->bi_sector;
	sc.nr_sects = BYTE_TO_SECTOR(bio->bi_size);
	if (is_excluded(hk->o_master, sc, TRUE)) {
		fill_excluded(bio);
		bio_endio(bio, 0);
		hookup_put(hk);
		return DM_MAPIO_SUBMITTED;
	}

	/*
	 * A context without I/O: ending it finds nothing pending and queues
	 * the work item at once. The map never waits for the work itself. It
	 * is started only once the item is attached: on the failure below it
	 * would have no item to end with, and a started context may stay
	 * listed until it is ended.
	 */
	if (__setup_work_on_endio(hk, &context, bio, qxsnap_map_work, qxsw_top)) {
		read_failure("qxsnap_map", ss, bio);
		hookup_put(hk);
		return -EIO;
	}
	start_io_context(&context);
	end_io_context_wait(&context);
	return DM_MAPIO_SUBMITTED;
}

void qxsnap_map_work(struct work_struct *work)
{
	struct qxs_work_on_endio_struct *w = to_woe(work);
	struct snapshot_struct *ss = w->ss;
	struct bio *bio = w->bio;

	/* the item's context was the map's own, in its frame: never looked at here */
	if (qxs_emergency_stopped()) {
		bio_endio(bio, -EIO);
		kfree(w);
		hookup_put(&ss->hk);
		return;
	}

	/* the read's reference passes on with the bio */
	if (__is_bio_tracked(bio, &ss->hk))
		read_from_snapshot(bio, ss);
	else
		read_from_original(bio, ss);
	kfree(w);
}

int read_from_original(struct bio *bio, struct snapshot_struct *ss)
{
	qxs_debug_cat(QXS_DBG_IO, "read entire bio from original\n");

	if (__setup_work_on_endio(&ss->hk, NULL, bio, read_from_original_2, qxsw_top)) {
		read_failure("read_from_original", ss, bio);
		bio_endio(bio, -EIO);
		hookup_put(&ss->hk);
		return -EIO;
	}

	/*
	 * The original's data goes straight into the bio's own pages. On its
	 * way the block layer may move the bio's sector and size (a partition
	 * is remapped onto its disk); read_from_original_2 puts them back.
	 */
	bio->bi_bdev = ss->hk.orig->pos.bdev;
	generic_make_request(bio);
	return 0;
}

void read_from_original_2(struct work_struct *work)
{
	struct qxs_work_on_endio_struct *w = to_woe(work);
	struct snapshot_struct *ss = w->ss;
	struct bio *bio = w->bio;
	int status;

	qxs_debug_cat(QXS_DBG_IO, "read entire bio from original 2\n");
	status = qxs_emergency_stopped() ? -EIO : w->err;

	bio->bi_private = w->bi_orig_private;
	bio->bi_end_io = w->bi_orig_end_io;
	bio->bi_sector = w->bi_orig_sector;
	bio->bi_size = w->bi_orig_size;
	kfree(w);

	if (status) {
		/* nothing is laid over data that did not arrive */
		bio_endio(bio, status);
		hookup_put(&ss->hk);
		return;
	}
	read_from_snapshot(bio, ss);
}

int read_from_snapshot(struct bio *bio, struct snapshot_struct *ss)
{
	struct hookup_device *hk = &ss->hk;
	struct qxsnap_overlay *ov;
	struct ioh_bitmap bm;
	pagechunk_t c = 0;
	u64 start = bio->bi_sector;
	u64 length = BYTE_TO_SECTOR(bio->bi_size);
	size_t nr_chunks = 0;

	qxs_debug_cat(QXS_DBG_IO, "read from snapshot\n");

	if (length)
		nr_chunks = (size_t)(((start + length - 1) >> QXS_CHUNK_SHIFT) -
				     (start >> QXS_CHUNK_SHIFT) + 1);
	ov = (struct qxsnap_overlay *)ei_kmalloc(sizeof(*ov) + nr_chunks * sizeof(ov->pinned[0]),
						 GFP_NOIO);
	if (!ov) {
		qxs_err("read_from_snapshot: kmalloc failed\n");
		goto fail;
	}
	ov->nr_pinned = 0;
	ov->unsaved = FALSE;
	if (__setup_work_on_endio(hk, &ov->context, bio, read_from_snapshot_2, qxsw_bot)) {
		kfree(ov);
		goto fail;
	}

	start_io_context(&ov->context);
	init_bitmap_io_handle(hk, &bm);
	for_each_pagechunk(start, length, c)
	{
		struct io_pos pos;
		struct qxs_cache *cache;

		if (!__is_tracked(c, &bm))
			continue;
		/* marked, but its contents of the moment of creation are lost */
		if (chunk_set_contains(&ss->unsaved, c)) {
			qxs_err("%s: chunk=%llx was not saved, read fails\n", hk->name,
				(unsigned long long)c);
			ov->unsaved = TRUE;
			continue;
		}
		qxs_setpos(hk->cow, c << QXS_CHUNK_SHIFT, &pos);
		cache = qxs_get_iocache(&pos);
		if (!cache) {
			/* phase 2 sees the stop, fails the read and releases what is pinned */
			read_failure("read_from_snapshot", ss, bio);
			end_io_context(&ov->context);
			return -EIO;
		}
		qxs_aread(cache, &ov->context);
		ov->pinned[ov->nr_pinned++] = cache;
	}
	/* from here phase 2 may run at any moment: neither ov nor bio is touched again */
	end_io_context(&ov->context);
	return 0;

fail:
	read_failure("read_from_snapshot", ss, bio);
	bio_endio(bio, -EIO);
	hookup_put(hk);
	return -EIO;
}

void read_from_snapshot_2(struct work_struct *work)
{
	struct qxs_work_on_endio_struct *w = to_woe(work);
	struct qxsnap_overlay *ov = container_of(w->context, struct qxsnap_overlay, context);
	struct snapshot_struct *ss = w->ss;
	struct bio *bio = w->bio;
	int status = -EIO;
	unsigned int i;

	if (qxs_emergency_stopped()) {
		for (i = 0; i < ov->nr_pinned; i++)
			qxs_put_iocache(ov->pinned[i]);
		goto done;
	}

	qxs_debug_cat(QXS_DBG_IO, "read from snapshot 2\n");
	status = 0;
	for (i = 0; i < ov->nr_pinned; i++) {
		struct qxs_cache *cache = ov->pinned[i];
		int err = atomic_read(&cache->error);

		qxs_debug_cat(QXS_DBG_IO, "read chunk=%llx from snapshot\n",
			      (unsigned long long)(cache->pos.sector >> QXS_CHUNK_SHIFT));
		/* a failed chunk is copied all the same; the last failure is the read's */
		if (err)
			status = err;
		copy_chunk_to_bio(cache, bio);
		qxs_put_iocache(cache);
	}
	if (ov->unsaved)
		status = -EIO;

done:
	bio_endio(bio, status);
	kfree(ov);
	kfree(w);
	hookup_put(&ss->hk);
}

/*
 * The first segment that the bio's range covers. The bio's sector and size
 * are its own again (read_from_original_2 restored them), but a driver below
 * may have moved its current index while it completed it; the segments
 * that make up bi_size, counted back from the last, are the ones the range
 * starts at.
 */
static int first_covered_segment(struct bio *bio)
{
	unsigned int covered = 0;
	int i;

	for (i = bio->bi_vcnt - 1; i > 0; i--) {
		covered += bio->bi_io_vec[i].bv_len;
		if (covered >= bio->bi_size)
			return i;
	}
	return 0;
}

int copy_chunk_to_bio(struct qxs_cache *cache, struct bio *bio)
{
	pagechunk_t c = cache->pos.sector >> QXS_CHUNK_SHIFT;
	u64 s = bio->bi_sector;
	int i;

	for (i = first_covered_segment(bio); i < bio->bi_vcnt; i++) {
		struct bio_vec *bv = &bio->bi_io_vec[i];
		unsigned int len = bv->bv_len;
		u64 last = s + (len + QXS_SECTOR_SIZE - 1) / QXS_SECTOR_SIZE - 1;
		char *p;

		/* a segment lies within one page, so it starts or ends in c if it meets it */
		if ((s >> QXS_CHUNK_SHIFT) == c) {
			unsigned int o =
			    QXS_SECTOR_SIZE * (unsigned int)(s & (QXS_CHUNK_SECTORS - 1));
			unsigned int n = QXS_CHUNK_SIZE - o < len ? QXS_CHUNK_SIZE - o : len;

			p = (char *)kmap(bv->bv_page);
			memcpy(p + bv->bv_offset, qxs_buffer_addr(cache) + o, n);
			kunmap(bv->bv_page);
		} else if ((last >> QXS_CHUNK_SHIFT) == c) {
			unsigned int k =
			    (unsigned int)((s + len / QXS_SECTOR_SIZE) & (QXS_CHUNK_SECTORS - 1));
			unsigned int n = QXS_SECTOR_SIZE * k;

			p = (char *)kmap(bv->bv_page);
			memcpy(p + bv->bv_offset + len - n, qxs_buffer_addr(cache), n);
			kunmap(bv->bv_page);
		}
		s += len / QXS_SECTOR_SIZE;
	}
	return 0;
}

} /* extern "C" */
