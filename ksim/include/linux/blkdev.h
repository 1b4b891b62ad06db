#ifndef _LINUX_BLKDEV_H
#define _LINUX_BLKDEV_H

#include <linux/bio.h>
#include <linux/blk_types.h>
#include <linux/fs.h>
#include <linux/genhd.h>
#include <linux/types.h>
#include <linux/version.h>

#ifdef __cplusplus
extern "C" {
#endif

struct request_queue;

/*
 * A queue's request function. A non-zero result makes generic_make_request()
 * submit the bio again (a stacking driver that only changed bi_bdev and
 * bi_sector returns 1).
 */
typedef int(make_request_fn)(struct request_queue *q, struct bio *bio);

struct bvec_merge_data {
	struct block_device *bi_bdev;
	sector_t bi_sector;
	unsigned bi_size;
	unsigned long bi_rw;
};
/* How many bytes of biovec may be added to the bio that bvm describes. */
typedef int(merge_bvec_fn)(struct request_queue *, struct bvec_merge_data *, struct bio_vec *);

#ifdef __cplusplus
}

/*
 * The queue's make_request_fn member. Drivers (and the snapshot module) read
 * and replace it with plain expressions - `q->make_request_fn = fn`,
 * `q->make_request_fn(q, bio)`, `q->make_request_fn != fn` - while other tasks
 * submit bios through the queue, exactly as on the kernel, where an aligned
 * pointer store is atomic. This wrapper gives the plain syntax that atomicity.
 */
struct ksim_make_request_slot {
	make_request_fn *fn;

	operator make_request_fn *() const
	{
		return __atomic_load_n(&fn, __ATOMIC_ACQUIRE);
	}
	ksim_make_request_slot &operator=(make_request_fn *f)
	{
		__atomic_store_n(&fn, f, __ATOMIC_RELEASE);
		return *this;
	}
};
extern "C" {
#endif

#define BLK_SAFE_MAX_SECTORS 255
#define BLK_DEF_MAX_SECTORS 1024
#define BLK_MAX_SEGMENTS 128
#define BLK_MAX_SEGMENT_SIZE 65536
#define BLK_SEG_BOUNDARY_MASK 0xFFFFFFFFUL

/* Bit numbers in queue_flags. */
#define QUEUE_FLAG_CLUSTER 0 /* adjacent segments may be merged */
#define QUEUE_FLAG_DEAD 5    /* the queue takes no more bios */

#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 19)
struct queue_limits {
	unsigned long seg_boundary_mask;
	unsigned int max_hw_sectors;
	unsigned int max_sectors;
	unsigned int max_segment_size;
	unsigned int physical_block_size;
	unsigned int io_min;
	unsigned int io_opt;
	unsigned short logical_block_size;
	unsigned short max_segments;
	unsigned char no_cluster;
};
#endif

struct request_queue {
#ifdef __cplusplus
	struct ksim_make_request_slot make_request_fn;
#else
	make_request_fn *make_request_fn;
#endif
	merge_bvec_fn *merge_bvec_fn;
	void *queuedata;
	unsigned long queue_flags;
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 19)
	struct queue_limits limits;
#elif LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 18)
	unsigned int max_sectors;
	unsigned int max_hw_sectors;
	unsigned short max_phys_segments;
	unsigned short max_hw_segments;
	unsigned short hardsect_size;
	unsigned int max_segment_size;
	unsigned long seg_boundary_mask;
#else
	unsigned short max_sectors;
	unsigned short max_hw_sectors;
	unsigned short max_phys_segments;
	unsigned short max_hw_segments;
	unsigned short hardsect_size;
	unsigned int max_segment_size;
	unsigned long seg_boundary_mask;
#endif
};

#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 19)
typedef struct request_queue request_queue_t;
#endif

/*
 * Submits a bio: checks it against the end of its device, remaps a partition's
 * bio onto its whole disk (bi_sector + start_sect, bi_bdev = the disk), and
 * calls the disk queue's make_request_fn as it is at that moment. Bios
 * submitted from inside a make_request_fn are queued and run, in order, after
 * it returns. A bio beyond the device end ends with -EIO.
 */
void generic_make_request(struct bio *bio);
void submit_bio(int rw, struct bio *bio);

struct request_queue *blk_alloc_queue(gfp_t gfp_mask);
void blk_cleanup_queue(struct request_queue *q);
/* Installs fn and the default limits. */
void blk_queue_make_request(struct request_queue *q, make_request_fn *fn);
void blk_queue_merge_bvec(struct request_queue *q, merge_bvec_fn *fn);

static inline struct request_queue *bdev_get_queue(struct block_device *bdev)
{
	return bdev->bd_disk->queue;
}

static inline int blk_queue_cluster(struct request_queue *q)
{
	return (q->queue_flags & (1UL << QUEUE_FLAG_CLUSTER)) != 0;
}

#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 19)
void blk_queue_max_hw_sectors(struct request_queue *q, unsigned int max_hw_sectors);
void blk_queue_logical_block_size(struct request_queue *q, unsigned short size);
void blk_queue_max_segments(struct request_queue *q, unsigned short max_segments);
void blk_queue_max_segment_size(struct request_queue *q, unsigned int max_size);
void blk_queue_segment_boundary(struct request_queue *q, unsigned long mask);
void blk_set_default_limits(struct queue_limits *lim);
/* Combines b into t (the smaller limit wins); -1 when offset misaligns them. */
int blk_stack_limits(struct queue_limits *t, struct queue_limits *b, sector_t offset);
int bdev_stack_limits(struct queue_limits *t, struct block_device *bdev, sector_t start);

static inline unsigned int queue_max_sectors(struct request_queue *q)
{
	return q->limits.max_sectors;
}
static inline unsigned int queue_max_hw_sectors(struct request_queue *q)
{
	return q->limits.max_hw_sectors;
}
static inline unsigned short queue_max_segments(struct request_queue *q)
{
	return q->limits.max_segments;
}
static inline unsigned int queue_max_segment_size(struct request_queue *q)
{
	return q->limits.max_segment_size;
}
static inline unsigned short queue_logical_block_size(struct request_queue *q)
{
	return q->limits.logical_block_size;
}
static inline unsigned short bdev_logical_block_size(struct block_device *bdev)
{
	return queue_logical_block_size(bdev_get_queue(bdev));
}
#else
void blk_queue_max_sectors(struct request_queue *q, unsigned int max_sectors);
void blk_queue_max_phys_segments(struct request_queue *q, unsigned short max_segments);
void blk_queue_max_hw_segments(struct request_queue *q, unsigned short max_segments);
void blk_queue_max_segment_size(struct request_queue *q, unsigned int max_size);
void blk_queue_hardsect_size(struct request_queue *q, unsigned short size);
void blk_queue_segment_boundary(struct request_queue *q, unsigned long mask);

static inline unsigned short bdev_hardsect_size(struct block_device *bdev)
{
	return bdev_get_queue(bdev)->hardsect_size;
}
#endif

#ifdef __cplusplus
}
#endif

#endif
