/*
 * zelsnap: loading the tracker table. User space sends "load_tr_table"
 * lines: "_BEGIN_", one entry per slot in slot order, "__END__". Each
 * entry names a tracker, the device it tracks and the region of the
 * tracking-bitmap device that holds its two planes.
 *
 * The lines of a sequence are checked as they come and staged; the table
 * itself changes only at "__END__", in one step. Until then every other
 * tracker operation, and every header write, sees the previous table whole:
 * a sequence that is abandoned or cut by a restart never leaves a table
 * half of the old and half of the new. A "_BEGIN_" inside an open sequence
 * starts it again from slot 0.
 *
 * An entry that describes a slot as it is (same name and planes for the
 * device's present size) keeps the slot's history; with boot "on" the
 * tracker is enabled again with the slot's uuid and an interrupted revert
 * resumes. Any other entry starts its slot afresh and stops the tracker
 * that ran in it.
 */
#include <linux/err.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/semaphore.h>
#include <linux/spinlock.h>
#include <linux/string.h>

#include "core/debug.h"
#include "core/uuid.h"
#include "tracker/tracker-int.h"

extern "C" {

/* one line of the open sequence, checked and waiting for "__END__" */
struct staged_slot {
	char name[HOOKUP_NAME_SIZE];
	char orig[QXS_PATH_MAX + 1];
	sect_coverage plane[2];
	BOOL keep; /* the slot is unchanged: its history stays */
	BOOL boot; /* boot "on": enable a kept slot with a valid uuid again */
};

/*
 * The open sequence: load_idx is -1 while none is open, else the slot the
 * next entry fills (0 to 32). Lines may come from several writers at once;
 * load_sem makes each line one step, in the order they take it.
 */
static int load_idx = -1;
static struct staged_slot staged[TRACKER_MAX_ENTRIES];
static QXS_DEFINE_SEMAPHORE(load_sem);

#define TR_BEGIN "_BEGIN_"
#define TR_END "__END__"

static inline BOOL uuid_valid(const u8 *uu)
{
	return uuid_compare(uu, INVALID_UUID) != 0;
}

/* the slot holds exactly what the entry describes for the device's size n */
static BOOL slot_unchanged(struct tr_entry *ent, const char *name, u64 start, u64 n)
{
	sect_coverage p0 = tr_plane(ent, 0), p1 = tr_plane(ent, 1);

	return !strncmp(ent->name, name, TRACKER_NAME_SIZE) && p0.start_sect == start &&
	       p0.nr_sects == n && p1.start_sect == p0.start_sect + p0.nr_sects &&
	       p1.nr_sects == p0.nr_sects;
}

/*
 * A kept slot that is not enabled again loses its history. A tracker that
 * runs in it goes on, but from the same cancelled state as its slot.
 */
static void drop_history(struct tr_entry *ent)
{
	spin_lock(&tr_info_lock);
	__drop_tr_history(ent);
	spin_unlock(&tr_info_lock);
}

/* stops the tracker that runs in a slot about to be rewritten or cleared */
static void stop_slot_tracker(struct tr_entry *ent)
{
	if (ent->tracker) {
		qxs_warn("stop tracker %s\n", ent->tracker->hk.name);
		stop_tr_entry(ent, FALSE);
	}
}

static void fill_slot(struct tr_entry *ent, const char *name, const sect_coverage *plane)
{
	size_t len = strnlen(name, TRACKER_NAME_SIZE);

	spin_lock(&tr_info_lock);
	/* NUL-padded; a name of 12 characters or more keeps its first 12 bytes */
	memset(ent->name, 0, TRACKER_NAME_SIZE);
	memcpy(ent->name, name, len);
	__cancel_tr_entry(ent);
	tr_set_plane(ent, 0, plane[0]);
	tr_set_plane(ent, 1, plane[1]);
	ent->tracker = NULL;
	spin_unlock(&tr_info_lock);
}

static void clear_slot(struct tr_entry *ent)
{
	sect_coverage none = {0, 0};

	spin_lock(&tr_info_lock);
	ent->name[0] = '\0';
	__cancel_tr_entry(ent);
	tr_set_plane(ent, 0, none);
	tr_set_plane(ent, 1, none);
	ent->tracker = NULL;
	spin_unlock(&tr_info_lock);
}

/*
 * A kept slot with boot "on": its tracker again. TRUE when an interrupted
 * revert is to resume (bit 30 is set then); the caller starts it.
 */
static BOOL reenable_slot(struct tr_entry *ent, struct staged_slot *st)
{
	BOOL resume = FALSE;
	uuid_t uu;

	memcpy(uu, ent->uuid, sizeof(uuid_t));
	qxs_info("enabling existing tracker %s\n", st->name);
	if (qxs_enable_tracker(st->name, st->orig, uu))
		return FALSE;
	spin_lock(&tr_info_lock);
	if (le32_to_cpu(ent->cur_plane) & TR_REVERT_RUNNING) {
		ent->cur_plane = cpu_to_le32(le32_to_cpu(ent->cur_plane) | TR_REVERT_RESUME);
		resume = TRUE;
	}
	spin_unlock(&tr_info_lock);
	return resume;
}

/* "__END__": the staged slots become the table */
static void commit_table(void)
{
	BOOL resume[TRACKER_MAX_ENTRIES] = {FALSE};
	int n = load_idx, k;

	/* first what goes: rewritten slots and those past the new count */
	for (k = 0; k < TRACKER_MAX_ENTRIES; k++) {
		struct tr_entry *ent = &tr_info->tr[k];

		if (k < n && staged[k].keep)
			continue;
		stop_slot_tracker(ent);
		if (k < n)
			fill_slot(ent, staged[k].name, staged[k].plane);
		else
			clear_slot(ent);
	}
	spin_lock(&tr_info_lock);
	tr_info->cnt = cpu_to_le32((u32)n);
	spin_unlock(&tr_info_lock);

	for (k = 0; k < n; k++) {
		struct tr_entry *ent = &tr_info->tr[k];

		if (!staged[k].keep)
			continue;
		if (staged[k].boot && uuid_valid(ent->uuid))
			resume[k] = reenable_slot(ent, &staged[k]);
		else
			drop_history(ent);
	}

	qxs_info("Tracker table loaded\n");
	print_tr_entries();
	/* the resumed reverts change their slots: they start once the table is listed */
	for (k = 0; k < n; k++) {
		if (resume[k])
			qxs_revert_bitmap(staged[k].name);
	}
}

/* checks one entry for slot load_idx and stages it: 0 or the refusal's reply */
static int stage_entry(const char *name, const char *orig, sect_coverage sc, const char *boot)
{
	struct staged_slot *st = &staged[load_idx];
	struct qxs_io_handle *h;
	sect_coverage plane[2];
	u64 n;
	int j;

	if (load_idx >= TRACKER_MAX_ENTRIES)
		return tr_reply(EMFILE, KERN_ERR, "too many tracker\n");

	h = qxs_open((char *)orig, FMODE_READ, 0);
	if (IS_ERR(h))
		return tr_reply(ENOTBLK, KERN_ERR, "fail to open block device\n");
	n = bitmap_area_sectors(get_bdev_capacity(h->pos.bdev));
	qxs_close(h, 0);

	if (slot_unchanged(&tr_info->tr[load_idx], name, sc.start_sect, n)) {
		st->keep = TRUE;
	} else {
		plane[0].start_sect = sc.start_sect;
		plane[0].nr_sects = n;
		plane[1].start_sect = sc.start_sect + n;
		plane[1].nr_sects = n;
		/* the header's chunk is no place for bitmap pages */
		if (sc.start_sect < QXS_CHUNK_SECTORS)
			return tr_reply(EINVAL, KERN_ERR, "tracker table %s overwrapped with %s\n",
					name, "header");
		for (j = 0; j < load_idx; j++) {
			if (intersection(sc, staged[j].plane[0]).nr_sects ||
			    intersection(sc, staged[j].plane[1]).nr_sects)
				return tr_reply(EINVAL, KERN_ERR,
						"tracker table %s overwrapped with %s\n", name,
						staged[j].name);
		}
		if (2 * n > sc.nr_sects)
			return tr_reply(EINVAL, KERN_ERR,
					"too few sectors allocated for tracker %s.  %llu sectors "
					"required\n",
					name, (unsigned long long)(2 * n));
		st->keep = FALSE;
		st->plane[0] = plane[0];
		st->plane[1] = plane[1];
	}
	if (st->keep) {
		st->plane[0] = tr_plane(&tr_info->tr[load_idx], 0);
		st->plane[1] = tr_plane(&tr_info->tr[load_idx], 1);
	}
	strlcpy(st->name, name, sizeof(st->name));
	strlcpy(st->orig, orig, sizeof(st->orig));
	st->boot = !strcmp(boot, "on");
	load_idx++;
	return tr_reply_ok();
}

int qxs_load_tracker_table(const char *name, const char *orig, sect_coverage sc, const char *boot)
{
	int r = 0;

	down(&load_sem);
	if (!tr_info) {
		r = tr_reply(ENXIO, KERN_ERR, "tracking bitmap device is not attached\n");
	} else if (!strcmp(name, TR_BEGIN)) {
		load_idx = 0;
		tr_reply_ok();
	} else if (load_idx < 0) {
		tr_reply_ok();
	} else if (!strcmp(name, TR_END)) {
		commit_table();
		load_idx = -1;
		tr_reply_ok();
	} else {
		r = stage_entry(name, orig, sc, boot);
	}
	up(&load_sem);
	return r;
}

} /* extern "C" */
