/*
 * zelsnap: exclude regions, the ranges whose contents a backup does not
 * need. Kept in sectors of the whole disk, since both users see requests
 * that way.
 */
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/list.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/string.h>

#include "core/debug.h"
#include "hookup/hookup_int.h"

extern "C" {

LIST_HEAD(exclude_regions);
/*
 * Walks (the dispatcher, the snapshot map) take it shared; the two command
 * operations take it exclusive. It is a spin lock because the walk is
 * short and must not sleep.
 */
DEFINE_RWLOCK(exclude_regions_lock);

void qxs_add_exclude_region(const char *dev, sect_coverage sc)
{
	struct qxs_io_handle *h;
	struct exclude_region *er;
	struct block_device *bdev;

	h = qxs_open((char *)dev, FMODE_READ, 0);
	if (IS_ERR(h)) {
		qxs_err("fail to open block device\n");
		snprintf(cmd_error, QXS_CMD_TEXT_SIZE, "%d fail to open block device\n", 15);
		return;
	}

	er = (struct exclude_region *)ei_kmalloc(sizeof(*er), GFP_NOIO);
	if (!er) {
		qxs_err("not enough memory\n");
		snprintf(cmd_error, QXS_CMD_TEXT_SIZE, "%d not enough memory\n", 12);
		qxs_close(h, 0);
		return;
	}

	bdev = h->pos.bdev;
	er->bdev = bdev;
	er->master = bdev->bd_contains;
	er->sc.start_sect = get_bdev_start_sect(bdev) + sc.start_sect;
	er->sc.nr_sects = sc.nr_sects;
	qxs_close(h, 0);

	write_lock(&exclude_regions_lock);
	list_add(&er->list, &exclude_regions);
	write_unlock(&exclude_regions_lock);

	qxs_debug("exclude %s %llx %llx\n", dev, (unsigned long long)sc.start_sect,
		  (unsigned long long)sc.nr_sects);
	strcpy(cmd_error, "0");
}

void qxs_remove_exclude_regions(void)
{
	struct exclude_region *er, *tmp;
	LIST_HEAD(gone);

	/* unlinked under the lock, freed after it: no walk can still see them */
	write_lock(&exclude_regions_lock);
	list_splice_init(&exclude_regions, &gone);
	write_unlock(&exclude_regions_lock);

	list_for_each_entry_safe(er, tmp, &gone, list)
	{
		list_del(&er->list);
		kfree(er);
	}
	qxs_info("exclude regions removed\n");
}

BOOL is_excluded(struct block_device *bdev, sect_coverage sc, BOOL entire)
{
	struct exclude_region *er;
	BOOL result = FALSE;

	/* an empty request lies in no region, and an empty region holds nothing */
	if (!sc.nr_sects)
		return FALSE;
	read_lock(&exclude_regions_lock);
	list_for_each_entry(er, &exclude_regions, list)
	{
		sect_coverage isc;

		if (er->master != bdev || !er->sc.nr_sects)
			continue;
		isc = intersection(sc, er->sc);
		if (entire ? (isc.start_sect == sc.start_sect && isc.nr_sects == sc.nr_sects)
			   : isc.nr_sects != 0) {
			result = TRUE;
			break;
		}
	}
	read_unlock(&exclude_regions_lock);
	return result;
}

} /* extern "C" */
