/*
 * zelsnap: plane switching. A switch makes the other plane of a tracker
 * current under a new uuid, so that a new change set starts, and keeps the
 * plane that was current readable under its uuid. While snapshots are
 * deactivated switches are queued, and the activation applies them with
 * the listed devices' file systems frozen.
 *
 * Lock order: qxs_all_hookups_lock (write), tr_info_lock, a tracker's
 * bo_lock (write). The dispatcher copies bm_offset and uu_current under
 * the read side of bo_lock, so it never sees half a switch.
 */
#include <linux/err.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/list.h>
#include <linux/lockdep.h>
#include <linux/rwsem.h>
#include <linux/semaphore.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/version.h>

#include "core/debug.h"
#include "core/uuid.h"
#include "tracker/tracker-int.h"

extern "C" {

LIST_HEAD(pending_planes);

/* one device frozen by the activation that runs */
struct frozen_bdev {
	struct qxs_io_handle *ioh;
	struct super_block *sb; /* what freeze_bdev returned, handed back to thaw_bdev */
	struct list_head list;
};

/* most recently frozen first; belongs to the activation holding activation_sem */
static LIST_HEAD(frozen_bdevs);
static QXS_DEFINE_SEMAPHORE(activation_sem);

static int queue_switch(const char *name, const u8 *uuid)
{
	struct pending_plane *pp;

	pp = (struct pending_plane *)ei_kmalloc(sizeof(*pp), GFP_NOIO);
	if (!pp) {
		qxs_write_once(qxs_vars.emergency_stop, 1);
		qxs_err("Not enough memory.  Stop snapshot.\n");
		return tr_reply(ENOMEM, NULL, "not enough memory\n");
	}
	memset(pp->name, 0, sizeof(pp->name));
	strncpy(pp->name, name, sizeof(pp->name) - 1);
	memcpy(pp->uuid, uuid, sizeof(uuid_t));
	list_add(&pp->list, &pending_planes);
	return tr_reply_ok();
}

int qxs_switch_plane(const char *name, const u8 *uuid)
{
	struct tracker_struct *tr;
	struct tr_entry *ent;
	u32 cur;
	int idx;

	lockdep_assert_held_write(&qxs_all_hookups_lock);

	if (qxs_read_once(qxs_vars.snapshot_deactivated))
		return queue_switch(name, uuid);
	if (!tr_info)
		return tr_reply(ENXIO, KERN_ERR, "tracking bitmap device is not attached\n");
	ent = find_tr_entry(name, TRACKER_MAX_ENTRIES);
	if (!ent)
		return tr_reply(ENOENT, KERN_ERR, "%s: no such tracker found\n", name);
	/* trackers are unhooked only under the write lock held here: tr stays */
	tr = ent->tracker;
	if (!tr)
		return tr_reply(ENOENT, KERN_ERR, "%s: not enabled tracker\n", name);

	qxs_info("%s: switching plane uuid=%pU\n", name, uuid);
	spin_lock(&tr_info_lock);
	write_lock(&tr->hk.bo_lock);
	cur = le32_to_cpu(ent->cur_plane);
	idx = (cur & TR_PLANE_INDEX) ? 0 : 1;
	ent->cur_plane = cpu_to_le32((cur & ~TR_PLANE_INDEX) | (u32)idx);
	memcpy(tr->uu_saved, ent->uuid, sizeof(uuid_t));
	memcpy(tr->uu_current, uuid, sizeof(uuid_t));
	memcpy(ent->uuid, uuid, sizeof(uuid_t));
	tr->hk.bm_offset = tr_plane(ent, idx).start_sect;
	tr->switches++;
	write_unlock(&tr->hk.bo_lock);
	spin_unlock(&tr_info_lock);
	return tr_reply_ok();
}

void freeze_all_bdevs(char *devs)
{
	struct frozen_bdev *fb;
	struct qxs_io_handle *h;
	char *word;

	while (devs && *devs) {
		word = get_first_word(&devs);
		if (!word)
			continue;
		fb = (struct frozen_bdev *)ei_kmalloc(sizeof(*fb), GFP_KERNEL);
		if (!fb) {
			qxs_err("not enough memory to freeze %s", word);
			continue;
		}
		h = qxs_open(word, FMODE_READ, 0);
		if (IS_ERR(h)) {
			qxs_err("fail to open block device %s", word);
			kfree(fb);
			continue;
		}
		qxs_debug("freezing %s", h->path);
		fb->ioh = h;
		fb->sb = freeze_bdev(h->pos.bdev);
		list_add(&fb->list, &frozen_bdevs);
	}
}

void thaw_all_bdevs(void)
{
	struct frozen_bdev *fb;

	while (!list_empty(&frozen_bdevs)) {
		fb = list_first_entry(&frozen_bdevs, struct frozen_bdev, list);
		list_del(&fb->list);
		qxs_debug("thawing %s", fb->ioh->path);
		thaw_bdev(fb->ioh->pos.bdev, fb->sb);
		qxs_close(fb->ioh, 0);
		kfree(fb);
	}
}

void qxs_switch_pending_planes(char *devs)
{
	struct pending_plane *pp;

	down(&activation_sem);
	freeze_all_bdevs(devs);

	down_write(&qxs_all_hookups_lock);
	qxs_write_once(qxs_vars.snapshot_deactivated, 0);
	while (!list_empty(&pending_planes)) {
		pp = list_first_entry(&pending_planes, struct pending_plane, list);
		list_del(&pp->list);
		qxs_switch_plane(pp->name, pp->uuid);
		kfree(pp);
	}
	/* every write from here on sees the snapshots active and the new planes together */
	up_write(&qxs_all_hookups_lock);

	thaw_all_bdevs();
	up(&activation_sem);
}

void drop_pending_planes(void)
{
	struct pending_plane *pp;

	down_write(&qxs_all_hookups_lock);
	while (!list_empty(&pending_planes)) {
		pp = list_first_entry(&pending_planes, struct pending_plane, list);
		list_del(&pp->list);
		qxs_warn("%s: pending plane switch dropped uuid=%pU\n", pp->name, pp->uuid);
		kfree(pp);
	}
	up_write(&qxs_all_hookups_lock);
}

} /* extern "C" */
