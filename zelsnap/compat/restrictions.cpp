/*
 * zelsnap: the queue limits that a snapshot target takes from its original
 * device on kernels whose device-mapper cannot ask the target for them.
 */
#include <linux/version.h>

#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 19)

#include <linux/blkdev.h>
#include <linux/device-mapper.h>
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/mm.h>

#include "compat/compat.h"

void inherit_restrictions(struct io_restrictions *rs, struct block_device *bdev)
{
	struct block_device *whole = bdev->bd_contains ? bdev->bd_contains : bdev;
	request_queue_t *q = bdev_get_queue(whole);

	/* 0 is "no limit" on either side */
	rs->max_sectors = min_not_zero(rs->max_sectors, q->max_sectors);
	rs->max_phys_segments = min_not_zero(rs->max_phys_segments, q->max_phys_segments);
	rs->max_hw_segments = min_not_zero(rs->max_hw_segments, q->max_hw_segments);
	rs->hardsect_size = max(rs->hardsect_size, q->hardsect_size);
	rs->max_segment_size = min_not_zero(rs->max_segment_size, q->max_segment_size);
	rs->seg_boundary_mask = min_not_zero(rs->seg_boundary_mask, q->seg_boundary_mask);
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 18)
	if (!blk_queue_cluster(q))
		rs->no_cluster = 1;
#endif

	/*
	 * The target cannot pass a merge question on to the queue below, so
	 * no bio may be larger than one page, which any queue accepts.
	 */
	if (q->merge_bvec_fn)
		rs->max_sectors =
		    min_not_zero(rs->max_sectors, (__typeof__(rs->max_sectors))(PAGE_SIZE >> 9));
}

#endif
