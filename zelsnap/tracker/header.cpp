/*
 * zelsnap: the tracking-bitmap device's header. Attach at module start,
 * detach at unload, the listing of the table, cancelling every tracker and
 * the dirty flag.
 *
 * The dirty flag on disk says whether the bitmaps may miss a change. It is
 * set at attach, and cleared by "clear_dirtyflag" only after every bit of
 * every write that went down before has reached its page on disk. From
 * then on the first tracked write sets it again, and that write is not
 * passed down before the header saying dirty is on disk: a crash can leave
 * a clean header only with every completed write marked.
 *
 * hdr_state follows the header on disk:
 *   HDR_DIRTY     dirty on disk; tracked writes go down at once.
 *   HDR_CLEANING  dirty on disk, "clear_dirtyflag" is writing the pages;
 *                 the first tracked write meanwhile turns it back to
 *                 HDR_DIRTY, so that the pass writes no clean header.
 *   HDR_CLEAN     a clean header is on disk or on its way, or may be there
 *                 after a header write failed; the next tracked write has
 *                 the header written dirty before it goes down.
 *   HDR_REDIRTYING that header write is queued or running; tracked writes
 *                 wait for it. It is tried a few times; when every try
 *                 fails, the disk may still say clean while those writes
 *                 go down, so every tracker's history is dropped and the
 *                 trackers are disabled before the writes are let go, and
 *                 the state returns to HDR_CLEAN (hdr_given_up counts this).
 * Transitions happen under tr_info_lock; the writes' fast path reads the
 * state without it. Header writes are serialised by hdr_sem, which is
 * never taken with a hookup lock held.
 */
#include <linux/delay.h>
#include <linux/err.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/rwsem.h>
#include <linux/semaphore.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/wait.h>

#include "core/debug.h"
#include "core/qxsworker.h"
#include "core/uuid.h"
#include "tracker/tracker-int.h"

extern "C" {

struct tracker_info *tr_info;
struct qxs_io_handle *trbm_h;
struct qxs_cache *trinfo_c;

#define HDR_DIRTY 0
#define HDR_CLEANING 1
#define HDR_CLEAN 2
#define HDR_REDIRTYING 3

static int hdr_state;
/* re-dirtyings that failed and disabled the trackers; under tr_info_lock */
static unsigned int hdr_given_up;
static struct semaphore hdr_sem;
/* waiters for the dirty header; the one work item that writes it */
static DECLARE_WAIT_QUEUE_HEAD(hdr_wait);
static struct work_struct redirty_work;

int tr_valid_count(void)
{
	u32 n = le32_to_cpu(tr_info->cnt);

	return n > TRACKER_MAX_ENTRIES ? TRACKER_MAX_ENTRIES : (int)n;
}

struct tr_entry *find_tr_entry(const char *name, int n)
{
	int i;

	for (i = 0; i < n && i < TRACKER_MAX_ENTRIES; i++) {
		if (!strncmp(tr_info->tr[i].name, name, TRACKER_NAME_SIZE))
			return &tr_info->tr[i];
	}
	return NULL;
}

void __cancel_tr_entry(struct tr_entry *ent)
{
	lockdep_assert_held(&tr_info_lock);
	memcpy(ent->uuid, INVALID_UUID, sizeof(uuid_t));
	ent->cur_plane = cpu_to_le32(le32_to_cpu(ent->cur_plane) & TR_CANCEL_MASK);
}

void __drop_tr_history(struct tr_entry *ent)
{
	struct tracker_struct *tr = ent->tracker;

	lockdep_assert_held(&tr_info_lock);
	__cancel_tr_entry(ent);
	if (tr) {
		write_lock(&tr->hk.bo_lock);
		memcpy(tr->uu_current, INVALID_UUID, sizeof(uuid_t));
		memcpy(tr->uu_saved, INVALID_UUID, sizeof(uuid_t));
		tr->hk.bm_offset = tr_plane(ent, 0).start_sect;
		write_unlock(&tr->hk.bo_lock);
	}
}

void cancel_tr_entry(struct tr_entry *ent)
{
	spin_lock(&tr_info_lock);
	__cancel_tr_entry(ent);
	spin_unlock(&tr_info_lock);
}

void unhook_tracker(struct tracker_struct *tr)
{
	BOOL unhooked;

	down_write(&qxs_all_hookups_lock);
	unhooked = __restore_hook(tr->hk.orig->pos.bdev, &tr->hk);
	up_write(&qxs_all_hookups_lock);
	if (unhooked)
		hookup_put(&tr->hk);
}

void stop_tr_entry(struct tr_entry *ent, BOOL cancel)
{
	struct tracker_struct *tr;

	/* one step: a revert that still finds its tracker linked finds its slot whole */
	spin_lock(&tr_info_lock);
	tr = ent->tracker;
	ent->tracker = NULL;
	if (cancel)
		__cancel_tr_entry(ent);
	spin_unlock(&tr_info_lock);
	if (tr)
		unhook_tracker(tr);
}

/* sect_coverage of bdev on its whole disk */
static sect_coverage bdev_on_disk(struct block_device *bdev)
{
	sect_coverage sc = {get_bdev_start_sect(bdev), get_bdev_capacity(bdev)};

	return sc;
}

static BOOL area_meets(sect_coverage dev, u64 base, sect_coverage area)
{
	area.start_sect += base;
	return area.nr_sects && intersection(dev, area).nr_sects != 0;
}

BOOL tr_area_overlaps(struct block_device *bdev)
{
	struct block_device *trbm;
	sect_coverage dev, header = {0, QXS_CHUNK_SECTORS};
	u64 base;
	BOOL hit;
	int i;

	if (!tr_info)
		return FALSE;
	trbm = trbm_h->pos.bdev;
	if (trbm->bd_contains != bdev->bd_contains)
		return FALSE;
	dev = bdev_on_disk(bdev);
	base = get_bdev_start_sect(trbm);

	spin_lock(&tr_info_lock);
	hit = area_meets(dev, base, header);
	for (i = 0; !hit && i < tr_valid_count(); i++)
		hit = area_meets(dev, base, tr_plane(&tr_info->tr[i], 0)) ||
		      area_meets(dev, base, tr_plane(&tr_info->tr[i], 1));
	spin_unlock(&tr_info_lock);
	return hit;
}

void print_tr_entries(void)
{
	int i;

	if (!tr_info)
		return;
	for (i = 0; i < tr_valid_count(); i++) {
		struct tr_entry ent;
		char name[TRACKER_NAME_SIZE + 1];
		sect_coverage p0, p1;

		/* a running revert changes its slot meanwhile: list one whole state of it */
		spin_lock(&tr_info_lock);
		ent = tr_info->tr[i];
		spin_unlock(&tr_info_lock);
		p0 = tr_plane(&ent, 0);
		p1 = tr_plane(&ent, 1);
		/* a name of 12 characters fills its field without a terminator */
		memcpy(name, ent.name, TRACKER_NAME_SIZE);
		name[TRACKER_NAME_SIZE] = '\0';
		qxs_info("  name=%s uuid=%pU plane=%x\n", name, ent.uuid,
			 le32_to_cpu(ent.cur_plane));
		qxs_info("  plane0=(%llu, %llu) plan1=(%llu, %llu)\n",
			 (unsigned long long)p0.start_sect, (unsigned long long)p0.nr_sects,
			 (unsigned long long)p1.start_sect, (unsigned long long)p1.nr_sects);
	}
}

void disable_all_trackers(void)
{
	BOOL keep = qxs_read_once(qxs_vars.force_continue_tracking_on_boot) != 0;
	int i, n;

	if (!tr_info)
		return;
	n = tr_valid_count();
	/* the tracker goes whatever the slot keeps: no link may outlive it */
	for (i = 0; i < n; i++)
		stop_tr_entry(&tr_info->tr[i], !keep);
	if (!keep) {
		spin_lock(&tr_info_lock);
		tr_info->cnt = cpu_to_le32(0);
		spin_unlock(&tr_info_lock);
	}
}

/* runs one read or write of the header's entry and waits: the entry's error */
static int header_io(BOOL write)
{
	struct qxs_io_context ctx;

	memset(&ctx, 0, sizeof(ctx));
	__setup_work_on_endio(NULL, &ctx, NULL, NULL, NULL);
	start_io_context(&ctx);
	if (write)
		qxs_awrite(trinfo_c, &ctx);
	else
		qxs_aread(trinfo_c, &ctx);
	end_io_context_wait(&ctx);
	return atomic_read(&trinfo_c->error);
}

/*
 * Writes the memory copy with the dirty flag set to dirty and waits; the
 * entry's error, logged. Caller holds hdr_sem.
 */
static int write_header(u32 dirty)
{
	int err;

	/* the entry's lock waits for a write of it still in flight */
	down_write(&trinfo_c->lock);
	spin_lock(&tr_info_lock);
	tr_info->dirty = cpu_to_le32(dirty);
	memcpy(qxs_buffer_addr(trinfo_c), tr_info, sizeof(*tr_info));
	spin_unlock(&tr_info_lock);
	up_write(&trinfo_c->lock);

	err = header_io(TRUE);
	if (err)
		qxs_warn("error to write tracking bitmap header %d\n", err);
	return err;
}

/* tries of the header write that lets tracked writes go down again */
#define HDR_REDIRTY_TRIES 3

/*
 * The header on disk may say clean while writes go down unmarked: no slot's
 * history can be vouched for any more, whatever force_continue_tracking_on_boot
 * says. Every slot is cancelled and its tracker unhooked, so that neither a
 * later "clear_dirtyflag" nor a read-out presents a bitmap as complete.
 */
static void disable_all_histories(void)
{
	int i, n;

	qxs_err("cannot mark tracking bitmap dirty, cancel all trackers\n");
	spin_lock(&tr_info_lock);
	n = tr_valid_count();
	spin_unlock(&tr_info_lock);
	for (i = 0; i < n; i++) {
		struct tr_entry *ent = &tr_info->tr[i];
		struct tracker_struct *tr;

		spin_lock(&tr_info_lock);
		tr = ent->tracker;
		__drop_tr_history(ent);
		ent->tracker = NULL;
		spin_unlock(&tr_info_lock);
		if (tr) {
			qxs_info("disabling tracker %s\n", tr->hk.name);
			unhook_tracker(tr);
		}
	}
}

/* some slot links a tracker; under tr_info_lock */
static BOOL __any_tracker_linked(void)
{
	int i;

	lockdep_assert_held(&tr_info_lock);
	for (i = 0; i < tr_valid_count(); i++) {
		if (tr_info->tr[i].tracker)
			return TRUE;
	}
	return FALSE;
}

/*
 * Writes the header dirty, tried a few times. When every try failed the
 * disk may still say clean: the histories are dropped before any waiting
 * write goes down (again, for a tracker enabled meanwhile), and the state
 * stays HDR_CLEAN so that a later tracked write tries again. The entry's
 * error. Caller holds hdr_sem.
 */
static int __redirty(void)
{
	BOOL done = FALSE;
	int err = 0, i;

	while (!done) {
		for (i = 0; i < HDR_REDIRTY_TRIES; i++) {
			err = write_header(1);
			if (!err)
				break;
		}
		if (err)
			disable_all_histories();
		spin_lock(&tr_info_lock);
		if (!err) {
			qxs_write_once(hdr_state, HDR_DIRTY);
			done = TRUE;
		} else if (!__any_tracker_linked()) {
			/*
			 * A tracker enabled from here on links its slot before
			 * its first write, which then finds HDR_CLEAN and tries
			 * again.
			 */
			qxs_write_once(hdr_state, HDR_CLEAN);
			qxs_write_once(hdr_given_up, hdr_given_up + 1);
			done = TRUE;
		}
		/* else a tracker was enabled meanwhile: its writes may be waiting too */
		spin_unlock(&tr_info_lock);
	}
	return err;
}

/*
 * The dirty header is written by a work item on qxsw_trc: a write cannot
 * wait inside its own submission for a bio it submitted itself, which the
 * block layer starts only after the submission returns.
 */
static void redirty_header(struct work_struct *w)
{
	down(&hdr_sem);
	if (qxs_read_once(hdr_state) == HDR_REDIRTYING)
		__redirty();
	up(&hdr_sem);
	wake_up_all(&hdr_wait);
}

static BOOL header_write_queued(void)
{
	return qxs_read_once(hdr_state) == HDR_REDIRTYING;
}

void tracker_before_write(void)
{
	BOOL start, first = TRUE;
	int state = qxs_read_once(hdr_state);
	unsigned int given_up = 0;

	if (likely(state == HDR_DIRTY))
		return;
	/*
	 * A "clear_dirtyflag" may write the header clean again between the
	 * dirty header write and this task's wake-up: the state is looked
	 * at anew after every wait, and a clean header is made dirty again.
	 */
	for (;; first = FALSE) {
		start = FALSE;
		spin_lock(&tr_info_lock);
		if (first) {
			given_up = hdr_given_up;
		} else if (hdr_given_up != given_up) {
			/* given up: the write's tracker is gone */
			spin_unlock(&tr_info_lock);
			return;
		}
		state = hdr_state;
		if (state == HDR_CLEANING) {
			/* a pass that began before this write may have missed its bits */
			qxs_write_once(hdr_state, HDR_DIRTY);
			state = HDR_DIRTY;
		} else if (state == HDR_CLEAN) {
			qxs_write_once(hdr_state, HDR_REDIRTYING);
			start = TRUE;
		}
		spin_unlock(&tr_info_lock);
		if (state == HDR_DIRTY)
			return;

		/* set up once at attach: its function may still be returning from the last run */
		if (start)
			queue_qxswork(qxsw_trc, &redirty_work);
		/* a signal must not end this wait: the write is held */
		wait_event(hdr_wait, !header_write_queued());
	}
}

/*
 * Writes every dirty persistent cache entry within one context and waits.
 * TRUE when one is still dirty afterwards (written again meanwhile, or its
 * write failed). The test keeps no reference and leaves the iterator at
 * the start of the cache.
 */
static BOOL write_dirty_pages(void)
{
	struct qxs_io_context ctx;
	struct qxs_cache *c;
	BOOL left = FALSE;

	memset(&ctx, 0, sizeof(ctx));
	__setup_work_on_endio(NULL, &ctx, NULL, NULL, NULL);
	start_io_context(&ctx);
	while ((c = qxs_get_dirtypersistent_cache())) {
		qxs_awrite(c, &ctx);
		qxs_put_iocache(c);
	}
	end_io_context_wait(&ctx);

	while ((c = qxs_get_dirtypersistent_cache())) {
		left = TRUE;
		qxs_put_iocache(c);
	}
	return left;
}

int qxs_clear_dirtyflag(void)
{
	BOOL attached = tr_info != NULL;
	BOOL left, clean = FALSE;
	int err = 0;

	/* the pages and the table are written with no revert changing them */
	qxs_hold_reverts();
	while (qxs_revert_threads())
		msleep(100);

	if (attached) {
		/* a clean header stays clean: no write went down since it was */
		spin_lock(&tr_info_lock);
		if (hdr_state == HDR_DIRTY)
			qxs_write_once(hdr_state, HDR_CLEANING);
		spin_unlock(&tr_info_lock);
		/*
		 * Every write that went down before this point has its bits set
		 * and its page dirty once the tracker queue ran up to here.
		 */
		flush_qxsworkqueue(qxsw_trc);
	}

	left = write_dirty_pages();

	if (attached) {
		int state;

		down(&hdr_sem);
		spin_lock(&tr_info_lock);
		state = hdr_state;
		/* nothing is marked any more after an emergency stop */
		if ((state == HDR_CLEANING || state == HDR_CLEAN) && !left &&
		    !qxs_read_once(qxs_vars.emergency_stop)) {
			qxs_write_once(hdr_state, HDR_CLEAN);
			clean = TRUE;
		} else if (state == HDR_CLEANING) {
			qxs_write_once(hdr_state, HDR_DIRTY);
		}
		spin_unlock(&tr_info_lock);
		if (clean) {
			/*
			 * The table's changes since the last header write go with
			 * it. Should it fail, the disk may say either: the state
			 * stays clean, so the next tracked write marks it dirty.
			 */
			err = write_header(0);
		} else if (state == HDR_CLEAN) {
			/* pages changed without a tracked write (a revert): dirty again */
			err = __redirty();
		}
		up(&hdr_sem);
		wake_up_all(&hdr_wait);
	}

	flush_qxsworkqueue(qxsw_top);
	flush_qxsworkqueue(qxsw_bot);
	/* the reverts held off go on; the header recorded them as unfinished */
	qxs_release_reverts();

	if (!attached)
		return tr_reply(ENXIO, NULL, "tracking bitmap device is not attached\n");
	if (err)
		return tr_reply(EIO, NULL, "error to write tracking bitmap header %d\n", err);
	if (!clean)
		return tr_reply(EBUSY, NULL, "tracking bitmap is still dirty\n");
	return tr_reply_ok();
}

/* undoes what an attach set up */
static void detach(void)
{
	if (trinfo_c)
		qxs_put_iocache(trinfo_c);
	if (trbm_h && !IS_ERR(trbm_h))
		qxs_close(trbm_h, 1);
	kfree(tr_info);
	trinfo_c = NULL;
	trbm_h = NULL;
	tr_info = NULL;
}

int tracker_init(const char *trbm)
{
	struct tracker_info *hdr;
	struct io_pos pos;
	int i, r;

	sema_init(&hdr_sem, 1);
	QXS_INIT_WORK(&redirty_work, redirty_header);
	hdr_state = HDR_DIRTY;
	hdr_given_up = 0;
	tr_info = NULL;
	trbm_h = NULL;
	trinfo_c = NULL;

	if (!trbm || !*trbm) {
		qxs_info("no tracking bitmap specified\n");
		return 0;
	}

	qxs_info("opening %s for tracking bitmap device\n", trbm);
	trbm_h = qxs_open((char *)trbm, FMODE_WRITE, 1);
	if (IS_ERR(trbm_h)) {
		qxs_err("qxs_open failed\n");
		r = PTR_ERR(trbm_h);
		trbm_h = NULL;
		return r;
	}

	qxs_setpos(trbm_h, 0, &pos);
	trinfo_c = qxs_get_iocache(&pos);
	if (!trinfo_c) {
		qxs_warn("invalid tracking bitmap\n");
		r = -EINVAL;
		goto fail;
	}
	r = header_io(FALSE);
	if (r) {
		qxs_err("error to read tracking bitmap header %d\n", r);
		goto fail;
	}

	hdr = (struct tracker_info *)qxs_buffer_addr(trinfo_c);
	if (le32_to_cpu(hdr->sig) != TRACKER_SIGNATURE) {
		qxs_err("unknown signature %x\n", le32_to_cpu(hdr->sig));
		r = -EINVAL;
		goto fail;
	}
	if (le32_to_cpu(hdr->ver) != TRACKER_VERSION) {
		qxs_err(
		    "tracking bitmap version (%d) is different from the expected version (%d)\n",
		    (int)le32_to_cpu(hdr->ver), TRACKER_VERSION);
		r = -EINVAL;
		goto fail;
	}

	tr_info = (struct tracker_info *)ei_kmalloc(sizeof(*tr_info), GFP_KERNEL);
	if (!tr_info) {
		qxs_err("not enough memory\n");
		r = -ENOMEM;
		goto fail;
	}
	memcpy(tr_info, hdr, sizeof(*tr_info));

	/* no tracker exists yet, and a stored link is never followed */
	for (i = 0; i < TRACKER_MAX_ENTRIES; i++)
		tr_info->tr[i].tracker = NULL;

	if (tr_info->dirty) {
		qxs_warn("tracking bitmap is dirty, cancel all trackers\n");
		disable_all_trackers();
	}
	if (le32_to_cpu(tr_info->cnt) > TRACKER_MAX_ENTRIES) {
		qxs_warn("invalid tracker table count.  cancel all trackers\n");
		disable_all_trackers();
		/* kept for force_continue_tracking_on_boot: no more slots exist */
		if (le32_to_cpu(tr_info->cnt) > TRACKER_MAX_ENTRIES)
			tr_info->cnt = cpu_to_le32(TRACKER_MAX_ENTRIES);
	}

	qxs_info("Valid tracker entries are;\n");
	print_tr_entries();

	down(&hdr_sem);
	/* the disk may still say clean: the first tracked write tries again */
	if (write_header(1))
		qxs_write_once(hdr_state, HDR_CLEAN);
	up(&hdr_sem);
	return 0;

fail:
	detach();
	return r;
}

void tracker_exit(void)
{
	if (tr_info) {
		BOOL left, missed;

		disable_all_trackers();
		/*
		 * A tracker that could not be unhooked still captures writes into
		 * the tracking bitmap, and its disk's new driver calls into this
		 * module: both must end before the header and the module go.
		 */
		hookup_unhook_all_at_unload();
		/*
		 * The bits of the writes that went down before the trackers
		 * stopped reach their pages first: with the history kept, a
		 * clean header must not land before them.
		 */
		flush_qxsworkqueue(qxsw_trc);
		left = write_dirty_pages();
		/* after an emergency stop writes went down unmarked: a kept history is not whole */
		missed = qxs_read_once(qxs_vars.emergency_stop) != 0;
		down(&hdr_sem);
		write_header((left || missed) &&
				     qxs_read_once(qxs_vars.force_continue_tracking_on_boot)
				 ? 1
				 : 0);
		up(&hdr_sem);
	}
	drop_pending_planes();

	flush_qxsworkqueue(qxsw_top);
	flush_qxsworkqueue(qxsw_bot);
	flush_qxsworkqueue(qxsw_trc);

	detach();
}

} /* extern "C" */
