#ifndef _LINUX_BIO_H
#define _LINUX_BIO_H

#include <linux/atomic.h>
#include <linux/blk_types.h>
#include <linux/highmem.h>
#include <linux/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BIO_MAX_PAGES 256
#define BIO_MAX_SIZE (BIO_MAX_PAGES << PAGE_CACHE_SHIFT)
#define BIO_MAX_SECTORS (BIO_MAX_SIZE >> 9)

#ifndef PAGE_CACHE_SHIFT
#define PAGE_CACHE_SHIFT PAGE_SHIFT
#endif

#define bio_iovec_idx(bio, idx) (&((bio)->bi_io_vec[(idx)]))
#define bio_iovec(bio) bio_iovec_idx((bio), (bio)->bi_idx)
#define bio_page(bio) bio_iovec((bio))->bv_page
#define bio_offset(bio) bio_iovec((bio))->bv_offset
#define bio_segments(bio) ((bio)->bi_vcnt - (bio)->bi_idx)
#define bio_sectors(bio) ((bio)->bi_size >> 9)
#define bio_cur_bytes(bio) (bio_iovec(bio)->bv_len)
#define bio_data(bio) ((char *)page_address(bio_page((bio))) + bio_offset((bio)))

#define bio_data_dir(bio) ((bio)->bi_rw & 1)
#define bio_rw(bio) ((bio)->bi_rw & (RW_MASK | RWA_MASK))

#define bio_get(bio) atomic_inc(&(bio)->bi_cnt)

/* Walks the segments from the current index (bi_idx) to the last. */
#define __bio_for_each_segment(bvl, bio, i, start_idx)                                             \
	for (bvl = bio_iovec_idx((bio), (start_idx)), i = (start_idx); i < (bio)->bi_vcnt;         \
	     bvl++, i++)

#define bio_for_each_segment(bvl, bio, i) __bio_for_each_segment(bvl, bio, i, (bio)->bi_idx)

/*
 * A bio set is a pool of bios kept in reserve: allocation first tries ordinary
 * memory and falls back on the reserve, so a set of N guarantees N bios in
 * flight even when memory is short. front_pad bytes are reserved in front of
 * each bio for the owner's use.
 */
struct bio_set *bioset_create(unsigned int pool_size, unsigned int front_pad);
void bioset_free(struct bio_set *bs);

/*
 * Allocates a bio of nr_iovecs segments (bi_cnt 1, BIO_UPTODATE set). Without
 * a sleeping flag in gfp_mask (GFP_ATOMIC) it never waits and returns NULL when
 * memory is short and the set's reserve is empty; with one it waits for a bio
 * of the set to be freed. bio_alloc_bioset() leaves bi_destructor to the
 * caller, which normally gives the bio back with bio_free(bio, bs).
 */
struct bio *bio_alloc_bioset(gfp_t gfp_mask, int nr_iovecs, struct bio_set *bs);
/* From the general pool, with a destructor of its own. */
struct bio *bio_alloc(gfp_t gfp_mask, int nr_iovecs);
struct bio *bio_kmalloc(gfp_t gfp_mask, int nr_iovecs);
void bio_free(struct bio *bio, struct bio_set *bs);
void bio_put(struct bio *bio);
void bio_init(struct bio *bio);

/* A bio sharing the segments' pages of bio, from the general pool. */
struct bio *bio_clone(struct bio *bio, gfp_t gfp_mask);
void __bio_clone(struct bio *bio, struct bio *bio_src);

/*
 * Adds a page segment; returns len, or 0 when the bio is full, would pass the
 * queue's max_sectors, or the queue's merge_bvec_fn refuses it.
 */
int bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int offset);

/*
 * Ends the I/O: a non-zero error clears BIO_UPTODATE; a bio without
 * BIO_UPTODATE ends with -EIO. Calls bi_end_io in the caller's context.
 */
void bio_endio(struct bio *bio, int error);

/* Fills the bio's data, from the current segment on, with zeros. */
void zero_fill_bio(struct bio *bio);

#ifdef __cplusplus
}
#endif

#endif
