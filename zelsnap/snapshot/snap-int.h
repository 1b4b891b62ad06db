/*
 * zelsnap: what the pieces of the snapshot target share: the device-mapper
 * operations, the read path and the record one read carries between its
 * two phases.
 */
#ifndef QXS_SNAP_INT_H
#define QXS_SNAP_INT_H

#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/device-mapper.h>
#include <linux/version.h>

#include "core/asyncio.h"
#include "core/qxsnap.h"
#include "hookup/hookup.h"
#include "snapshot/snap-dm.h"

extern "C" {

/* the 8 bytes written at the first byte of every segment of an excluded read */
#define QXSNAP_EXCLUDED_MARK "ZELXXLEZ"
#define QXSNAP_EXCLUDED_MARK_LEN 8

/* ---- set-up (snap-dm.cpp) ---- */

extern struct target_type qxsnap_target;
/* what the hookup layer asks of a snapshot */
extern const struct hookup_ops snapshot_hookup_ops;

int qxsnap_ctr(struct dm_target *ti, unsigned int argc, char **argv);
void qxsnap_dtr(struct dm_target *ti);
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 32)
int qxsnap_merge(struct dm_target *ti, struct bvec_merge_data *bvm, struct bio_vec *biovec,
		 int max_size);
int qxsnap_iterate_devices(struct dm_target *ti, iterate_devices_callout_fn fn, void *data);
#endif

/*
 * What h reaches: h's device and, for a mapped device, every device below
 * it (snap-stack.cpp). 0, or -EINVAL (logged) for a stack of more devices
 * than a reach holds. May sleep; takes no lock of this driver.
 */
int qxsnap_reach_of(struct qxs_io_handle *h, struct bdev_reach *r);

/*
 * Whether a new snapshot whose original reaches orig and whose COW device
 * reaches cow would share sectors with what registered or draining
 * hookups use or the tracking bitmap holds, or would be served by this
 * driver's own workers. Caller holds qxs_all_hookups_lock (either way).
 */
#define QXSNAP_FREE 0
#define QXSNAP_SAME_DEVICE 1 /* orig overlaps the original of a snapshot */
#define QXSNAP_COW_IN_USE                                                                          \
	2 /* cow overlaps orig, an original, a COW device or the tracking bitmap; or orig a COW */
#define QXSNAP_SERVED 3 /* orig or cow reaches a snapshot device: its map runs on our workers */
#define QXSNAP_ORIG_IN_USE 4 /* orig holds a tracker's header or planes */
int __qxsnap_conflict(const struct bdev_reach *orig, const struct bdev_reach *cow, BOOL cow_too);

/* ---- read path (snap-read.cpp) ---- */

int qxsnap_map(struct dm_target *ti, struct bio *bio, union map_info *map_context);

/*
 * One read being laid over with its saved chunks: the I/O context of the
 * COW chunk reads (its work item runs phase 2 on qxsw_bot) and the cache
 * entries phase 1 pinned, in chunk order. Phase 2 overlays and releases
 * exactly these; a chunk marked between the phases is not among them, and
 * need not be, because its original data was read before the write that
 * marked it went down.
 */
struct qxsnap_overlay {
	struct qxs_io_context context;
	BOOL unsaved; /* the read touches a chunk that could not be saved: it fails */
	unsigned int nr_pinned;
	struct qxs_cache *pinned[];
};

int read_from_original(struct bio *bio, struct snapshot_struct *ss);
int read_from_snapshot(struct bio *bio, struct snapshot_struct *ss);
int copy_chunk_to_bio(struct qxs_cache *cache, struct bio *bio);

} /* extern "C" */

#endif /* QXS_SNAP_INT_H */
