/*
 * Request queues and bio submission. generic_make_request() runs the queue's
 * request function as it is at the moment of the call (a driver may replace
 * it at any time by a plain store). Bios that a request function submits
 * while it runs are kept on the submitting task's list and run after it
 * returns, so that stacked drivers do not grow the stack without bound.
 */
#include "blk_internal.h"

#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/errno.h>
#include <linux/kernel.h>
#include <linux/mm.h>
#include <linux/slab.h>
#include <linux/string.h>

namespace kblk
{

#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 19)
// Sets up queue limits and carries each bio to a request function. blk_queue_make_request()
// installs the function and resets the limits to defaults, after which the setters and, for
// stacked devices, blk_stack_limits() adjust them. A submitted bio enters generic_make_request(),
// which either parks it on the task's list or passes it to submit_one(). That checks the bio
// against device size and queue limits, moves a partition's bio to its whole disk and calls the
// driver. A bio that fails a check is ended with -EIO, so submitters learn of errors only through
// its completion.
unsigned int queue_max_sectors_any(struct request_queue *q)
{
	return q->limits.max_sectors;
}
unsigned int queue_max_hw_sectors_any(struct request_queue *q)
{
	return q->limits.max_hw_sectors;
}
unsigned int queue_max_segments_any(struct request_queue *q)
{
	return q->limits.max_segments;
}
#else
unsigned int queue_max_sectors_any(struct request_queue *q)
{
	return q->max_sectors;
}
unsigned int queue_max_hw_sectors_any(struct request_queue *q)
{
	return q->max_hw_sectors;
}
unsigned int queue_max_segments_any(struct request_queue *q)
{
	return q->max_phys_segments;
}
#endif

static void set_default_limits(struct request_queue *q)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 19)
	blk_set_default_limits(&q->limits);
#else
	q->max_sectors = BLK_SAFE_MAX_SECTORS;
	q->max_hw_sectors = BLK_SAFE_MAX_SECTORS;
	q->max_phys_segments = BLK_MAX_SEGMENTS;
	q->max_hw_segments = BLK_MAX_SEGMENTS;
	q->hardsect_size = 512;
	q->max_segment_size = BLK_MAX_SEGMENT_SIZE;
	q->seg_boundary_mask = BLK_SEG_BOUNDARY_MASK;
#endif
	q->queue_flags |= 1UL << QUEUE_FLAG_CLUSTER;
}

void queue_init(struct request_queue *q, make_request_fn *fn, void *queuedata)
{
	q->queuedata = queuedata;
	blk_queue_make_request(q, fn);
}

} // namespace kblk

using namespace kblk;

extern "C" {

#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 19)
void blk_set_default_limits(struct queue_limits *lim)
{
	memset(lim, 0, sizeof(*lim));
	lim->max_segments = BLK_MAX_SEGMENTS;
	lim->seg_boundary_mask = BLK_SEG_BOUNDARY_MASK;
	lim->max_segment_size = BLK_MAX_SEGMENT_SIZE;
	lim->max_sectors = BLK_SAFE_MAX_SECTORS;
	lim->max_hw_sectors = BLK_SAFE_MAX_SECTORS;
	lim->logical_block_size = 512;
	lim->physical_block_size = 512;
	lim->io_min = 512;
}

// The floor is one page, 8 sectors with 4096-byte pages. The soft limit max_sectors follows the
// hardware limit but is capped at BLK_DEF_MAX_SECTORS, so the two can differ.
void blk_queue_max_hw_sectors(struct request_queue *q, unsigned int max_hw_sectors)
{
	if (max_hw_sectors < (PAGE_SIZE >> 9))
		max_hw_sectors = PAGE_SIZE >> 9;
	q->limits.max_hw_sectors = max_hw_sectors;
	q->limits.max_sectors = min_t(unsigned int, max_hw_sectors, BLK_DEF_MAX_SECTORS);
}

// Keeps logical <= physical <= io_min by raising the larger ones: 4096 on a default queue lifts
// all three to 4096. Setting 512 again lowers only the logical size.
void blk_queue_logical_block_size(struct request_queue *q, unsigned short size)
{
	q->limits.logical_block_size = size;
	if (q->limits.physical_block_size < size)
		q->limits.physical_block_size = size;
	if (q->limits.io_min < q->limits.physical_block_size)
		q->limits.io_min = q->limits.physical_block_size;
}

void blk_queue_max_segments(struct request_queue *q, unsigned short max_segments)
{
	q->limits.max_segments = max_segments ? max_segments : 1;
}

void blk_queue_max_segment_size(struct request_queue *q, unsigned int max_size)
{
	q->limits.max_segment_size = max_size < PAGE_SIZE ? PAGE_SIZE : max_size;
}

void blk_queue_segment_boundary(struct request_queue *q, unsigned long mask)
{
	q->limits.seg_boundary_mask = mask < PAGE_SIZE - 1 ? PAGE_SIZE - 1 : mask;
}

// Folds the limits of a lower device b into those of the stacked device t. The merge is complete
// even when -1 is returned, so t has changed either way.
int blk_stack_limits(struct queue_limits *t, struct queue_limits *b, sector_t offset)
{
	// Zero counts as unset here: 0 and 1024 give 1024, while 256 and 1024 give 256.
	t->max_sectors = min_not_zero(t->max_sectors, b->max_sectors);
	t->max_hw_sectors = min_not_zero(t->max_hw_sectors, b->max_hw_sectors);
	t->seg_boundary_mask = min_not_zero(t->seg_boundary_mask, b->seg_boundary_mask);
	t->max_segments = min_not_zero(t->max_segments, b->max_segments);
	t->max_segment_size = min_not_zero(t->max_segment_size, b->max_segment_size);
	t->logical_block_size = max(t->logical_block_size, b->logical_block_size);
	t->physical_block_size = max(t->physical_block_size, b->physical_block_size);
	t->io_min = max(t->io_min, b->io_min);
	t->io_opt = t->io_opt && b->io_opt ? max(t->io_opt, b->io_opt) : max(t->io_opt, b->io_opt);
	t->no_cluster |= b->no_cluster;
	/* A device whose blocks the offset does not align is a misfit. */
	if (b->logical_block_size && ((offset << 9) % b->logical_block_size))
		return -1;
	return 0;
}

int bdev_stack_limits(struct queue_limits *t, struct block_device *bdev, sector_t start)
{
	struct request_queue *bq = bdev_get_queue(bdev);
	// A copy, so that the no_cluster mark below does not reach the lower device's own queue.
	struct queue_limits b = bq->limits;
	if (!blk_queue_cluster(bq))
		b.no_cluster = 1;
	// Alignment is judged from the start of the whole disk. With 4096-byte blocks, start 0 on a
	// partition at sector 63 is byte 32256 and misfits, while start 1 is byte 32768 and fits.
	start += bdev->bd_part ? bdev->bd_part->start_sect : 0;
	return blk_stack_limits(t, &b, start);
}
#else
void blk_queue_max_sectors(struct request_queue *q, unsigned int max_sectors)
{
	if (max_sectors < (PAGE_SIZE >> 9))
		max_sectors = PAGE_SIZE >> 9;
	q->max_sectors = q->max_hw_sectors = max_sectors;
}

void blk_queue_max_phys_segments(struct request_queue *q, unsigned short max_segments)
{
	q->max_phys_segments = max_segments ? max_segments : 1;
}

void blk_queue_max_hw_segments(struct request_queue *q, unsigned short max_segments)
{
	q->max_hw_segments = max_segments ? max_segments : 1;
}

void blk_queue_max_segment_size(struct request_queue *q, unsigned int max_size)
{
	q->max_segment_size = max_size < PAGE_SIZE ? PAGE_SIZE : max_size;
}

void blk_queue_hardsect_size(struct request_queue *q, unsigned short size)
{
	q->hardsect_size = size;
}

void blk_queue_segment_boundary(struct request_queue *q, unsigned long mask)
{
	q->seg_boundary_mask = mask < PAGE_SIZE - 1 ? PAGE_SIZE - 1 : mask;
}
#endif

struct request_queue *blk_alloc_queue(gfp_t gfp_mask)
{
	struct request_queue *q = (struct request_queue *)kzalloc(sizeof(*q), gfp_mask);
	return q;
}

void blk_cleanup_queue(struct request_queue *q)
{
	kfree(q);
}

// Resets the limits and drops any merge function, so it must come before the calls that set them.
void blk_queue_make_request(struct request_queue *q, make_request_fn *fn)
{
	q->make_request_fn = fn;
	q->merge_bvec_fn = NULL;
	set_default_limits(q);
}

void blk_queue_merge_bvec(struct request_queue *q, merge_bvec_fn *fn)
{
	q->merge_bvec_fn = fn;
}

void set_capacity(struct gendisk *disk, sector_t size)
{
	disk->part0.nr_sects = size;
}

} /* extern "C" */

/* The bios that request functions of this task submitted while they ran. */
struct bio_list_tls {
	struct bio *head = nullptr, *tail = nullptr;
	// True while generic_make_request() is running bios on this thread; a nested call then only
	// queues.
	bool active = false;
};
static thread_local bio_list_tls current_bios;

static void bad_sector(struct bio *bio, uint64_t limit)
{
	char b[BDEVNAME_SIZE];
	printk(KERN_INFO "attempt to access beyond end of device\n");
	printk(KERN_INFO "%s: rw=%ld, want=%llu, limit=%llu\n", bdevname(bio->bi_bdev, b),
	       (long)bio->bi_rw, (unsigned long long)(bio->bi_sector + bio_sectors(bio)),
	       (unsigned long long)limit);
	bio->bi_flags |= 1UL << BIO_EOF;
}

/* True when the bio reaches past the end of its device. */
static bool beyond_end(struct bio *bio)
{
	uint64_t max = (uint64_t)i_size_read(bio->bi_bdev->bd_inode) >> 9;
	uint64_t n = bio_sectors(bio);
	if (!n && bio->bi_sector <= max)
		return false;
	// Testing n > max first keeps max - n from wrapping. With max 100 and n 8, sector 92 passes
	// and 93 fails. An empty bio may sit exactly at the end, but not past it.
	if (n > max || max - n < bio->bi_sector) {
		bad_sector(bio, max);
		return true;
	}
	return false;
}

static void submit_one(struct bio *bio)
{
	char b[BDEVNAME_SIZE];
	int ret;

	might_sleep();
	do {
		struct block_device *bdev = bio->bi_bdev;
		// A record that get_by_dev() made for a number without a disk has no bd_disk, so its bios
		// fail here.
		struct request_queue *q = bdev && bdev->bd_disk ? bdev_get_queue(bdev) : NULL;

		if (!q) {
			printk(KERN_ERR "generic_make_request: Trying to access nonexistent "
					"block-device %s (%llu)\n",
			       bdev ? bdevname(bdev, b) : "(null)",
			       (unsigned long long)bio->bi_sector);
			goto fail;
		}
		if (q->queue_flags & (1UL << QUEUE_FLAG_DEAD))
			goto fail;
		if (beyond_end(bio))
			goto fail;
		// Only the hardware limit is enforced; a bio above max_sectors but within max_hw_sectors
		// goes through.
		if (bio_sectors(bio) > queue_max_hw_sectors_any(q)) {
			printk(KERN_ERR "bio too big device %s (%u > %u)\n", bdevname(bdev, b),
			       bio_sectors(bio), queue_max_hw_sectors_any(q));
			goto fail;
		}
		/* A partition's bio goes to its whole disk. */
		if (bdev != bdev->bd_contains) {
			// A bio for sector 10 of a partition starting at 2048 becomes sector 2058 of the disk.
			// The range is then checked again, this time against the disk's own size.
			bio->bi_sector += bdev->bd_part->start_sect;
			bio->bi_bdev = bdev->bd_contains;
			if (beyond_end(bio))
				goto fail;
		}
		// Nonzero asks for another round: the bio's device is read afresh and every check is
		// repeated. After zero the bio belongs to the driver and may already have ended, so it is
		// not touched again.
		ret = q->make_request_fn(q, bio);
	} while (ret);
	return;
fail:
	bio_endio(bio, -EIO);
}

extern "C" void generic_make_request(struct bio *bio)
{
	bio_list_tls &l = current_bios;

	// A request function of this thread is further up the stack. The bio is appended and the call
	// returns before it has run, so a driver must not wait here for its completion.
	if (l.active) {
		bio->bi_next = nullptr;
		if (l.tail)
			l.tail->bi_next = bio;
		else
			l.head = bio;
		l.tail = bio;
		return;
	}
	l.active = true;
	for (;;) {
		// If this bio's driver submits A and B, they run in that order once it returns; whatever A
		// submits is queued behind B.
		submit_one(bio);
		bio = l.head;
		if (!bio)
			break;
		l.head = bio->bi_next;
		// A stale tail would make the next append write into a bio that has already been handed
		// out.
		if (!l.head)
			l.tail = nullptr;
		bio->bi_next = nullptr;
	}
	l.active = false;
}

extern "C" void submit_bio(int rw, struct bio *bio)
{
	bio->bi_rw |= rw;
	generic_make_request(bio);
}
