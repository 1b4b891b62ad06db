#ifndef _LINUX_BLK_TYPES_H
#define _LINUX_BLK_TYPES_H

#include <linux/types.h>

struct bio;
struct bio_set;
struct page;
struct block_device;

typedef void(bio_end_io_t)(struct bio *, int);
typedef void(bio_destructor_t)(struct bio *);

/* One segment of a bio: a run of bytes inside one page. */
struct bio_vec {
	struct page *bv_page;
	unsigned int bv_len;
	unsigned int bv_offset;
};

/*
 * The unit of block I/O. A bio is owned by whoever holds it at the moment: the
 * submitter until generic_make_request(), then the driver until bio_endio().
 * bi_cnt counts references; the last bio_put() calls bi_destructor.
 */
struct bio {
	/* Where the I/O starts on bi_bdev, in 512-byte sectors. */
	sector_t bi_sector;
	/* Link for whoever queues the bio (the submitting task's pending list). */
	struct bio *bi_next;
	struct block_device *bi_bdev;
	/* BIO_* state bits. */
	unsigned long bi_flags;
	/* REQ_* request bits; bit 0 tells a write from a read. */
	unsigned long bi_rw;

	/* Segments in use, and the first one not yet done. */
	unsigned short bi_vcnt;
	unsigned short bi_idx;

	unsigned int bi_phys_segments;
	/* Bytes still to transfer. */
	unsigned int bi_size;
	/* Room in bi_io_vec. */
	unsigned int bi_max_vecs;

	/* References; the last bio_put() calls bi_destructor. */
	atomic_t bi_cnt;

	struct bio_vec *bi_io_vec;

	bio_end_io_t *bi_end_io;
	void *bi_private;

	bio_destructor_t *bi_destructor;
};

/* Bit numbers in bi_flags. */
#define BIO_UPTODATE 0 /* set at allocation; cleared by a failure */
#define BIO_RW_BLOCK 1
#define BIO_EOF 2 /* the bio reached past its device's end */
#define BIO_SEG_VALID 3
#define BIO_CLONED 4 /* the segments belong to another bio */
#define BIO_BOUNCED 5
#define BIO_USER_MAPPED 6
#define BIO_EOPNOTSUPP 7
#define bio_flagged(bio, flag) ((bio)->bi_flags & (1UL << (flag)))

/* Request flags in bi_rw. */
#define REQ_WRITE (1UL << 0)
#define REQ_FAILFAST_DEV (1UL << 1)
#define REQ_FAILFAST_TRANSPORT (1UL << 2)
#define REQ_FAILFAST_DRIVER (1UL << 3)
#define REQ_SYNC (1UL << 4)
#define REQ_META (1UL << 5)
#define REQ_DISCARD (1UL << 7)
#define REQ_NOIDLE (1UL << 8)
#define REQ_RAHEAD (1UL << 11)
#define REQ_FLUSH (1UL << 22)
#define REQ_FUA (1UL << 23)

/* Bit numbers of the older kernels' bi_rw. */
#define BIO_RW 0
#define BIO_RW_AHEAD 1
#define BIO_RW_BARRIER 2
#define BIO_RW_SYNC 3

#define RW_MASK REQ_WRITE
#define RWA_MASK REQ_RAHEAD

#define READ 0
#define WRITE RW_MASK
#define READA RWA_MASK

#endif
