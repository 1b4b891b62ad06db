/*
 * zelsnap: opened block devices and the geometry helpers that every part of
 * the driver uses on sector ranges and devices.
 */
#include <linux/blkdev.h>
#include <linux/err.h>
#include <linux/fs.h>
#include <linux/genhd.h>
#include <linux/kernel.h>
#include <linux/slab.h>

#include "compat/compat.h"
#include "core/asyncio.h"
#include "core/debug.h"

/*
 * The device of path, opened with mode; an error value on failure, with the
 * failure logged and nothing left open.
 */
static struct block_device *qxs_open_bdev(char *path, int mode)
{
	struct block_device *bdev;
	int err;

#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 19)
	dev_t dev;

	err = lookup_dev_t(path, &dev);
	if (err) {
		qxs_err("failed while looking up dev_t %s (%d)\n", path, -err);
		return (struct block_device *)ERR_PTR(err);
	}
	bdev = open_by_devnum(dev, mode);
	if (IS_ERR(bdev)) {
		err = PTR_ERR(bdev);
		qxs_err("open_by_devnum failed %s (%d)\n", path, -err);
	}
	return bdev;
#else
	bdev = lookup_bdev(path);
	if (IS_ERR(bdev)) {
		err = PTR_ERR(bdev);
		qxs_err("lookup_bdev failed %s (%d)\n", path, -err);
		return bdev;
	}
	/* a failed blkdev_get has already given the lookup's reference back */
	err = blkdev_get(bdev, mode, NULL);
	if (err) {
		qxs_err("blkdev_get failed %s (%d)\n", path, -err);
		return (struct block_device *)ERR_PTR(err);
	}
	return bdev;
#endif
}

static void qxs_release_bdev(struct block_device *bdev, int mode)
{
	blkdev_put(bdev, mode);
}

struct qxs_io_handle *qxs_open(char *path, int mode, int invalidate)
{
	struct qxs_io_handle *handle;
	struct block_device *bdev;
	int err;

	handle = (struct qxs_io_handle *)ei_kmalloc(sizeof(*handle), GFP_NOIO);
	if (!handle) {
		qxs_err("qxs_open: kmalloc failed\n");
		return (struct qxs_io_handle *)ERR_PTR(-ENOMEM);
	}

	/* an exclusive open without a holder is not allowed: keep read/write only */
	mode &= FMODE_READ | FMODE_WRITE;

	bdev = qxs_open_bdev(path, mode);
	if (IS_ERR(bdev)) {
		err = PTR_ERR(bdev);
		goto out_free;
	}

	if (!bdev->bd_part || !bdev->bd_part->nr_sects) {
		qxs_err("%s has no capacity\n", path);
		err = -ENOSPC;
		goto out_release;
	}

	handle->pos.bdev = bdev;
	handle->pos.sector = 0;
	handle->pos.size = 0;
	handle->mode = mode;
	snprintf(handle->path, sizeof(handle->path), "%s", path);

	/* data cached during an earlier opening is read again from the disk */
	if (invalidate)
		invalidate_caches(handle);
	return handle;

out_release:
	qxs_release_bdev(bdev, mode);
out_free:
	kfree(handle);
	return (struct qxs_io_handle *)ERR_PTR(err);
}

void qxs_close(struct qxs_io_handle *handle, int invalidate)
{
	if (!handle)
		return;
	/* while the device is still open, so that no entry names a closed device unmarked */
	if (invalidate)
		invalidate_caches(handle);
	qxs_release_bdev(handle->pos.bdev, handle->mode);
	kfree(handle);
}

struct io_pos *qxs_setpos(struct qxs_io_handle *handle, u64 sector, struct io_pos *out)
{
	out->bdev = handle->pos.bdev;
	out->sector = sector;
	out->size = handle->pos.size;
	return out;
}

struct sect_coverage intersection(struct sect_coverage sc1, struct sect_coverage sc2)
{
	struct sect_coverage r;
	u64 last1, last2, last;

	/* the start of an empty result is still the larger start */
	r.start_sect = max(sc1.start_sect, sc2.start_sect);
	r.nr_sects = 0;
	if (!sc1.nr_sects || !sc2.nr_sects)
		return r;

	last1 = sc1.start_sect + sc1.nr_sects - 1;
	last2 = sc2.start_sect + sc2.nr_sects - 1;
	last = min(last1, last2);
	if (r.start_sect <= last)
		r.nr_sects = last - r.start_sect + 1;
	return r;
}

u64 get_bdev_start_sect(struct block_device *bdev)
{
	if (!bdev || !bdev->bd_part)
		return 0;
	return bdev->bd_part->start_sect;
}

u64 get_bdev_capacity(struct block_device *bdev)
{
	if (!bdev || !bdev->bd_part)
		return 0;
	return bdev->bd_part->nr_sects;
}
