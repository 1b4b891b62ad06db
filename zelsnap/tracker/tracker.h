/*
 * zelsnap: change tracking. The tracking-bitmap device with its header and
 * tracker table, the trackers (hookups that mark every written chunk in the
 * current one of their two bitmap planes) and plane switching.
 *
 * Commands report in cmd_error: "0", or the error number, a blank and the
 * message; each operation also returns 0 or the negative error number.
 */
#ifndef QXS_TRACKER_H
#define QXS_TRACKER_H

#include <linux/list.h>
#include <linux/spinlock.h>

#include "core/asyncio.h"
#include "core/ondisk.h"
#include "core/qxsnap.h"
#include "hookup/hookup.h"

extern "C" {

/* what the hookup layer asks of a tracker */
extern const struct hookup_ops tracker_hookup_ops;

/* ---- the tracking-bitmap device (header.cpp) ---- */

/*
 * The attached device: trbm_h opened for writing, trinfo_c the cache entry
 * of its first chunk (referenced from attach to detach) and tr_info the
 * memory copy of the header, NULL while no device is attached. They are set
 * at module start and cleared at unload only, so every tracker operation
 * tests tr_info first and needs no lock for that.
 *
 * The memory copy is the only copy the driver changes; a header write
 * copies its first 2320 bytes into trinfo_c's buffer (bytes 2320 to 4095
 * stay as read). tr_info_lock (core/ondisk.h) orders every change of a
 * slot or of cnt against that copy-out. Readers that only look at a slot
 * in the command path need not take it.
 */
extern struct tracker_info *tr_info;
extern struct qxs_io_handle *trbm_h;
extern struct qxs_cache *trinfo_c;

/*
 * Attaches the tracking-bitmap device at path trbm (module start): 0, also
 * for no path, or a negative error number; a failure leaves it detached.
 */
int tracker_init(const char *trbm);
/* Detaches at unload: stops every tracker, writes the header clean, drains the queues. */
void tracker_exit(void);
/* Cancels every valid slot (unless force_continue_tracking_on_boot) and unhooks its tracker. */
void disable_all_trackers(void);
/* Logs the valid slots, two lines each. */
void print_tr_entries(void);
/*
 * Command "clear_dirtyflag": writes every dirty persistent page and, when
 * none is left dirty and no tracked write came meanwhile, the header with
 * the dirty flag cleared. Replies "0" when the header on disk is clean now,
 * 16 (EBUSY) when it stays dirty, 5 (EIO) when the header write failed and
 * 6 (ENXIO) without a device (the pages are written all the same).
 */
int qxs_clear_dirtyflag(void);

/*
 * The first slot among slots 0 to n - 1 (n at most 32) whose name equals
 * name byte for byte (a name of up to 11 characters with its terminator,
 * else its first 12 bytes), or NULL.
 */
struct tr_entry *find_tr_entry(const char *name, int n);
/* number of valid slots: cnt, never above 32 */
int tr_valid_count(void);
/*
 * Cancels a slot: uuid INVALID_UUID, plane index 0, revert-running flag
 * cleared; the link stays. Takes tr_info_lock.
 */
void cancel_tr_entry(struct tr_entry *ent);
/*
 * Stops the tracker linked to ent, if any: clears the link (and cancels
 * the slot when cancel is set, in the same step), unhooks the tracker
 * under the write lock of qxs_all_hookups_lock and drops its registration
 * reference when the unhook succeeded. Caller holds no hookup lock.
 */
void stop_tr_entry(struct tr_entry *ent, BOOL cancel);
/*
 * Whether bdev shares sectors with the header or with a plane of a valid
 * slot on the tracking-bitmap device. FALSE while detached.
 */
BOOL tr_area_overlaps(struct block_device *bdev);

/* ---- trackers (ops.cpp) ---- */

/* command "enable_tracker <name> <orig> <uuid>" */
int qxs_enable_tracker(const char *name, const char *orig, const u8 *uuid);
/* command "disable_tracker <name>" */
int qxs_disable_tracker(const char *name);
/* command "tracker_info <name>": "0\n<orig>\n<bitmap device>\n" or "2\nNo such tracker\n" */
void qxs_tracker_info(const char *name);
/* command "enum_trackers": "0\n" and the enabled trackers' names, or "2\n" */
void qxs_enum_trackers(void);
/* command "get_uuid" for the tracker name (dump_target): the bare uuid text, or empty */
void qxs_get_uuid(const char *name);

/* ---- revert and table load (revert.cpp, table_load.cpp) ---- */

/*
 * Command "revert_bitmap <name>": starts a revert of the tracker named name
 * in a thread of its own ("qxsrbm_<name>"), which swaps its planes back and
 * merges the abandoned plane into the restored one. "0" in cmd_error
 * whatever happens (no such tracker, no thread).
 */
void qxs_revert_bitmap(const char *name);
/*
 * For the unload, once revert_in_progress is 0: waits until every revert
 * thread created has left the module's code.
 */
void qxs_revert_reap(void);

/*
 * "clear_dirtyflag"'s pass: while held, running reverts end at their next
 * page, keeping bit 31; the release of the last hold resumes each of them.
 */
void qxs_hold_reverts(void);
void qxs_release_reverts(void);

/*
 * Command "load_tr_table <name> <orig> <start> <size> <boot>": one line of
 * a table load, "_BEGIN_", an entry for the next slot, or "__END__", which
 * makes the entries the table. Returns 0 or the negative error number of
 * the reply.
 */
int qxs_load_tracker_table(const char *name, const char *orig, sect_coverage sc, const char *boot);

/* ---- plane switching (plane.cpp) ---- */

/* one queued switch, taken at activation; newest first in pending_planes */
struct pending_plane {
	char name[HOOKUP_NAME_SIZE];
	uuid_t uuid;
	struct list_head list;
};

/* changed only with qxs_all_hookups_lock held for writing */
extern struct list_head pending_planes;

/*
 * Switches the current plane of the tracker in the slot named name to a
 * new change set under uuid; while snapshots are deactivated it queues the
 * switch instead (reply "0"). Caller holds qxs_all_hookups_lock for
 * writing: the snapshot constructor, the activation, and the command
 * "switch_plane", which takes it around the call.
 */
int qxs_switch_plane(const char *name, const u8 *uuid);
/*
 * Activation ("activate_snapshots <devs>"; devs NULL or a list of device
 * paths): freezes the listed devices, applies the queued switches newest
 * first under qxs_all_hookups_lock together with clearing
 * snapshot_deactivated, then thaws them. devs is cut in place. The caller
 * writes the command's reply.
 */
void qxs_switch_pending_planes(char *devs);
/* the activation's two steps: each word of devs opened and frozen; all thawed, newest first */
void freeze_all_bdevs(char *devs);
void thaw_all_bdevs(void);
/* frees queued switches that no activation applied (unload) */
void drop_pending_planes(void);

} /* extern "C" */

#endif /* QXS_TRACKER_H */
