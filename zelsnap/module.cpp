/*
 * zelsnap: module start-up and shut-down, the one place that names every
 * subsystem.
 *
 * Start-up runs the stages in a fixed order and a failing stage stops the
 * ones already started in reverse order; every stage relies only on the
 * stages before it. The stages user space can reach (the snapshot target
 * and the control device) start last and stop first.
 */
#include <linux/delay.h>
#include <linux/errno.h>
#include <linux/gfp.h>
#include <linux/init.h>
#include <linux/kernel.h>
#include <linux/mm.h>
#include <linux/module.h>
#include <linux/rwsem.h>
#include <linux/spinlock.h>

#include "controller/chardev.h"
#include "core/asyncio.h"
#include "core/debug.h"
#include "core/qxsnap.h"
#include "core/qxsworker.h"
#include "hookup/hookup.h"
#include "snapshot/snap-dm.h"
#include "tracker/tracker.h"

extern "C" {

/* the timed work functions of every subsystem; read by the worker threads */
struct work_var work_var_table[] = {
    {read_original, &qxs_vars.ti_read_original, 0, &qxs_vars.ct_read_original},
    {save_cow, &qxs_vars.ti_save_cow, 0, &qxs_vars.ct_save_cow},
    {qxsnap_map_work, &qxs_vars.ti_qxsnap_map_work, 0, &qxs_vars.ct_qxsnap_map_work},
    {read_from_original_2, &qxs_vars.ti_read_from_original_2, 0, &qxs_vars.ct_read_from_original_2},
    {read_from_snapshot_2, &qxs_vars.ti_read_from_snapshot_2, 0, &qxs_vars.ct_read_from_snapshot_2},
    {NULL, NULL, 0, NULL},
};

int qxsnap_init(void);
void qxsnap_exit(void);

int qxsnap_init(void)
{
	int r;

	init_rwsem(&qxs_vars.bitmap_lock);

	qxs_info("%s %d.%d.%d-%d\n", qxs_vars.description, (int)(signed char)qxs_vars.version[0],
		 (int)(signed char)qxs_vars.version[1], (int)(signed char)qxs_vars.version[2],
		 qxs_vars.build);
	qxs_vars_reset_state();

	__zeropage = alloc_page(GFP_KERNEL | __GFP_ZERO);
	if (!__zeropage) {
		qxs_err("alloc_page() failed\n");
		r = -ENOMEM;
		goto out;
	}
	zeropage = page_address(__zeropage);

	qxs_info("initializing private workqueues...\n");
	qxs_set_work_timing(work_var_table);
	r = qxs_workqueue_init();
	if (r)
		goto out_free_zeropage;

	init_rwsem(&qxs_all_hookups_lock);

	qxs_info("initializing I/O module...\n");
	if (!qxs_io_init()) {
		r = -ENOMEM;
		goto out_stop_workqueues;
	}

	/* a failed attach leaves the module without change tracking, nothing more */
	qxs_info("initializing tracker...\n");
	tracker_init(qxs_vars.tracking_bitmap);

	qxs_info("initializing snapshot...\n");
	r = dm_qxsnap_init();
	if (r)
		goto out_stop_tracker;

	qxs_info("initializing controller...\n");
	r = qxcdev_init();
	if (r)
		goto out_stop_snapshot;

	qxs_info("module loaded\n");
	return 0;

out_stop_snapshot:
	dm_qxsnap_exit();
out_stop_tracker:
	tracker_exit();
	qxs_io_term();
out_stop_workqueues:
	qxs_workqueue_exit();
out_free_zeropage:
	__free_page(__zeropage);
	__zeropage = NULL;
	zeropage = NULL;
out:
	qxs_debug_cat(QXS_DBG_INIT, "initialization failed (%d)\n", -r);
	return r;
}

void qxsnap_exit(void)
{
	int running = qxs_revert_threads();

	/*
	 * Revert threads hold no module reference: stop them here. The wait
	 * does not rest on the count noted first, so a thread counted after
	 * that note is waited for as well.
	 */
	qxs_write_once(qxs_vars.revert_stop, 1);
	if (running)
		qxs_info("waiting for termination of revert thread\n");
	while (qxs_revert_threads())
		msleep(100);
	qxs_revert_reap();

	qxs_info("terminating controller...\n");
	qxcdev_exit();

	qxs_info("terminating snapshot...\n");
	dm_qxsnap_exit();

	qxs_info("terminating tracker...\n");
	tracker_exit();

	qxs_remove_exclude_regions();

	qxs_info("terminating I/O module...\n");
	qxs_io_term();

	qxs_info("terminating private workqueues...\n");
	qxs_workqueue_exit();

	__free_page(__zeropage);
	__zeropage = NULL;
	zeropage = NULL;
	qxs_info("module unloaded\n");
}

} /* extern "C" */

module_init(qxsnap_init);
module_exit(qxsnap_exit);

MODULE_LICENSE("GPL");
MODULE_AUTHOR("Talvoran");
MODULE_DESCRIPTION("Talvoran Snapshot/Tracking Driver");
