/*
 * zelsnap: the snapshot target's registration, constructor and destructor,
 * the device-mapper support operations and the snapshot listings.
 *
 * A snapshot is a hookup of type HK_SNAPSHOT on its original device. The
 * table holds one reference for as long as it exists; every read in flight
 * holds one more (snap-read.cpp), every captured write one of its own.
 */
#include <linux/err.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/list.h>
#include <linux/module.h>
#include <linux/rwsem.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/string.h>

#include "compat/compat.h"
#include "core/debug.h"
#include "core/qxsworker.h"
#include "core/uuid.h"
#include "hookup/hookup_int.h"
#include "snapshot/snap-int.h"
#include "tracker/tracker.h"

extern "C" {

struct target_type qxsnap_target = {
    .features = 0,
    .name = "zelsnap",
    .module = THIS_MODULE,
    .version = {(ZELSNAP_RELEASE_CODE >> 16) & 0xff, (ZELSNAP_RELEASE_CODE >> 8) & 0xff,
		ZELSNAP_RELEASE_CODE & 0xff},
    .ctr = qxsnap_ctr,
    .dtr = qxsnap_dtr,
    .map = qxsnap_map,
    .end_io = NULL,
    .status = NULL,
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 32)
    .merge = qxsnap_merge,
    .iterate_devices = qxsnap_iterate_devices,
#endif
    .list = {},
};

int dm_qxsnap_init(void)
{
	int r;

	qxs_info("Initializing qxsnap device mapper\n");
	r = dm_register_target(&qxsnap_target);
	if (r) {
		qxs_err("qxsnap target register failed %d", r);
		return r;
	}
	return 0;
}

void dm_qxsnap_exit(void)
{
	dm_unregister_target(&qxsnap_target);
	qxs_info("qxsnap device mapper terminated\n");
}

static void snapshot_init_bitmap(struct hookup_device *hk, struct ioh_bitmap *bm)
{
	/* a snapshot's bm_offset never changes; its pages carry no stamp */
	bm->ioh = hk->cow;
	bm->offset = hk->bm_offset;
	memset(bm->uuid, 0, sizeof(uuid_t));
	bm->memory_only = ((struct snapshot_struct *)hk)->memory_bitmap;
}

static BOOL snapshot_readout_bitmap(struct hookup_device *hk, struct ioh_bitmap *bm)
{
	snapshot_init_bitmap(hk, bm);
	return TRUE;
}

static int snapshot_chunk_unsaved(struct hookup_device *hk, pagechunk_t k)
{
	return chunk_set_add(&container_of(hk, struct snapshot_struct, hk)->unsaved, k);
}

static void snapshot_release(struct hookup_device *hk)
{
	chunk_set_free(&container_of(hk, struct snapshot_struct, hk)->unsaved);
	if (hk->cow) {
		qxs_info("closing backing device %s\n", hk->cow->path);
		qxs_close(hk->cow, 1);
	}
}

/*
 * The whole COW device, saved chunks at the original's sectors, then the
 * bitmap; and every device it reaches through device-mapper.
 */
static BOOL snapshot_uses_sectors(struct hookup_device *hk, struct block_device *bdev)
{
	return hk->cow && reach_meets(&((struct snapshot_struct *)hk)->cow_reach, bdev);
}

const struct hookup_ops snapshot_hookup_ops = {
    .capture_work = read_original,
    .capture_wq = &qxsw_top,
    .copy_on_write = TRUE,
    .paused_while_deactivated = TRUE,
    .stamped_pages = FALSE,
    .persistent_pages = FALSE,
    .before_write = NULL,
    .init_bitmap = snapshot_init_bitmap,
    .readout_bitmap = snapshot_readout_bitmap,
    .chunk_unsaved = snapshot_chunk_unsaved,
    .release = snapshot_release,
    .uses_sectors = snapshot_uses_sectors,
};

/*
 * No two originals may share a sector (a partition and its whole disk): a
 * write there would meet two snapshots. The COW device must not
 * share sectors with its own original, with another COW device or the
 * tracking-bitmap device (their saved chunks and bitmaps would overwrite
 * each other; the tracker table holds its header and planes whether a
 * tracker is enabled or not), nor with any snapshot's original;
 * and no original may be another snapshot's COW device: its COW writes come
 * from the worker that would have to save them, which would then wait for
 * itself. Each rule holds for every device that the named ones reach
 * through device-mapper: a held write is sent on from a worker, and a
 * mapped device passes it to the devices below.
 */
/* a device whose I/O this snapshot's map serves, on the workers that would wait for it */
static BOOL served_by(struct hookup_device *hk, struct block_device *bdev)
{
	return hk->type == HK_SNAPSHOT && ((struct snapshot_struct *)hk)->disk == bdev->bd_disk;
}

static BOOL reach_served_by(struct hookup_device *hk, const struct bdev_reach *r)
{
	unsigned int i;

	for (i = 0; i < r->nr; i++) {
		if (served_by(hk, r->bdev[i]))
			return TRUE;
	}
	return FALSE;
}

static BOOL reach_used_by(struct hookup_device *hk, const struct bdev_reach *r)
{
	unsigned int i;

	for (i = 0; i < r->nr; i++) {
		if (hk->ops->uses_sectors(hk, r->bdev[i]))
			return TRUE;
	}
	return FALSE;
}

/*
 * The whole tracking-bitmap device, attached or not to a tracker: its
 * header is there, and a table load may place planes anywhere on it.
 * trbm_h is set before anything can construct and kept until unload.
 */
static BOOL reach_holds_tracking_bitmap(const struct bdev_reach *r)
{
	return trbm_h && reach_meets(r, trbm_h->pos.bdev);
}

/* the registered hookups, then those still draining: both keep their devices */
#define for_each_hookup_in_use(hk, lists, i)                                                       \
	for (i = 0; i < ARRAY_SIZE(lists); i++)                                                    \
	list_for_each_entry(hk, lists[i], list)

int __qxsnap_conflict(const struct bdev_reach *o, const struct bdev_reach *c, BOOL cow_too)
{
	struct list_head *const lists[] = {&qxs_all_hookups, &qxs_retired_hookups};
	struct hookup_device *hk;
	struct snapshot_struct *ss;
	unsigned int i;

	lockdep_assert_held(&qxs_all_hookups_lock);
	for_each_hookup_in_use(hk, lists, i)
	{
		if (reach_served_by(hk, o) || (cow_too && reach_served_by(hk, c)))
			return QXSNAP_SERVED;
	}
	for_each_hookup_in_use(hk, lists, i)
	{
		ss = (struct snapshot_struct *)hk;
		if (hk->type == HK_SNAPSHOT && reaches_meet(&ss->orig_reach, o))
			return QXSNAP_SAME_DEVICE;
	}
	if (!cow_too)
		return QXSNAP_FREE;

	if (reaches_meet(o, c) || reach_holds_tracking_bitmap(c))
		return QXSNAP_COW_IN_USE;
	for_each_hookup_in_use(hk, lists, i)
	{
		ss = (struct snapshot_struct *)hk;
		if (hk->type == HK_SNAPSHOT) {
			if (reaches_meet(&ss->orig_reach, c) || reaches_meet(&ss->cow_reach, c) ||
			    reaches_meet(&ss->cow_reach, o))
				return QXSNAP_COW_IN_USE;
			continue;
		}
		if (reach_used_by(hk, c))
			return QXSNAP_COW_IN_USE;
		/* a tracker's header and planes: their writes must never be held */
		if (reach_used_by(hk, o))
			return QXSNAP_ORIG_IN_USE;
	}
	return QXSNAP_FREE;
}

/* the log line of a refusal and the constructor's error */
static int report_conflict(int conflict)
{
	if (conflict == QXSNAP_SAME_DEVICE)
		qxs_err("multiple snapshots on the same device\n");
	else if (conflict == QXSNAP_SERVED)
		qxs_err("a snapshot device cannot be the original or the cow backing device\n");
	else if (conflict == QXSNAP_ORIG_IN_USE)
		qxs_err("original device holds the tracking bitmap\n");
	else
		qxs_err("cow backing device overlaps a device in use\n");
	return conflict == QXSNAP_ORIG_IN_USE ? -EBUSY : -EINVAL;
}

static int qxsnap_conflict(const struct bdev_reach *orig, const struct bdev_reach *cow,
			   BOOL cow_too)
{
	int conflict;

	down_read(&qxs_all_hookups_lock);
	conflict = __qxsnap_conflict(orig, cow, cow_too);
	up_read(&qxs_all_hookups_lock);
	return conflict;
}

/* the constructor's steps log under its own name */
#define ctr_debug(fmt, ...) qxs_debug_at("qxsnap_ctr", __LINE__, 0, fmt, ##__VA_ARGS__)

/* what the table line gives */
struct qxsnap_args {
	const char *name;
	const char *orig_path;
	const char *cow_path;
	const char *uuid_text; /* null without the fourth argument */
	uuid_t uuid;
};

static int qxsnap_parse(unsigned int argc, char **argv, struct qxsnap_args *a)
{
	if (qxs_emergency_stopped()) {
		qxs_err("operation blocked");
		return -EIO;
	}
	if (argc != 3 && argc != 4) {
		qxs_err("invalid argument count=%d\n", argc);
		return -EINVAL;
	}
	/*
	 * Every user of a hookup's name expects it whole and terminated in its
	 * field: a name that would have to be cut could not be found again.
	 */
	if (strlen(argv[0]) >= HOOKUP_NAME_SIZE) {
		qxs_err("snapshot name too long\n");
		return -EINVAL;
	}
	a->name = argv[0];
	a->orig_path = argv[1];
	a->cow_path = argv[2];
	a->uuid_text = argc == 4 ? argv[3] : NULL;
	return 0;
}

/*
 * Both devices are opened without dropping what the cache holds for them,
 * and a refused table closes them the same way: a table may name the COW
 * device of a live snapshot, whose chunk bitmap lives in the cache only.
 * Their entries are dropped once the checks have shown that no other
 * hookup uses them (qxsnap_publish).
 */
static int qxsnap_open(const struct qxsnap_args *a, struct qxs_io_handle **orig,
		       struct qxs_io_handle **cow)
{
	qxs_info("opening %s for original device\n", a->orig_path);
	*orig = qxs_open((char *)a->orig_path, FMODE_READ, 0);
	if (IS_ERR(*orig)) {
		qxs_err("qxs_open failed\n");
		return PTR_ERR(*orig);
	}
	qxs_info("opening %s for cow backing device\n", a->cow_path);
	*cow = qxs_open((char *)a->cow_path, FMODE_READ | FMODE_WRITE, 0);
	if (IS_ERR(*cow)) {
		qxs_err("qxs_open failed\n");
		qxs_close(*orig, 0);
		return PTR_ERR(*cow);
	}
	return 0;
}

/* what the checks find out about the opened devices, for the record */
struct qxsnap_devs {
	struct bdev_reach orig_reach;
	struct bdev_reach cow_reach;
	u64 bm_offset; /* where the COW bitmap starts */
};

/* the checks of the opened devices */
static int qxsnap_check(struct dm_target *ti, struct qxsnap_args *a, struct qxs_io_handle *orig,
			struct qxs_io_handle *cow, struct qxsnap_devs *devs)
{
	u64 cap_orig, cap_cow, cap_data, cap_bm;
	int conflict, r;

	if (a->uuid_text && uuid_parse(a->uuid_text, a->uuid)) {
		qxs_err("invalid uuid %s\n", a->uuid_text);
		return -EINVAL;
	}
	r = qxsnap_reach_of(orig, &devs->orig_reach);
	if (!r)
		r = qxsnap_reach_of(cow, &devs->cow_reach);
	if (r)
		return r;
	conflict = qxsnap_conflict(&devs->orig_reach, &devs->cow_reach, FALSE);
	if (conflict)
		return report_conflict(conflict);

	cap_orig = get_bdev_capacity(orig->pos.bdev);
	cap_cow = get_bdev_capacity(cow->pos.bdev);
	ctr_debug("orig=%llx cow=%llx\n", (unsigned long long)cap_orig,
		  (unsigned long long)cap_cow);
	/* the mirror of the original, then one bitmap page per 32640 chunks */
	cap_data = cow_bitmap_start(cap_orig);
	cap_bm = cow_min_sectors(cap_orig) - cap_data;
	ctr_debug("orig=%llx bm=%llx\n", (unsigned long long)cap_data, (unsigned long long)cap_bm);
#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 19)
	/*
	 * Device-mapper of these kernels checks no table against the devices
	 * it names: a read past the original's end would ask for a bitmap page
	 * past the COW device's and stop every snapshot.
	 */
	if (ti->len > cap_orig || ti->begin > cap_orig - ti->len) {
		qxs_err("table of %llu sectors at %llu reaches past the original device of %llu "
			"sectors\n",
			(unsigned long long)ti->len, (unsigned long long)ti->begin,
			(unsigned long long)cap_orig);
		return -EINVAL;
	}
#endif
	if (cap_cow < cap_data + cap_bm) {
		qxs_err("cow backing device is too small.  %llx sectors requried, but cow has %llx "
			"sectors\n",
			(unsigned long long)(cap_data + cap_bm), (unsigned long long)cap_cow);
		return -EINVAL;
	}
	conflict = qxsnap_conflict(&devs->orig_reach, &devs->cow_reach, TRUE);
	if (conflict)
		return report_conflict(conflict);

#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 19)
#if ZELSNAP_RELEASE_CODE >= KERNEL_VERSION(1, 0, 2)
	ctr_debug("inheriting restrictions");
#endif
	inherit_restrictions(&ti->limits, orig->pos.bdev);
#endif
	devs->bm_offset = cap_data;
	return 0;
}

/* the record, holding the table's reference and both devices; null on no memory */
static struct snapshot_struct *qxsnap_build(struct dm_target *ti, const struct qxsnap_args *a,
					    struct qxs_io_handle *orig, struct qxs_io_handle *cow,
					    const struct qxsnap_devs *devs)
{
	struct snapshot_struct *ss;
	struct hookup_device *hk;

	ctr_debug("allocating memory for snapshot structure");
	ss = (struct snapshot_struct *)ei_kmalloc(sizeof(*ss), GFP_NOIO);
	if (!ss) {
		qxs_err("kmalloc failed\n");
		return NULL;
	}
	chunk_set_init(&ss->unsaved);
	hk = &ss->hk;
	hk->type = HK_SNAPSHOT;
	hk->ops = &snapshot_hookup_ops;
	memcpy(hk->name, a->name, strlen(a->name) + 1);
	INIT_LIST_HEAD(&hk->list);
	atomic_set(&hk->ref_count, 0);
	rwlock_init(&hk->bo_lock);
	ctr_debug("retain snapshot");
	hookup_get(hk);
	hk->cow = cow;
	hk->orig = orig;
	hk->bm_offset = devs->bm_offset;
	hk->o_master = NULL;
	hk->o_sc.start_sect = 0;
	hk->o_sc.nr_sects = 0;
	hk->o_make_request_fn = NULL;
	ss->disk = dm_disk(dm_table_get_md(ti->table));
	ss->orig_reach = devs->orig_reach;
	ss->cow_reach = devs->cow_reach;
	/* taken once: a later change of the parameter is for later snapshots */
	ss->memory_bitmap = qxs_read_once(qxs_vars.on_memory_bitmap) != 0;
	ctr_debug("snapshot structure is ready");
	return ss;
}

/*
 * Hooks the snapshot, and switches the plane of the original's tracker
 * when the table asks for it, under one hold of the write lock.
 */
static int qxsnap_publish(const struct qxsnap_args *a, struct snapshot_struct *ss)
{
	struct hookup_device *hk = &ss->hk, *tracker;
	int conflict, r;

	/* the tracker is looked for under the write lock, below */
	if (a->uuid_text)
		ctr_debug("looking for an associated tracker");
	ctr_debug("trying to hook make_request_fn");
	down_write(&qxs_all_hookups_lock);
	ctr_debug("hooking make_request_fn");
	/*
	 * The checks ran under the read lock; a constructor for an overlapping
	 * device may have hooked since. Checking again under the write lock
	 * makes the check and the hooking one step.
	 */
	conflict = __qxsnap_conflict(&ss->orig_reach, &ss->cow_reach, TRUE);
	if (conflict) {
		up_write(&qxs_all_hookups_lock);
		return report_conflict(conflict);
	}
	r = __hook_make_request_fn(hk->orig->pos.bdev, hk);
	if (r) {
		up_write(&qxs_all_hookups_lock);
		if (r == -EEXIST)
			return report_conflict(QXSNAP_SAME_DEVICE);
		qxs_err("cannot hook %s (%d)\n", hk->orig->path, -r);
		return r;
	}
	ctr_debug("hooked");
	/* data cached during an earlier opening is read again from the disks */
	invalidate_caches(hk->orig);
	invalidate_caches(hk->cow);

	/*
	 * The tracker of the original starts its new change set here, so that
	 * the dispatcher sees the snapshot and the new plane together. It is
	 * looked up under the lock: the one a lookup found before it may have
	 * been disabled since, or another enabled.
	 */
	if (a->uuid_text) {
		tracker = __find_hookup_by_bdev(HK_TRACKER, hk->orig->pos.bdev);
		if (tracker) {
			ctr_debug("switching plane");
			qxs_switch_plane(tracker->name, a->uuid);
			ctr_debug("switched");
		}
	}
	up_write(&qxs_all_hookups_lock);
	return 0;
}

/*
 * Constructs a snapshot. The table line:
 *
 *   0 <len> zelsnap <name> <orig_path> <cow_path> [<uuid>]
 *
 * len        the original device's size in sectors (reads map sector s of
 *            the snapshot to sector s of the original)
 * name       the snapshot's name, at most 255 characters: listed by
 *            "enum_snapshots", asked for by "snapshot_info"
 * orig_path  the device to snapshot, opened read-only
 * cow_path   the copy-on-write device, opened read-write: each saved chunk
 *            at its own sectors, then the chunk bitmap from the original's
 *            size rounded up to 8 sectors; it holds at least that plus 8
 *            sectors per 32640 chunks, rounded up to 8 pages
 * uuid       the new plane uuid of the original's tracker, switched at the
 *            moment the snapshot starts
 */
int qxsnap_ctr(struct dm_target *ti, unsigned int argc, char **argv)
{
	struct qxs_io_handle *orig = NULL, *cow = NULL;
	struct snapshot_struct *ss;
	struct qxsnap_devs devs;
	struct qxsnap_args a;
	int r;

	qxs_info("constructing qxsnap\n");
	r = qxsnap_parse(argc, argv, &a);
	if (r)
		return r;
	r = qxsnap_open(&a, &orig, &cow);
	if (r)
		return r;
	r = qxsnap_check(ti, &a, orig, cow, &devs);
	if (r)
		goto out_close;
	ss = qxsnap_build(ti, &a, orig, cow, &devs);
	if (!ss) {
		r = -ENOMEM;
		goto out_close;
	}
	r = qxsnap_publish(&a, ss);
	if (r)
		goto out_free;
	ti->private_ = ss;
	ctr_debug("all set");
	return 0;

out_free:
	/* never published: nothing else can hold a reference */
	kfree(ss);
out_close:
	qxs_close(orig, 0);
	qxs_close(cow, 0);
	return r;
}

/*
 * Waits until hk, already unhooked, is held by the table alone: every read
 * and every captured write that still holds it has run its last step (their
 * steps run on qxsw_top and qxsw_bot, and between them wait for device I/O
 * that completes on its own); then drains both queues.
 */
static void qxsnap_drain(struct hookup_device *hk)
{
	hookup_wait_sole(hk);
	flush_qxsworkqueue(qxsw_top);
	flush_qxsworkqueue(qxsw_bot);
}

/*
 * The writes of saved chunks (and of bitmap pages kept on the device) are
 * started by the copy-on-write work without anyone waiting for them: when
 * the snapshot's last work item has ended, some may still be on their way
 * to the COW device. Waits until each has reached it, so that closing the
 * device gives it back with nothing of the snapshot still to land on it.
 * Nothing starts a new one any more. An entry's lock is held for writing
 * from the submission of its I/O to its completion: an entry whose lock
 * cannot be had for reading is waited for, held by a reference of its own.
 */
static void qxsnap_wait_cow_writes(struct qxs_io_handle *cow)
{
	struct block_device *bdev = cow->pos.bdev;
	struct qxs_cache *cache, *busy;

	for (;;) {
		busy = NULL;
		spin_lock(&qxs_all_caches_lock);
		list_for_each_entry(cache, &qxs_all_caches, ac_list)
		{
			if (cache->pos.bdev != bdev)
				continue;
			if (down_read_trylock(&cache->lock)) {
				up_read(&cache->lock);
				continue;
			}
			cache_get(cache);
			busy = cache;
			break;
		}
		spin_unlock(&qxs_all_caches_lock);
		if (!busy)
			return;
		down_read(&busy->lock);
		up_read(&busy->lock);
		qxs_put_iocache(busy);
	}
}

void qxsnap_dtr(struct dm_target *ti)
{
	struct snapshot_struct *ss = (struct snapshot_struct *)ti->private_;
	BOOL unhooked;

	qxs_info("destructing qxsnap\n");
	if (!ss) {
		flush_qxsworkqueue(qxsw_top);
		flush_qxsworkqueue(qxsw_bot);
		return;
	}

	down_write(&qxs_all_hookups_lock);
	unhooked = __restore_hook(ss->hk.orig->pos.bdev, &ss->hk);
	if (unhooked)
		__hookup_retire(&ss->hk);
	up_write(&qxs_all_hookups_lock);

	if (!unhooked) {
		/* the snapshot stays registered for good, with its reference and devices */
		flush_qxsworkqueue(qxsw_top);
		flush_qxsworkqueue(qxsw_bot);
		return;
	}
	/*
	 * Nothing can capture a write for the snapshot any more. Waiting for
	 * the work still in flight before the table's reference goes means
	 * that the devices are closed, and no work of this module is left for
	 * the snapshot, once the table is gone.
	 */
	qxsnap_drain(&ss->hk);
	qxsnap_wait_cow_writes(ss->hk.cow);
	ti->private_ = NULL;
	/* a table loaded meanwhile cannot have taken the devices: they go back now */
	hookup_put_retired(&ss->hk);
}

#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 32)
int qxsnap_merge(struct dm_target *ti, struct bvec_merge_data *bvm, struct bio_vec *biovec,
		 int max_size)
{
	struct snapshot_struct *ss = (struct snapshot_struct *)ti->private_;
	struct block_device *bdev = ss->hk.orig->pos.bdev;
	struct request_queue *q = bdev_get_queue(bdev);
	int n;

	if (!q->merge_bvec_fn)
		return max_size;
	bvm->bi_bdev = bdev;
	n = q->merge_bvec_fn(q, bvm, biovec);
	return n < max_size ? n : max_size;
}

int qxsnap_iterate_devices(struct dm_target *ti, iterate_devices_callout_fn fn, void *data)
{
	struct snapshot_struct *ss = (struct snapshot_struct *)ti->private_;
	struct qxs_io_handle *orig = ss->hk.orig;
	struct dm_dev dev;

	memset(&dev, 0, sizeof(dev));
	dev.bdev = orig->pos.bdev;
	dev.mode = orig->mode;
	/* the name is shown as a string: keep it terminated */
	snprintf(dev.name, sizeof(dev.name), "%s", orig->path);
	return fn(ti, &dev, 0, ti->len, data);
}
#endif

void qxs_enum_snapshots(void)
{
	qxs_enum_hookups(HK_SNAPSHOT);
}

void qxs_snapshot_info(const char *name)
{
	struct hookup_device *hk;

	/* held across the reply, so that no destructor frees the snapshot meanwhile */
	down_read(&qxs_all_hookups_lock);
	hk = __find_hookup_by_name(HK_SNAPSHOT, name);
	if (hk)
		snprintf(cmd_error, QXS_CMD_TEXT_SIZE, "%d\n%s\n%s\n", 0, hk->orig->path,
			 hk->cow->path);
	else
		snprintf(cmd_error, QXS_CMD_TEXT_SIZE, "%d\nNo such snapshot\n", ENOENT);
	up_read(&qxs_all_hookups_lock);
}

} /* extern "C" */
