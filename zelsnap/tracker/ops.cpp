/*
 * zelsnap: enabling and disabling trackers and the questions about them.
 *
 * An enabled tracker keeps its slot and its record in step: the slot links
 * the record, the slot's uuid is the record's uu_current, and the slot's
 * plane index names the plane at bm_offset. The enable links the slot
 * before it hooks the record; the disable unlinks and cancels the slot
 * before it unhooks. The dispatcher never reads the table.
 */
#include <linux/err.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/rwsem.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/string.h>

#include "core/debug.h"
#include "core/uuid.h"
#include "tracker/tracker-int.h"

extern "C" {

int tr_reply(int err, const char *level, const char *fmt, ...)
{
	char msg[QXS_CMD_TEXT_SIZE];
	va_list args;

	if (!err)
		return tr_reply_ok();
	va_start(args, fmt);
	vsnprintf(msg, sizeof(msg), fmt, args);
	va_end(args);
	snprintf(cmd_error, QXS_CMD_TEXT_SIZE, "%d %s", err, msg);
	if (level)
		printk("%s" QXS_NAME ": %s", level, msg);
	return -err;
}

/*
 * What keeps a tracker of bdev from being hooked, checked under the write
 * lock right before hooking: its sectors hold another hookup's data or
 * the tracking bitmap's header or planes (its writes would overwrite
 * them), or the tracking-bitmap device is the source of a snapshot (a
 * bitmap page write held by its copy-on-write would wait for a bit test
 * behind a bit set that waits for that page). 0 or the refusal's reply.
 */
static int __tracker_conflict(const char *name, struct qxs_io_handle *orig)
{
	struct block_device *bdev = orig->pos.bdev;
	struct hookup_device *hk;

	hk = __find_hookup_by_bdev(HK_TRACKER, bdev);
	if (hk)
		return tr_reply(EBUSY, KERN_ERR, "%s: %s is already tracked by %s\n", name,
				orig->path, hk->name);
	if (tr_area_overlaps(bdev))
		return tr_reply(EBUSY, KERN_ERR, "%s: %s overlaps the tracking bitmap\n", name,
				orig->path);
	hk = __find_hookup_using(bdev);
	if (hk)
		return tr_reply(EBUSY, KERN_ERR, "%s: %s overlaps a device in use by %s\n", name,
				orig->path, hk->name);
	list_for_each_entry(hk, &qxs_all_hookups, list)
	{
		if (hk->ops->copy_on_write && hk->orig && tr_area_overlaps(hk->orig->pos.bdev))
			return tr_reply(
			    EBUSY, KERN_ERR,
			    "%s: the tracking bitmap lies on the snapshot source of %s\n", name,
			    hk->name);
	}
	return 0;
}

static struct tracker_struct *new_tracker(const char *name, struct qxs_io_handle *orig,
					  struct tr_entry *ent, const u8 *uuid)
{
	struct tracker_struct *tr;
	struct hookup_device *hk;

	tr = (struct tracker_struct *)ei_kmalloc(sizeof(*tr), GFP_NOIO);
	if (!tr)
		return NULL;
	memset(tr, 0, sizeof(*tr));
	hk = &tr->hk;
	hk->type = HK_TRACKER;
	hk->ops = &tracker_hookup_ops;
	strlcpy(hk->name, name, HOOKUP_NAME_SIZE);
	INIT_LIST_HEAD(&hk->list);
	atomic_set(&hk->ref_count, 0);
	rwlock_init(&hk->bo_lock);
	hk->orig = orig;
	hk->bitmap = trbm_h;
	hk->bm_offset = tr_plane(ent, tr_plane_index(ent)).start_sect;
	memcpy(tr->uu_current, uuid, sizeof(uuid_t));
	memcpy(tr->uu_saved, INVALID_UUID, sizeof(uuid_t));
	tr->tr_ent = ent;
	return tr;
}

int qxs_enable_tracker(const char *name, const char *orig, const u8 *uuid)
{
	struct qxs_io_handle *h;
	struct tracker_struct *tr;
	struct tr_entry *ent;
	sect_coverage p0, p1;
	BOOL taken;
	u64 n;
	int r;

	if (!tr_info)
		return tr_reply(ENXIO, KERN_ERR, "tracking bitmap device is not attached\n");
	ent = find_tr_entry(name, tr_valid_count());
	if (!ent)
		return tr_reply(ENOENT, KERN_ERR, "%s: no such tracker found\n", name);
	if (ent->tracker)
		return tr_reply(EALREADY, KERN_WARNING, "%s: alread enabled\n", name);

	/*
	 * Cached chunks of the device are dropped only once it is known to
	 * hold no other hookup's data: it may be a live snapshot's COW device,
	 * whose bitmap lives in the cache alone.
	 */
	qxs_info("opening %s for tracking target\n", orig);
	h = qxs_open((char *)orig, FMODE_READ, 0);
	if (IS_ERR(h)) {
		cancel_tr_entry(ent);
		return tr_reply(ENOTBLK, KERN_ERR, "fail to open block device\n");
	}

	n = bitmap_area_sectors(get_bdev_capacity(h->pos.bdev));
	p0 = tr_plane(ent, 0);
	p1 = tr_plane(ent, 1);
	if (p0.nr_sects != n || p1.nr_sects != p0.nr_sects) {
		cancel_tr_entry(ent);
		qxs_close(h, 0);
		return tr_reply(EINVAL, KERN_ERR,
				"%s: disk size may be changed.  you need to load the table again\n",
				name);
	}

	qxs_info("%s: enabling tracker bdev=%s uuid=%pU\n", name, orig, uuid);
	tr = new_tracker(name, h, ent, uuid);
	if (!tr) {
		cancel_tr_entry(ent);
		qxs_close(h, 0);
		return tr_reply(ENOMEM, KERN_ERR, "not enough memory\n");
	}

	hookup_get(&tr->hk);

	/*
	 * The slot links the tracker in the same step that hooks it: whoever
	 * finds a slot's link (a disable, a revert, the header's give-up)
	 * finds a registered tracker behind it.
	 */
	down_write(&qxs_all_hookups_lock);
	spin_lock(&tr_info_lock);
	taken = ent->tracker != NULL;
	spin_unlock(&tr_info_lock);
	if (taken)
		r = tr_reply(EALREADY, KERN_WARNING, "%s: alread enabled\n", name);
	else
		r = __tracker_conflict(name, h);
	if (!r) {
		r = __hook_make_request_fn(h->pos.bdev, &tr->hk);
		if (r == -ENOSPC)
			r = tr_reply(ENOSPC, KERN_ERR, "%s: no free hook for %s\n", name, orig);
		else if (r)
			r = tr_reply(EBUSY, KERN_ERR, "%s: %s is already tracked\n", name, orig);
	}
	if (!r) {
		invalidate_caches(h);
		spin_lock(&tr_info_lock);
		ent->tracker = tr;
		memcpy(ent->uuid, uuid, sizeof(uuid_t));
		spin_unlock(&tr_info_lock);
	}
	up_write(&qxs_all_hookups_lock);

	if (r) {
		/* never published: the enable's reference is the only one */
		if (!taken)
			cancel_tr_entry(ent);
		kfree(tr);
		qxs_close(h, 0);
		return r;
	}
	return tr_reply_ok();
}

int qxs_disable_tracker(const char *name)
{
	struct tr_entry *ent;

	if (!tr_info)
		return tr_reply(ENXIO, KERN_ERR, "tracking bitmap device is not attached\n");
	ent = find_tr_entry(name, TRACKER_MAX_ENTRIES);
	if (!ent)
		return tr_reply(ENOENT, KERN_ERR, "%s: no such tracker found\n", name);

	stop_tr_entry(ent, TRUE);
	return tr_reply_ok();
}

void qxs_tracker_info(const char *name)
{
	struct hookup_device *hk;

	/* held across the reply, so that no unhook frees the tracker meanwhile */
	down_read(&qxs_all_hookups_lock);
	hk = __find_hookup_by_name(HK_TRACKER, name);
	if (hk)
		snprintf(cmd_error, QXS_CMD_TEXT_SIZE, "%d\n%s\n%s\n", 0, hk->orig->path,
			 hk->bitmap->path);
	else
		snprintf(cmd_error, QXS_CMD_TEXT_SIZE, "%d\nNo such tracker\n", ENOENT);
	up_read(&qxs_all_hookups_lock);
}

void qxs_enum_trackers(void)
{
	qxs_enum_hookups(HK_TRACKER);
}

void qxs_get_uuid(const char *name)
{
	struct hookup_device *hk;
	uuid_t uu;

	cmd_error[0] = '\0';
	if (!name || !name_starts_graphic(name))
		return;
	down_read(&qxs_all_hookups_lock);
	hk = __find_hookup_by_name(HK_TRACKER, name);
	if (hk) {
		struct tracker_struct *tr = (struct tracker_struct *)hk;

		read_lock(&hk->bo_lock);
		memcpy(uu, tr->uu_current, sizeof(uuid_t));
		read_unlock(&hk->bo_lock);
		uuid_unparse(uu, cmd_error);
	}
	up_read(&qxs_all_hookups_lock);
}

} /* extern "C" */
