/*
 * zelsnap: the snapshot target. A device-mapper table that names the target
 * "zelsnap" creates a read-only snapshot of a device on a COW device; reads
 * of the snapshot device give the contents of the moment of creation.
 *
 * This header holds what the module shell and the command operations call;
 * the device-mapper operations and the read path are in snapshot/snap-int.h.
 */
#ifndef QXS_SNAP_DM_H
#define QXS_SNAP_DM_H

#include <linux/workqueue.h>

#include "core/qxsnap.h"
#include "core/qxsworker.h"

extern "C" {

/* registers the target with device-mapper: 0 or the registration's error */
int dm_qxsnap_init(void);
/* unregisters it; device-mapper holds the module while a table uses it */
void dm_qxsnap_exit(void);

/* command "enum_snapshots": "0\n" and the names, newest first, or "2\n", in cmd_error */
void qxs_enum_snapshots(void);
/* command "snapshot_info": "0\n<orig>\n<cow>\n" or "2\nNo such snapshot\n", in cmd_error */
void qxs_snapshot_info(const char *name);

/* the read path's work functions, timed by the module (not static for that) */
void qxsnap_map_work(struct work_struct *work);
void read_from_original_2(struct work_struct *work);
void read_from_snapshot_2(struct work_struct *work);

} /* extern "C" */

#endif /* QXS_SNAP_DM_H */
