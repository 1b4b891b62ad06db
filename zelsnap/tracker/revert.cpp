/*
 * zelsnap: bitmap revert. Undoes a tracker's last plane switch after a
 * failed backup: the previous plane becomes current again and every change
 * recorded in the abandoned plane is merged into it, page by page, in a
 * kernel thread of its own ("qxsrbm_<name>") while the tracker goes on
 * marking writes in the restored plane.
 *
 * The state of a revert lives in the slot's cur_plane: bit 31 while one
 * runs (kept when it is stopped, so the table records it as unfinished),
 * bit 30 when a table load asks to resume one. Slot changes are made under
 * tr_info_lock; the plane swap also under qxs_all_hookups_lock (write) and
 * the tracker's bo_lock, against the dispatcher's capture of a write's plane. Each merge holds
 * bitmap_lock exclusively against the bit tests and sets.
 *
 * Every revert thread is counted in revert_in_progress from before it is
 * created until its last step, so that the module unload, which waits for
 * the count to drop to 0, never misses one. The thread still runs module
 * code after that step, so it ends with complete_and_exit() on
 * revert_exited, which the kernel completes once the thread has left the
 * module; the unload then waits once per thread created.
 *
 * Two things end a revert early, keeping bit 31: the unload's revert_stop,
 * for good, and "clear_dirtyflag", which holds reverts off for its pass
 * only (revert_holds). A revert that a hold ended marks its tracker
 * revert_paused, and the last pass to end resumes every such revert on the
 * planes and uuids the tracker holds. The mark and the release are made
 * under tr_info_lock: a revert either is marked before the release looks,
 * or finds the hold gone and goes on.
 */
#include <linux/atomic.h>
#include <linux/bitops.h>
#include <linux/completion.h>
#include <linux/errno.h>
#include <linux/kernel.h>
#include <linux/kthread.h>
#include <linux/rwsem.h>
#include <linux/sched.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/version.h>

#include "core/debug.h"
#include "core/qxsworker.h"
#include "core/uuid.h"
#include "tracker/tracker-int.h"

extern "C" {

static DECLARE_COMPLETION(revert_exited);
/* threads created and not yet reaped by the unload */
static atomic_t revert_threads_created = ATOMIC_INIT(0);
/* "clear_dirtyflag" passes running; changed under tr_info_lock */
static int revert_holds;

static void revert_count(int delta)
{
	unsigned long flags;

	/* one whole store: the parameter file reads the count without the lock */
	spin_lock_irqsave(&qxs_vars_lock, flags);
	qxs_write_once(qxs_vars.revert_in_progress, qxs_vars.revert_in_progress + delta);
	spin_unlock_irqrestore(&qxs_vars_lock, flags);
}

static inline u32 tr_cur_plane(const struct tr_entry *ent)
{
	return le32_to_cpu(ent->cur_plane);
}

static inline void tr_set_cur_plane(struct tr_entry *ent, u32 cp)
{
	ent->cur_plane = cpu_to_le32(cp);
}

/* the two planes of one revert, with the stamps captured at its start */
struct revert_planes {
	struct tracker_struct *tr;
	struct ioh_bitmap dst; /* the restored plane, current again */
	struct ioh_bitmap src; /* the abandoned plane */
	BOOL any_src;	       /* every source page counts, whatever its stamp */
	u64 nr_pages;
	u32 switches; /* the tracker's plane switches at the start */
};

enum revert_end { REVERT_DONE, REVERT_STOPPED, REVERT_FAILED, REVERT_SWITCHED };

/*
 * TRUE when the revert is to end now: at the unload, or while a
 * "clear_dirtyflag" pass holds reverts off, which marks it for resuming.
 */
static BOOL revert_should_end(struct revert_planes *rp)
{
	BOOL end;

	if (likely(!qxs_read_once(qxs_vars.revert_stop) && !qxs_read_once(revert_holds)))
		return FALSE;
	spin_lock(&tr_info_lock);
	end = qxs_read_once(qxs_vars.revert_stop) || revert_holds;
	if (end && !qxs_read_once(qxs_vars.revert_stop)) {
		rp->tr->revert_paused = TRUE;
		rp->tr->paused_switches = rp->switches;
	}
	spin_unlock(&tr_info_lock);
	return end;
}

/*
 * A plane switch while the merge runs makes the abandoned plane current
 * again under a new uuid: writes then wipe and re-stamp its pages before
 * their bits are merged, so the restored plane may miss changes.
 */
static BOOL switched_meanwhile(struct tracker_struct *tr, struct revert_planes *rp)
{
	BOOL switched;

	read_lock(&tr->hk.bo_lock);
	switched = tr->switches != rp->switches;
	read_unlock(&tr->hk.bo_lock);
	return switched;
}

/*
 * Merges page p of the abandoned plane into page p of the restored one:
 * the destination keeps its bits when it bears the restored plane's stamp
 * (else it starts empty under that stamp) and gains the source's bits when
 * the source counts. The source page is never changed.
 */
static enum revert_end merge_page_pair(struct revert_planes *rp, u64 p)
{
	struct qxs_io_context ctx;
	struct qxs_cache *src = NULL, *dst = NULL;
	struct bitmap_chunk *sp, *dp;
	struct io_pos pos;
	enum revert_end end = REVERT_FAILED;
	BOOL src_counts;
	u32 i;

	memset(&ctx, 0, sizeof(ctx));
	__setup_work_on_endio(NULL, &ctx, NULL, NULL, NULL);
	start_io_context(&ctx);
	qxs_setpos(rp->src.ioh, bm_page_sector(&rp->src, p), &pos);
	src = qxs_get_iocache(&pos);
	qxs_setpos(rp->dst.ioh, bm_page_sector(&rp->dst, p), &pos);
	dst = qxs_get_iocache(&pos);
	if (src)
		qxs_aread(src, &ctx);
	if (dst)
		qxs_aread(dst, &ctx);
	end_io_context_wait(&ctx);
	if (!src || !dst || atomic_read(&src->error) || atomic_read(&dst->error))
		goto out;
	if (revert_should_end(rp)) {
		end = REVERT_STOPPED;
		goto out;
	}
	/*
	 * This write changes a bitmap page with no tracked write behind it:
	 * a header that says clean on disk is made dirty first, as for a
	 * tracked write, so that a crash never finds it clean over a plane
	 * that changed since.
	 */
	tracker_before_write();

	sp = (struct bitmap_chunk *)qxs_buffer_addr(src);
	dp = (struct bitmap_chunk *)qxs_buffer_addr(dst);
	memset(&ctx, 0, sizeof(ctx));
	__setup_work_on_endio(NULL, &ctx, NULL, NULL, NULL);
	start_io_context(&ctx);

	down_write(&qxs_vars.bitmap_lock);
	down_write(&dst->lock);
	src_counts = rp->any_src || __bitmap_page_counts(&rp->src, sp);
	if (!__bitmap_page_counts(&rp->dst, dp)) {
		memset(dp->bytearray, 0, sizeof(dp->bytearray));
		memcpy(dp->uuid, rp->dst.uuid, sizeof(uuid_t));
	}
	if (src_counts) {
		for (i = 0; i < BM_CHUNK_WORDS; i++)
			dp->bitmap[i] |= sp->bitmap[i];
	}
	/* written back by the unload and "clear_dirtyflag" should this write fail */
	set_bit(CACHE_PERSISTENT_BIT, &dst->flags);
	up_write(&dst->lock);
	/*
	 * Started after bitmap_lock is dropped, as every bitmap page write is:
	 * the write may be captured by a snapshot of the disk that holds the
	 * tracking bitmaps, whose copy-on-write tests bits under that lock.
	 */
	up_write(&qxs_vars.bitmap_lock);
	qxs_awrite(dst, &ctx);
	end_io_context_wait(&ctx);
	if (atomic_read(&dst->error))
		goto out;

	end = revert_should_end(rp) ? REVERT_STOPPED : REVERT_DONE;
out:
	if (src)
		qxs_put_iocache(src);
	if (dst)
		qxs_put_iocache(dst);
	return end;
}

/*
 * The start of a revert: a resume continues on the planes as they are; a
 * new revert swaps them back. -EALREADY for a revert of this tracker that
 * is running already; -ENOENT when the tracker left its slot (disabled, or
 * its slot taken by a table load) since the request: the slot is not its
 * to change any more.
 *
 * The swap is made under the write side of qxs_all_hookups_lock, as every
 * plane switch is: the dispatcher queues a write's bit set before it leaves
 * the read side, so every write captured on the abandoned plane has its bit
 * set queued by the time the swap is made, and the drain that follows
 * applies it before its page is merged.
 */
static int revert_start(struct tracker_struct *tr, struct revert_planes *rp)
{
	struct hookup_device *hk = &tr->hk;
	struct tr_entry *ent = tr->tr_ent;
	u32 cp;
	int sel;

	down_write(&qxs_all_hookups_lock);
	spin_lock(&tr_info_lock);
	if (ent->tracker != tr) {
		spin_unlock(&tr_info_lock);
		up_write(&qxs_all_hookups_lock);
		return -ENOENT;
	}
	write_lock(&hk->bo_lock);
	cp = tr_cur_plane(ent);
	if (cp & TR_REVERT_RESUME) {
		/*
		 * After a restart the abandoned plane's uuid is gone: every page
		 * of that plane is merged, so no change of it is lost. A revert
		 * resumed in this run still knows it.
		 */
		cp &= ~TR_REVERT_RESUME;
		rp->any_src = !uuid_compare(tr->uu_saved, INVALID_UUID);
	} else if (cp & TR_REVERT_RUNNING) {
		write_unlock(&hk->bo_lock);
		spin_unlock(&tr_info_lock);
		up_write(&qxs_all_hookups_lock);
		return -EALREADY;
	} else {
		cp |= TR_REVERT_RUNNING;
		cp = (cp & ~TR_PLANE_INDEX) | ((cp & TR_PLANE_INDEX) ? 0 : 1);
		memcpy(ent->uuid, tr->uu_saved, sizeof(uuid_t));
		memcpy(tr->uu_saved, tr->uu_current, sizeof(uuid_t));
		memcpy(tr->uu_current, ent->uuid, sizeof(uuid_t));
		rp->any_src = FALSE;
	}
	tr_set_cur_plane(ent, cp);
	sel = (cp & TR_PLANE_INDEX) ? 1 : 0;
	hk->bm_offset = tr_plane(ent, sel).start_sect;

	rp->dst.ioh = rp->src.ioh = hk->bitmap;
	rp->dst.type = rp->src.type = hk->type;
	rp->dst.ops = rp->src.ops = hk->ops;
	rp->dst.offset = hk->bm_offset;
	rp->src.offset = tr_plane(ent, !sel).start_sect;
	memcpy(rp->dst.uuid, tr->uu_current, sizeof(uuid_t));
	memcpy(rp->src.uuid, tr->uu_saved, sizeof(uuid_t));
	rp->nr_pages = (tr_plane(ent, sel).nr_sects + QXS_CHUNK_SECTORS - 1) >> QXS_CHUNK_SHIFT;
	rp->switches = tr->switches;
	rp->tr = tr;
	write_unlock(&hk->bo_lock);
	spin_unlock(&tr_info_lock);
	up_write(&qxs_all_hookups_lock);
	return 0;
}

/* a failed merge: the history can no longer be trusted, the tracker goes */
static void revert_fail(struct tracker_struct *tr)
{
	struct tr_entry *ent = tr->tr_ent;
	BOOL linked;

	qxs_unrecoverable("revert_bitmap", NULL, NULL, 0, 0);
	qxs_info("disabling tracker %s\n", tr->hk.name);

	/* a table load or a disable that took the slot has unhooked the tracker already */
	spin_lock(&tr_info_lock);
	linked = ent->tracker == tr;
	if (linked) {
		ent->tracker = NULL;
		__cancel_tr_entry(ent);
	}
	spin_unlock(&tr_info_lock);
	if (linked)
		unhook_tracker(tr);
}

static int revert_bitmap(void *data)
{
	struct tracker_struct *tr = (struct tracker_struct *)data;
	struct hookup_device *hk = &tr->hk;
	struct revert_planes rp;
	enum revert_end end = REVERT_DONE;
	u64 p;
	int err;

	memset(&rp, 0, sizeof(rp));
	err = revert_start(tr, &rp);
	if (err == -ENOENT) {
		qxs_warn("%s: tracker disabled, revert ignored\n", hk->name);
		goto out_put;
	}
	if (err) {
		qxs_warn("%s: duplicated revert request.  ignored\n", hk->name);
		end = REVERT_STOPPED;
		goto out;
	}
	qxs_info("%s: reverting plane uuid=%pU\n", hk->name, rp.dst.uuid);

	/* bit sets captured before the swap carry the abandoned plane: apply them first */
	flush_qxsworkqueue(qxsw_top);
	flush_qxsworkqueue(qxsw_bot);
	flush_qxsworkqueue(qxsw_trc);

	for (p = 0; p < rp.nr_pages && end == REVERT_DONE; p++) {
		end = merge_page_pair(&rp, p);
		if (end == REVERT_DONE && switched_meanwhile(tr, &rp))
			end = REVERT_SWITCHED;
	}

	if (end == REVERT_DONE || end == REVERT_SWITCHED) {
		spin_lock(&tr_info_lock);
		/* switches change the slot under tr_info_lock: none can come between */
		if (end == REVERT_SWITCHED || switched_meanwhile(tr, &rp)) {
			end = REVERT_SWITCHED;
			/* a table load or a disable that took the slot dropped the history already
			 */
			if (tr->tr_ent->tracker == tr)
				__drop_tr_history(tr->tr_ent);
		} else {
			tr_set_cur_plane(tr->tr_ent, tr_cur_plane(tr->tr_ent) & ~TR_REVERT_RUNNING);
		}
		spin_unlock(&tr_info_lock);
	} else if (end == REVERT_FAILED) {
		revert_fail(tr);
	}
out:
	if (end == REVERT_FAILED)
		qxs_info("%s: revert failed\n", hk->name);
	else if (end == REVERT_SWITCHED)
		qxs_warn("%s: plane switched during the revert, change history dropped\n",
			 hk->name);
	else
		qxs_info("%s: reverted\n", hk->name);
out_put:
	hookup_put(hk);
	/* the unload goes on once the count is 0, and waits only for the exit below */
	revert_count(-1);
	complete_and_exit(&revert_exited, 0);
}

void qxs_revert_reap(void)
{
	while (atomic_read(&revert_threads_created)) {
		wait_for_completion(&revert_exited);
		atomic_dec(&revert_threads_created);
	}
}

/* a revert thread on hk, which takes over the caller's reference: 0 or the error */
static int start_revert_thread(struct hookup_device *hk)
{
	struct task_struct *t;

	/* counted before the thread exists: an unload cannot miss it */
	revert_count(1);
	t = kthread_create(revert_bitmap, hk, "qxsrbm_%s", hk->name);
	if (IS_ERR(t)) {
		revert_count(-1);
		return (int)PTR_ERR(t);
	}
	atomic_inc(&revert_threads_created);
	wake_up_process(t);
	return 0;
}

void qxs_revert_bitmap(const char *name)
{
	struct hookup_device *hk;
	int err;

	down_read(&qxs_all_hookups_lock);
	hk = __find_hookup_by_name(HK_TRACKER, name);
	hookup_get(hk);
	up_read(&qxs_all_hookups_lock);

	if (hk) {
		err = start_revert_thread(hk);
		if (err) {
			/*
			 * Answered: a tool that took "0" for a revert would
			 * switch again and lose the abandoned plane's changes.
			 */
			tr_reply(-err, KERN_ERR, "%s: fail to start revert thread\n", hk->name);
			hookup_put(hk);
			return;
		}
	}
	strcpy(cmd_error, "0");
}

void qxs_hold_reverts(void)
{
	spin_lock(&tr_info_lock);
	qxs_write_once(revert_holds, revert_holds + 1);
	spin_unlock(&tr_info_lock);
}

/*
 * A paused revert of a tracker whose planes were switched meanwhile would
 * merge the wrong planes: its history is dropped, as a running revert
 * drops it. Else it is asked to resume (bit 30). TRUE when it is to start.
 */
static BOOL __resume_paused_revert(struct tracker_struct *tr)
{
	struct tr_entry *ent = tr->tr_ent;
	u32 cp = tr_cur_plane(ent);

	lockdep_assert_held(&tr_info_lock);
	tr->revert_paused = FALSE;
	/* a resume is asked for already, or the revert was undone meanwhile */
	if ((cp & TR_REVERT_RESUME) || !(cp & TR_REVERT_RUNNING))
		return FALSE;
	if (tr->switches != tr->paused_switches) {
		qxs_warn("%s: plane switched during the revert, change history dropped\n",
			 tr->hk.name);
		__drop_tr_history(ent);
		return FALSE;
	}
	tr_set_cur_plane(ent, cp | TR_REVERT_RESUME);
	hookup_get(&tr->hk);
	return TRUE;
}

void qxs_release_reverts(void)
{
	struct tracker_struct *resume[TRACKER_MAX_ENTRIES];
	int i, n = 0, err;

	spin_lock(&tr_info_lock);
	qxs_write_once(revert_holds, revert_holds - 1);
	/* the unload's stop wins: its table write keeps bit 31 for the next load */
	if (!revert_holds && tr_info && !qxs_read_once(qxs_vars.revert_stop)) {
		for (i = 0; i < tr_valid_count(); i++) {
			struct tracker_struct *tr = tr_info->tr[i].tracker;

			if (tr && tr->revert_paused && __resume_paused_revert(tr))
				resume[n++] = tr;
		}
	}
	spin_unlock(&tr_info_lock);

	for (i = 0; i < n; i++) {
		struct tracker_struct *tr = resume[i];

		err = start_revert_thread(&tr->hk);
		if (!err)
			continue;
		/* left as it is, the restored plane would lack the abandoned plane's changes */
		qxs_err("%s: fail to start revert thread\n", tr->hk.name);
		spin_lock(&tr_info_lock);
		if (tr->tr_ent->tracker == tr)
			__drop_tr_history(tr->tr_ent);
		spin_unlock(&tr_info_lock);
		hookup_put(&tr->hk);
	}
}

} /* extern "C" */
