/*
 * zelsnap: the global record, its lock, its parameters and the zero page.
 */
#include <linux/kernel.h>
#include <linux/mm.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/spinlock.h>

#include "core/debug.h"
#include "core/qxsnap.h"

// Builds the driver's global record from compile-time defaults and exposes its members as module
// parameters. The loader stores values given to insmod straight into the record before the
// module's init function runs. qxs_vars_reset_state() then walks a table of driver-owned members,
// clears the nonzero ones and points the two command texts back at their buffers. It must
// therefore run before the driver changes any of those members, or it would wipe live state.
// Settings missing from that table keep what the loader stored.
#define QXS_BUILD 335

// Members not named here start at zero, which the reset relies on for the state counters. The
// version unpacks one byte per part: release 1.0.2 is 0x010002 and gives 1, 0, 2. bitmap_lock is
// only zero-filled here, and a zeroed rwsem is not a usable one, so init_rwsem() has to run on it
// before its first use.
struct qxs_vars_struct qxs_vars = {
    .name = QXS_NAME,
    .description = "Talvoran Snapshot/Tracking Driver",
    .version = {(char)((ZELSNAP_RELEASE_CODE >> 16) & 0xff),
		(char)((ZELSNAP_RELEASE_CODE >> 8) & 0xff), (char)(ZELSNAP_RELEASE_CODE & 0xff)},
    .build = QXS_BUILD,
    .emergency_stop = 0,
    .revert_stop = 0,
    .revert_in_progress = 0,
    .bitmap_lock = {},
    .max_cache_limit = 16384,
    .cache_size_limit = 4096,
    .cache_extend_size = 512,
    .cache_size_underlimit = 512,
    .current_cache_size = 0,
    .num_active_caches = 0,
    .max_active_caches = 0,
    .debug_flags = QXS_DBG_GENERAL | QXS_DBG_INIT,
    .tracking_bitmap = (char *)"",
    .on_memory_bitmap = 1,
    .cmd_line = cmd_line,
    .cmd_error = cmd_error,
    .cdev_name = (char *)"zelsctl",
    .cdev_major = 0,
    .cdev_minor = 0,
    .dump_target = "",
    .dump_current = 0,
    .io_error_threshold = 4096,
    .log_cache_extend = 1,
};

// Initialised statically, so it can be taken from the first instruction of the module's start.
DEFINE_SPINLOCK(qxs_vars_lock);
DEFINE_SPINLOCK(tr_info_lock);

// Both pointers are null until assigned, so no I/O may use them before that.
struct page *__zeropage;
void *zeropage;

// Mode 0444 only makes the sysfs file read-only; insmod still accepts a value, which is why such
// state also needs a row in qxs_state_members.
module_param_named(emergency_stop, qxs_vars.emergency_stop, int, 0444);
module_param_named(revert_in_progress, qxs_vars.revert_in_progress, int, 0444);
// With mode 0644 root can change the value at run time. The store takes no driver lock and checks
// only that the text is an int, so zero and negative numbers get through and readers must cope
// with them.
module_param_named(max_cache_limit, qxs_vars.max_cache_limit, int, 0644);
module_param_named(cache_size_limit, qxs_vars.cache_size_limit, int, 0444);
module_param_named(cache_extend_size, qxs_vars.cache_extend_size, int, 0644);
module_param_named(cache_size_underlimit, qxs_vars.cache_size_underlimit, int, 0644);
module_param_named(current_cache_size, qxs_vars.current_cache_size, int, 0444);
module_param_named(num_active_caches, qxs_vars.num_active_caches, int, 0444);
module_param_named(max_active_caches, qxs_vars.max_active_caches, int, 0644);
module_param_named(debug_flags, qxs_vars.debug_flags, uint, 0644);
// A charp member is repointed at the loader's string, not copied into. Mode 0444 keeps that
// pointer fixed after load, so readers need no protection against the string being replaced.
module_param_named(tracking_bitmap, qxs_vars.tracking_bitmap, charp, 0444);
module_param_named(on_memory_bitmap, qxs_vars.on_memory_bitmap, int, 0644);
// Reading the file follows the pointer at that moment, so it shows whatever text the buffer
// currently holds.
module_param_named(cmd_line, qxs_vars.cmd_line, charp, 0444);
module_param_named(cmd_error, qxs_vars.cmd_error, charp, 0444);
module_param_named(cdev_name, qxs_vars.cdev_name, charp, 0444);
module_param_named(cdev_major, qxs_vars.cdev_major, int, 0444);
// Unlike cdev_major, this has no row in the state table, so a minor given at load is kept.
module_param_named(cdev_minor, qxs_vars.cdev_minor, int, 0444);
// Copied into the array itself: at most 255 characters plus the NUL, and longer text is refused. A
// newline added by echo is stored too.
module_param_string(dump_target, qxs_vars.dump_target, sizeof(qxs_vars.dump_target), 0644);
module_param_named(dump_current, qxs_vars.dump_current, int, 0644);
module_param_named(ti_read_original, qxs_vars.ti_read_original, ulong, 0444);
module_param_named(ti_save_cow, qxs_vars.ti_save_cow, ulong, 0444);
module_param_named(ti_qxsnap_map_work, qxs_vars.ti_qxsnap_map_work, ulong, 0444);
module_param_named(ti_read_from_original_2, qxs_vars.ti_read_from_original_2, ulong, 0444);
module_param_named(ti_read_from_snapshot_2, qxs_vars.ti_read_from_snapshot_2, ulong, 0444);
module_param_named(ti_write_to_snapshot_2, qxs_vars.ti_write_to_snapshot_2, ulong, 0444);
// The worker threads add 1 to the current count, so a leftover load value would offset it for
// good; the ti_ values are instead recomputed from the nanoseconds summed in the timing table.
module_param_named(ct_read_original, qxs_vars.ct_read_original, ulong, 0444);
module_param_named(ct_save_cow, qxs_vars.ct_save_cow, ulong, 0444);
module_param_named(ct_qxsnap_map_work, qxs_vars.ct_qxsnap_map_work, ulong, 0444);
module_param_named(ct_read_from_original_2, qxs_vars.ct_read_from_original_2, ulong, 0444);
module_param_named(ct_read_from_snapshot_2, qxs_vars.ct_read_from_snapshot_2, ulong, 0444);
module_param_named(ct_write_to_snapshot_2, qxs_vars.ct_write_to_snapshot_2, ulong, 0444);
module_param_named(ct_read, qxs_vars.ct_read, ulong, 0444);
module_param_named(ct_write, qxs_vars.ct_write, ulong, 0444);
module_param_named(ct_cache_hit, qxs_vars.ct_cache_hit, ulong, 0444);
module_param_named(ct_read_error, qxs_vars.ct_read_error, ulong, 0444);
module_param_named(ct_write_error, qxs_vars.ct_write_error, ulong, 0444);
module_param_named(recent_read_error, qxs_vars.recent_read_error, ulong, 0444);
module_param_named(recent_write_error, qxs_vars.recent_write_error, ulong, 0444);
module_param_named(io_error_threshold, qxs_vars.io_error_threshold, ulong, 0644);
module_param_named(ei_kmalloc_enabled, qxs_vars.ei_kmalloc_enabled, int, 0644);
module_param_named(ei_kmalloc_rate, qxs_vars.ei_kmalloc_rate, int, 0644);
module_param_named(ei_ioerror_enabled, qxs_vars.ei_ioerror_enabled, int, 0644);
module_param_named(ei_ioerror_rate, qxs_vars.ei_ioerror_rate, int, 0644);
module_param_named(dont_cow_from_zelcopy, qxs_vars.dont_cow_from_zelcopy, int, 0644);
module_param_named(snapshot_deactivated, qxs_vars.snapshot_deactivated, int, 0444);
module_param_named(force_continue_tracking_on_boot, qxs_vars.force_continue_tracking_on_boot, int,
		   0644);

/*
 * The read-only members that only the driver writes. insmod accepts a value
 * for every parameter, these included; a start that kept one would begin in
 * a state nothing led to (snapshots deactivated for good, an unload waiting
 * for revert threads that do not exist, error windows already past the
 * threshold). They start from their initial values whatever was given; a
 * line names each value that was dropped. Settings keep their load values.
 */
#define QXS_STATE_INT(m)                                                                           \
	{                                                                                          \
#m, &qxs_vars.m, NULL                                                              \
	}
// The stringified member name doubles as the name in the warning, so member and parameter must be
// spelled alike.
#define QXS_STATE_ULONG(m)                                                                         \
	{                                                                                          \
#m, NULL, &qxs_vars.m                                                              \
	}

// Each row sets exactly one of i and ul. The two types stay apart because on 64-bit kernels a
// store through the wrong one would overwrite the neighbouring member or clear only half of the
// value.
static const struct {
	const char *name;
	int *i;
	unsigned long *ul;
} qxs_state_members[] = {
    QXS_STATE_INT(emergency_stop),
    QXS_STATE_INT(revert_in_progress),
    QXS_STATE_INT(current_cache_size),
    QXS_STATE_INT(num_active_caches),
    QXS_STATE_INT(cdev_major),
    QXS_STATE_INT(snapshot_deactivated),
    QXS_STATE_ULONG(ti_read_original),
    QXS_STATE_ULONG(ti_save_cow),
    QXS_STATE_ULONG(ti_qxsnap_map_work),
    QXS_STATE_ULONG(ti_read_from_original_2),
    QXS_STATE_ULONG(ti_read_from_snapshot_2),
    QXS_STATE_ULONG(ti_write_to_snapshot_2),
    QXS_STATE_ULONG(ct_read_original),
    QXS_STATE_ULONG(ct_save_cow),
    QXS_STATE_ULONG(ct_qxsnap_map_work),
    QXS_STATE_ULONG(ct_read_from_original_2),
    QXS_STATE_ULONG(ct_read_from_snapshot_2),
    QXS_STATE_ULONG(ct_write_to_snapshot_2),
    QXS_STATE_ULONG(ct_read),
    QXS_STATE_ULONG(ct_write),
    QXS_STATE_ULONG(ct_cache_hit),
    QXS_STATE_ULONG(ct_read_error),
    QXS_STATE_ULONG(ct_write_error),
    QXS_STATE_ULONG(recent_read_error),
    QXS_STATE_ULONG(recent_write_error),
};

static void qxs_state_ignored(const char *name)
{
	qxs_warn("%s is driver state, not a setting: the value given at load is ignored\n", name);
}

// Takes no lock, so nothing else may be updating these members yet. A second call before they
// change finds nothing to do and logs nothing.
void qxs_vars_reset_state(void)
{
	unsigned int i;

	/* every state member starts at 0 */
	for (i = 0; i < ARRAY_SIZE(qxs_state_members); i++) {
		// The null test picks the row's type before the value is read. With emergency_stop=1 this
		// branch warns and stores 0; with ct_read=7, i is null and the next branch does it. An
		// explicit 0 equals the default and passes silently.
		if (qxs_state_members[i].i && *qxs_state_members[i].i) {
			qxs_state_ignored(qxs_state_members[i].name);
			*qxs_state_members[i].i = 0;
		} else if (qxs_state_members[i].ul && *qxs_state_members[i].ul) {
			qxs_state_ignored(qxs_state_members[i].name);
			*qxs_state_members[i].ul = 0;
		}
	}
	/* the two result texts are the controller's own buffers */
	if (qxs_vars.cmd_line != cmd_line) {
		qxs_state_ignored("cmd_line");
		// The comparison above is between pointers, so any text given at load is dropped, even an
		// identical one. The old string is not freed here, since it belongs to the module loader.
		qxs_vars.cmd_line = cmd_line;
	}
	if (qxs_vars.cmd_error != cmd_error) {
		qxs_state_ignored("cmd_error");
		// Without this the parameter would go on showing the load text while command results land
		// in the buffer.
		qxs_vars.cmd_error = cmd_error;
	}
}
