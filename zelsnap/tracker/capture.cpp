/*
 * zelsnap: the tracker as a hookup. A captured write goes down at once;
 * save_cow on qxsw_trc then marks its chunks in the plane that was current
 * when the write was intercepted.
 */
#include <linux/spinlock.h>
#include <linux/string.h>

#include "core/qxsworker.h"
#include "tracker/tracker-int.h"

extern "C" {

static void tracker_init_bitmap(struct hookup_device *hk, struct ioh_bitmap *bm)
{
	struct tracker_struct *tr = (struct tracker_struct *)hk;

	bm->ioh = hk->bitmap;
	/* a plane switch changes both under the write side: never half of one */
	read_lock(&hk->bo_lock);
	bm->offset = hk->bm_offset;
	memcpy(bm->uuid, tr->uu_current, sizeof(uuid_t));
	read_unlock(&hk->bo_lock);
}

/*
 * The read-out shows the current plane with dump_current set, else the
 * previous one under the uuid it had while it was current.
 */
static BOOL tracker_readout_bitmap(struct hookup_device *hk, struct ioh_bitmap *bm)
{
	struct tracker_struct *tr = (struct tracker_struct *)hk;
	BOOL current_plane = qxs_read_once(qxs_vars.dump_current) != 0;

	bm->ioh = hk->bitmap;
	read_lock(&hk->bo_lock);
	if (current_plane) {
		bm->offset = hk->bm_offset;
		memcpy(bm->uuid, tr->uu_current, sizeof(uuid_t));
	} else {
		bm->offset = tr_plane(tr->tr_ent, 1 - tr_plane_index(tr->tr_ent)).start_sect;
		memcpy(bm->uuid, tr->uu_saved, sizeof(uuid_t));
	}
	read_unlock(&hk->bo_lock);
	return TRUE;
}

/* the tracking-bitmap device's header and the planes of every valid slot */
static BOOL tracker_uses_sectors(struct hookup_device *hk, struct block_device *bdev)
{
	return tr_area_overlaps(bdev);
}

const struct hookup_ops tracker_hookup_ops = {
    .capture_work = save_cow,
    .capture_wq = &qxsw_trc,
    .copy_on_write = FALSE,
    .paused_while_deactivated = FALSE,
    .stamped_pages = TRUE,
    .persistent_pages = TRUE,
    .before_write = tracker_before_write,
    .init_bitmap = tracker_init_bitmap,
    .readout_bitmap = tracker_readout_bitmap,
    /* the tracking-bitmap device belongs to the tracker table, not to a tracker */
    .release = NULL,
    .uses_sectors = tracker_uses_sectors,
};

} /* extern "C" */
