/*
 * zelsnap: the write-interception dispatcher that every hooked disk queue
 * runs through its trampoline.
 *
 * Every bio reaches the original request function exactly once: straight
 * from here, or, for a write that a snapshot captured, from the last
 * snapshot's copy-on-write work (or from here, when that work finished
 * before the walk over the hookups did). The dispatcher never fails a bio.
 */
#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/completion.h>
#include <linux/kernel.h>
#include <linux/list.h>
#include <linux/lockdep.h>
#include <linux/rwsem.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/string.h>

#include "core/debug.h"
#include "core/qxsworker.h"
#include "hookup/hookup_int.h"

extern "C" {

/*
 * The two rate-limited notes of this file. Their windows are stepped under
 * a lock of their own: many tasks may meet the same condition at once, and
 * the lock is taken only on those rare paths.
 */
static DEFINE_SPINLOCK(note_lock);
static DEFINE_QXS_RATELIMIT(steal_note);
static DEFINE_QXS_RATELIMIT(pass_note);

static BOOL note_due(struct qxs_ratelimit *rl)
{
	unsigned long flags;
	int n;

	spin_lock_irqsave(&note_lock, flags);
	n = qxs_ratelimit_step(rl, QXS_WINDOW_DAY);
	spin_unlock_irqrestore(&note_lock, flags);
	return n == 1;
}

static void check_error_threshold(void)
{
	unsigned long rd, wr, flags;

	if (qxs_emergency_stopped())
		return;
	spin_lock_irqsave(&qxs_vars_lock, flags);
	rd = qxs_vars.recent_read_error;
	wr = qxs_vars.recent_write_error;
	spin_unlock_irqrestore(&qxs_vars_lock, flags);

	if (rd > qxs_vars.io_error_threshold || wr > qxs_vars.io_error_threshold) {
		/* only the first task to see the excess reports it */
		if (qxs_xchg(qxs_vars.emergency_stop, 1))
			return;
		qxs_err("Too many I/O error found, read=%lu write=%lu\n", rd, wr);
		qxs_err("Stop snapshot\n");
	}
}

MAKE_REQUEST_FN get_original_make_request(struct block_device *bdev)
{
	struct hookup_device *hk;
	MAKE_REQUEST_FN fn = NULL;

	down_read(&qxs_all_hookups_lock);
	list_for_each_entry(hk, &qxs_all_hookups, list)
	{
		if (hk->o_master == bdev) {
			fn = hk->o_make_request_fn;
			break;
		}
	}
	up_read(&qxs_all_hookups_lock);
	return fn;
}

void init_bitmap_io_handle(struct hookup_device *hk, struct ioh_bitmap *bm)
{
	bm->type = hk->type;
	bm->ops = hk->ops;
	bm->memory_only = FALSE;
	hk->ops->init_bitmap(hk, bm);
}

struct ioh_bitmap *create_bitmap_io_handle(struct hookup_device *hk, u64 nr_chunks)
{
	struct ioh_bitmap *bm;
	size_t size = sizeof(struct ioh_bitmap);
	size_t marks = 0;

	if (hk->ops->copy_on_write) {
		marks = (size_t)((nr_chunks + 7) / 8);
		size = sizeof(struct cow_bitmap) + marks;
	}
	bm = (struct ioh_bitmap *)ei_kmalloc(size, GFP_NOIO);
	if (!bm) {
		qxs_err("create_bitmap_io_handle: kmalloc failed\n");
		return NULL;
	}
	init_bitmap_io_handle(hk, bm);
	if (hk->ops->copy_on_write) {
		struct cow_bitmap *cb = to_cow_bitmap(bm);

		cb->nr_chunks = nr_chunks;
		memset(cb->preread, 0, marks);
	}
	return bm;
}

void free_bitmap_io_handle(struct ioh_bitmap *bm)
{
	if (!bm)
		return;
	if (bm->ops->copy_on_write)
		kfree(to_cow_bitmap(bm));
	else
		kfree(bm);
}

/* the trace pair of an intercepted or excluded write, as the dispatcher's lines */
static void log_write(const char *what, struct hookup_device *hk, sect_coverage isc, int line)
{
	static const char func[] = "qxs_make_request";

	qxs_debug_at(func, line, QXS_DBG_IO, "%s %s sector=%llx size=%llx\n", what,
		     hk->orig ? hk->orig->path : "",
		     (unsigned long long)(isc.start_sect - hk->o_sc.start_sect),
		     (unsigned long long)isc.nr_sects);
	qxs_debug_at(func, line, QXS_DBG_IO, " task=%s pid=%d\n", current->comm, (int)current->pid);
}

/*
 * Capture of a write by one hookup, as its table says. Returns 0, or -1 after the failure path
 * (emergency stop, its two lines, everything of this capture released). Called under the read
 * side of qxs_all_hookups_lock, which it keeps from the copy of the bitmap state to the queuing
 * of the work: a plane switch or a revert's swap, made under the write side, finds the work of
 * every write captured on the old plane queued, and a drain after it applies that work.
 */
static int capture(struct hookup_device *hk, struct bio *bio, sect_coverage isc,
		   struct held_write *hw, BOOL *delegated)
{
	struct qxs_io_context *context = NULL;
	struct ioh_bitmap *bm = NULL;
	pagechunk_t first = 0, last = 0;
	int err;

	lockdep_assert_held_read(&qxs_all_hookups_lock);
	hookup_get(hk);
	if (qxs_debug_on(QXS_DBG_IO))
		log_write("catch write I/O to", hk, isc, __LINE__);

	context = (struct qxs_io_context *)ei_kmalloc(sizeof(*context), GFP_NOIO);
	if (!context)
		goto fail;
	memset(context, 0, sizeof(*context));

	hookup_write_chunks(hk, bio->bi_sector, bio->bi_size, &first, &last);
	bm = create_bitmap_io_handle(hk, last - first + 1);
	if (!bm)
		goto fail;
	context->bitmap = bm;

	if (hk->ops->copy_on_write) {
		if (!*delegated) {
			init_completion(&hw->io_submitted);
			hw->rtcode_make_request = 0;
			atomic_set(&hw->holders, 1);
		}
		context->io_submitted = &hw->io_submitted;
		context->rtcode_make_request = &hw->rtcode_make_request;
	}
	err = __setup_work_on_endio(hk, context, bio, hk->ops->capture_work, *hk->ops->capture_wq);
	if (err)
		goto fail;
	if (hk->ops->copy_on_write) {
		/* the hold is counted before the work can run and drop it */
		atomic_inc(&hw->holders);
		*delegated = TRUE;
	}

	start_io_context(context);
	end_io_context(context);
	return 0;

fail:
	qxs_unrecoverable("qxs_make_request", QXS_TARGET_LINE, hk->name, bio->bi_sector,
			  (int)bio->bi_size);
	free_bitmap_io_handle(bm);
	kfree(context);
	hookup_put(hk);
	return -1;
}

/*
 * A write that nothing captures after an emergency stop still gets the
 * before_write step of a hookup it overlaps: a tracker that marks nothing
 * any more must not leave its header clean on disk.
 */
static void settle_uncaptured(struct block_device *disk, sect_coverage bio_sc)
{
	const struct hookup_ops *settle = NULL;
	struct hookup_device *hk;

	down_read(&qxs_all_hookups_lock);
	list_for_each_entry(hk, &qxs_all_hookups, list)
	{
		if (hk->o_master == disk && hk->ops->before_write &&
		    intersection(bio_sc, hk->o_sc).nr_sects) {
			settle = hk->ops;
			break;
		}
	}
	up_read(&qxs_all_hookups_lock);
	if (settle)
		settle->before_write();
}

int qxs_make_request(struct request_queue *q, struct bio *bio, MAKE_REQUEST_FN orig_fn)
{
	struct block_device *disk = bio->bi_bdev;
	sect_coverage bio_sc = {bio->bi_sector, BYTE_TO_SECTOR(bio->bi_size)};
	struct hookup_device *hk;
	struct held_write hw;
	const struct hookup_ops *settle = NULL;
	MAKE_REQUEST_FN expected = NULL;
	BOOL delegated = FALSE;
	BOOL snap_off;
	int excluded = -1; /* asked once, at the first hookup that would capture */
	int slot;

	check_error_threshold();

	slot = find_by_orig(orig_fn);
	if (slot >= 0)
		expected = hook_table[slot].hook;
	if (queue_request_fn(q) != expected) {
		if (note_due(&steal_note))
			qxs_warn(
			    "OOPS! someone steal the make request function.  To avoid "
			    "catastrophic issue, you should review drivers recently installed.  "
			    "you MUST UNLOAD drivers in oposite order to the order you loaded.\n");
		/* the driver in front holds this trampoline: the module stays under it */
		hookup_pin_stolen_disk(disk);
	}

	if (get_original_make_request(disk) != orig_fn) {
		if (note_due(&pass_note)) {
			char name[BDEVNAME_SIZE];

			qxs_info(
			    "hook%d: received bio for %s.  pass it to the underlaying device\n",
			    slot, bdevname(disk, name));
			qxs_info("(bio=%p, sector=%llx, flags=%lx, rw=%lx, size=%x)\n", bio,
				 (unsigned long long)bio->bi_sector, (unsigned long)bio->bi_flags,
				 (unsigned long)bio->bi_rw, (unsigned int)bio->bi_size);
		}
		return orig_fn(q, bio);
	}

	/* nothing captures a read or an empty write: spare them the walk */
	if (bio_data_dir(bio) != WRITE || !bio_sc.nr_sects)
		return orig_fn(q, bio);

	if (qxs_emergency_stopped()) {
		settle_uncaptured(disk, bio_sc);
		return orig_fn(q, bio);
	}

	down_read(&qxs_all_hookups_lock);
	snap_off = qxs_snapshots_deactivated();
	list_for_each_entry(hk, &qxs_all_hookups, list)
	{
		sect_coverage isc;

		if (snap_off && hk->ops->paused_while_deactivated)
			continue;
		if (hk->o_master != disk)
			continue;
		isc = intersection(bio_sc, hk->o_sc);
		if (!isc.nr_sects)
			continue;
		if (excluded < 0)
			excluded = is_excluded(disk, bio_sc, TRUE) ? 1 : 0;
		if (excluded) {
			if (qxs_debug_on(QXS_DBG_IO))
				log_write("excluded", hk, isc, __LINE__);
			continue;
		}
		if (hk->ops->before_write)
			settle = hk->ops;
		if (capture(hk, bio, isc, &hw, &delegated))
			break;
	}
	up_read(&qxs_all_hookups_lock);

	/* the dispatcher's own hold keeps a captured write from going down meanwhile */
	if (settle)
		settle->before_write();

	if (!delegated)
		return orig_fn(q, bio);

	/* the copy-on-write work all finished during the walk: the write is ours */
	if (atomic_dec_and_test(&hw.holders))
		return orig_fn(q, bio);

	/* a signal must not end this wait: the write is still held */
	wait_for_completion(&hw.io_submitted);
	return hw.rtcode_make_request;
}

} /* extern "C" */
