/*
 * zelsnap: bitmap read-out. A backup tool reads one hookup's chunk bitmap
 * (a snapshot's COW bitmap or one plane of a tracker) as a plain byte
 * stream: byte k holds the bits of chunks 8k to 8k+7, taken from the bit
 * area of bitmap page k / 4080. Each call delivers at most what is left of
 * one page.
 *
 * Consistency: a page is changed (set, re-stamp, merge) only under
 * bitmap_lock held exclusively. The read-out copies the bytes it delivers
 * aside while holding the lock shared, together with the stamp test, and
 * hands them to the copy function after releasing it: a reader never sees
 * a page half merged or half re-stamped, and no semaphore is held across a
 * copy to user memory, which may fault and sleep.
 */
#include <linux/bitops.h>
#include <linux/errno.h>
#include <linux/kernel.h>
#include <linux/math64.h>
#include <linux/rwsem.h>
#include <linux/slab.h>
#include <linux/string.h>

#include "core/debug.h"
#include "core/qxsworker.h"
#include "hookup/hookup_int.h"

extern "C" {

#define BM_STAMP_SIZE ((u32)sizeof(uuid_t))
#define BM_BYTES_PER_PAGE (BM_CHUNK_WORDS * 4) /* 4080 */

/* bytes of the stream of a device of nr_sects sectors: one bit per chunk */
static inline u64 readout_stream_length(u64 nr_sects)
{
	u64 chunks = (nr_sects + QXS_CHUNK_SECTORS - 1) >> QXS_CHUNK_SHIFT;

	return (chunks + 7) >> 3;
}

/*
 * The handle of the area a read-out of hk shows: a snapshot's COW bitmap,
 * or the tracker plane that dump_current names, with the stamp its valid
 * pages bear. FALSE when hk has no area to read.
 */
static BOOL readout_handle(struct hookup_device *hk, struct ioh_bitmap *bm)
{
	bm->type = hk->type;
	bm->ops = hk->ops;
	bm->memory_only = FALSE;
	return hk->ops->readout_bitmap(hk, bm);
}

/*
 * Whether the page's bits belong to the handle's plane. For a read-out a
 * stamped page of a plane INVALID_UUID never counts, whatever the handle says:
 * a plane without a uuid holds no change set. Caller holds bitmap_lock.
 */
static BOOL __readout_page_counts(struct ioh_bitmap *bm, struct bitmap_chunk *page)
{
	lockdep_assert_held(&qxs_vars.bitmap_lock);
	if (bm->ops->stamped_pages && !uuid_compare(bm->uuid, INVALID_UUID))
		return FALSE;
	return __bitmap_page_counts(bm, page);
}

ssize_t read_bitmap(const char *name, char *dst, size_t count, loff_t *pos, bitmap_copy_fn copy_fn)
{
	struct hookup_device *hk;
	struct ioh_bitmap bm;
	struct qxs_cache *c;
	u64 at = (u64)*pos, length, page_nr, sect, avail;
	u32 o;
	size_t n;
	char *aside = NULL;
	BOOL zeros;
	ssize_t r;
	int err;

	if (!name || !name_starts_graphic(name) || !count)
		return 0;

	/* every bit set queued before the read is applied first */
	flush_qxsworkqueue(qxsw_top);
	flush_qxsworkqueue(qxsw_bot);
	flush_qxsworkqueue(qxsw_trc);

	down_read(&qxs_all_hookups_lock);
	hk = __find_hookup_by_name(HK_ANY, name);
	if (!hk) {
		up_read(&qxs_all_hookups_lock);
		return 0;
	}
	length = readout_stream_length(hk->o_sc.nr_sects);
	if (at >= length) {
		up_read(&qxs_all_hookups_lock);
		return 0;
	}
	hookup_get(hk);
	up_read(&qxs_all_hookups_lock);

	if (!readout_handle(hk, &bm)) {
		r = 0;
		goto out_put;
	}

	page_nr = div_u64_rem(at, BM_BYTES_PER_PAGE, &o);
	sect = bm_page_sector(&bm, page_nr);
	qxs_debug_cat(QXS_DBG_CDEV, "reading chunk=%llx offset=%d count=%zu\n",
		      (unsigned long long)(sect / QXS_CHUNK_SECTORS), (int)o, count);

	err = bitmap_read_page(&bm, sect, &c);
	if (err) {
		r = err;
		goto out_put;
	}

	/* never past the page's bit area, the stream's end or the caller's count */
	avail = c->pos.size > BM_STAMP_SIZE + o ? c->pos.size - BM_STAMP_SIZE - o : 0;
	avail = min(avail, length - at);
	n = (size_t)min((u64)count, avail);

	if (n) {
		aside = (char *)ei_kmalloc(n, GFP_KERNEL);
		if (!aside) {
			qxs_put_iocache(c);
			r = -ENOMEM;
			goto out_put;
		}
	}
	down_read(&qxs_vars.bitmap_lock);
	zeros = !n || !__readout_page_counts(&bm, (struct bitmap_chunk *)qxs_buffer_addr(c));
	if (!zeros)
		memcpy(aside, qxs_buffer_addr(c) + BM_STAMP_SIZE + o, n);
	up_read(&qxs_vars.bitmap_lock);
	qxs_put_iocache(c);

	if (zeros) {
		r = copy_fn(dst, (const char *)zeropage, n);
		qxs_debug_cat(QXS_DBG_CDEV, "read %zd bytes of zero\n", r);
	} else {
		r = copy_fn(dst, aside, n);
		qxs_debug_cat(QXS_DBG_CDEV, "read %zd bytes\n", r);
	}
	kfree(aside);
	if (r > 0)
		*pos += r;

out_put:
	hookup_put(hk);
	return r;
}

} /* extern "C" */
