/*
 * zelsnap: what the pieces of the hookup layer share among themselves.
 */
#ifndef QXS_HOOKUP_INT_H
#define QXS_HOOKUP_INT_H

#include <linux/atomic.h>
#include <linux/completion.h>

#include "hookup/hookup.h"

extern "C" {

/*
 * emergency_stop and snapshot_deactivated are plain words that every path
 * reads without a lock and that only ever go from 0 to 1 (emergency_stop)
 * or are flipped by commands; single loads and stores are all they need.
 */
static inline BOOL qxs_emergency_stopped(void)
{
	return qxs_read_once(qxs_vars.emergency_stop) != 0;
}

static inline BOOL qxs_snapshots_deactivated(void)
{
	return qxs_read_once(qxs_vars.snapshot_deactivated) != 0;
}

/*
 * One write held by the dispatcher, in the submitting task's frame. Every
 * snapshot that captures the write points its context's io_submitted and
 * rtcode_make_request here. holders counts the snapshots whose
 * copy-on-write has not finished yet, plus one that the dispatcher keeps
 * while it walks the hookups: whoever drops the last hold submits the write,
 * so it goes down once, after every snapshot it overlaps has saved its
 * chunks. Nothing touches the record after dropping a hold that was not
 * the last, or after completing io_submitted.
 */
struct held_write {
	struct completion io_submitted;
	int rtcode_make_request;
	atomic_t holders;
};

/*
 * The bitmap handle of one held snapshot write. Phase 1 of the
 * copy-on-write marks in preread each chunk of the write (counted from
 * the first chunk of its range) whose cache entry it read and holds a
 * reference on; phase 2 drops exactly those references. A lookup by
 * position alone could not tell, since another write may hold the same
 * entry.
 */
struct cow_bitmap {
	struct ioh_bitmap bm;
	u64 nr_chunks;
	u8 preread[];
};

static inline struct cow_bitmap *to_cow_bitmap(struct ioh_bitmap *bm)
{
	return container_of(bm, struct cow_bitmap, bm);
}

static inline void cow_mark_preread(struct cow_bitmap *cb, u64 i)
{
	cb->preread[i >> 3] |= (u8)(1u << (i & 7));
}

static inline void cow_clear_preread(struct cow_bitmap *cb, u64 i)
{
	cb->preread[i >> 3] &= (u8) ~(1u << (i & 7));
}

static inline BOOL cow_test_preread(struct cow_bitmap *cb, u64 i)
{
	return (cb->preread[i >> 3] >> (i & 7)) & 1;
}

/*
 * The chunks of hk's device that a write of size bytes at sector (of the
 * whole disk) touches: FALSE when the write misses the device.
 */
static inline BOOL hookup_write_chunks(struct hookup_device *hk, u64 sector, u64 size,
				       pagechunk_t *first, pagechunk_t *last)
{
	sect_coverage bio_sc = {sector, BYTE_TO_SECTOR(size)};
	sect_coverage isc = intersection(bio_sc, hk->o_sc);
	u64 r;

	if (!isc.nr_sects)
		return FALSE;
	r = isc.start_sect - hk->o_sc.start_sect;
	*first = r >> QXS_CHUNK_SHIFT;
	*last = (r + isc.nr_sects - 1) >> QXS_CHUNK_SHIFT;
	return TRUE;
}

/*
 * The request function installed in a queue: read and replaced by single
 * stores without the queue's lock, while other tasks submit through it.
 */
static inline MAKE_REQUEST_FN queue_request_fn(struct request_queue *q)
{
	return q->make_request_fn;
}

static inline void set_queue_request_fn(struct request_queue *q, MAKE_REQUEST_FN fn)
{
	q->make_request_fn = fn;
}

} /* extern "C" */

#endif /* QXS_HOOKUP_INT_H */
