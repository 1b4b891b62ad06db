/*
 * zelsnap: what a snapshot's original and COW device reach through
 * device-mapper. A mapped device stacked on a snapshot device, or on a
 * device in use, hides it from a check that looks at the named device
 * alone: the checks look at every device below it too.
 */
#include <linux/blkdev.h>
#include <linux/device-mapper.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/list.h>

#include "core/debug.h"
#include "snapshot/snap-int.h"

extern "C" {

static int reach_add(struct bdev_reach *r, struct block_device *bdev)
{
	unsigned int i;

	for (i = 0; i < r->nr; i++) {
		if (r->bdev[i] == bdev)
			return 0;
	}
	if (r->nr == BDEV_REACH_MAX)
		return -E2BIG;
	r->bdev[r->nr++] = bdev;
	return 0;
}

/* adds the devices that the live table of the mapped device bdev holds */
static int reach_add_table(struct bdev_reach *r, struct block_device *bdev)
{
	struct mapped_device *md = dm_get_md(bdev->bd_dev);
	struct dm_dev_internal *dd;
	struct dm_table *t;
	int err = 0;

	if (!md)
		return 0;
	t = dm_get_live_table(md);
	if (t) {
		list_for_each_entry(dd, dm_table_get_devices(t), list)
		{
			err = reach_add(r, dd->dm_dev->bdev);
			if (err)
				break;
		}
		dm_table_put(t);
	}
	dm_put(md);
	return err;
}

int qxsnap_reach_of(struct qxs_io_handle *h, struct bdev_reach *r)
{
	unsigned int i;
	int err;

	r->nr = 0;
	reach_add(r, h->pos.bdev);
	/*
	 * Breadth first over a set that holds each device once: the walk ends
	 * however the tables are stacked. h is open, so its table cannot go,
	 * nor the tables below it, which hold their devices open in turn.
	 */
	for (i = 0; i < r->nr; i++) {
		err = reach_add_table(r, r->bdev[i]);
		if (err) {
			qxs_err("%s stands on more than %d devices\n", h->path, BDEV_REACH_MAX);
			return -EINVAL;
		}
	}
	return 0;
}

} /* extern "C" */
