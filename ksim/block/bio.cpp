/*
 * Bios and bio sets. A bio set keeps a reserve of bios (a mempool): an
 * allocation takes ordinary memory first and the reserve only when memory is
 * short, so the set's owner can always have pool_size bios in flight.
 *
 * A bio's memory: [header][gap][front_pad][struct bio][bio_vec * n]. The
 * header names the set and whether the element belongs to its reserve.
 */
#include "blk_internal.h"

#include <ksim/block.h>

#include <linux/bio.h>
#include <linux/errno.h>
#include <linux/gfp.h>
#include <linux/highmem.h>
#include <linux/kernel.h>
#include <linux/mm.h>

#include <stdlib.h>
#include <string.h>

#include <ksim/faults.h>

// Stamped into each header when its element is made and checked by bio_free; it is wiped before an
// ordinary element goes back to the heap.
#define BIO_HDR_MAGIC 0x62696f73u /* "bios" */
/* Reserve elements hold up to this many segments; larger bios never wait on a reserve. */
#define RESERVE_VECS 16

struct bio_hdr {
	unsigned int magic;
	unsigned short reserve;
	unsigned short cap;
	struct bio_set *bs;
	// Fills the header up to 16 bytes where pointers have 4: 4 + 2 + 2 + 4 + 4. With 8-byte
	// pointers the other fields already add up to 16 and the array has no elements.
	void *pad_to_16[sizeof(void *) == 4 ? 1 : 0];
};
static_assert(sizeof(struct bio_hdr) == 16, "bio header is 16 bytes");

struct bio_set {
	unsigned int pool_size;
	unsigned int front_pad;
	size_t bio_offset; /* from the element's start to its struct bio */
	// Guards reserve and destroyed, and is the lock that waiters on cv sleep with.
	std::mutex mu;
	std::condition_variable cv;
	std::vector<void *> reserve;
	// Counts bios from the reserve and from ordinary memory alike; the set's memory must outlive
	// them all, because bio_free reads the set.
	std::atomic<long> outstanding{0};
	std::atomic<bool> freed{false};
	// Claims the destruction: whoever sets it under mu calls destroy_set, and everyone else leaves
	// the set alone.
	bool destroyed = false;
};

static std::atomic<long> live_bios{0};
// While set, bio_alloc_bioset serves requests of up to RESERVE_VECS segments from the reserve, and
// bio_kmalloc, which has no reserve, fails.
static std::atomic<bool> memory_short{false};

extern "C" long ksim_bio_live(void)
{
	return live_bios.load();
}

extern "C" void ksim_bio_memory_short(int on)
{
	memory_short = on != 0;
}

static size_t elem_size(struct bio_set *bs, unsigned int nvecs)
{
	return bs->bio_offset + sizeof(struct bio) + nvecs * sizeof(struct bio_vec);
}

// Right only for the set the bio was allocated from, as the distance back to the header depends on
// that set's front_pad.
static struct bio_hdr *hdr_of(struct bio *bio, struct bio_set *bs)
{
	return (struct bio_hdr *)((char *)bio - bs->bio_offset);
}

// Frees just the elements that are at home in the reserve, so it may run only when no bio of the
// set is out.
static void destroy_set(struct bio_set *bs)
{
	for (void *e : bs->reserve)
		free(e);
	delete bs;
}

extern "C" struct bio_set *bioset_create(unsigned int pool_size, unsigned int front_pad)
{
	if (ksim_fault_should_fail(KSIM_FAULT_BIOSET_CREATE))
		return NULL;
	return kblk::bioset_create_internal(pool_size, front_pad);
}

// Builds a set without asking the fault injector, so the general pool does not use up or suffer a
// fault meant for bioset_create.
struct bio_set *kblk::bioset_create_internal(unsigned int pool_size, unsigned int front_pad)
{
	struct bio_set *bs = new (std::nothrow) bio_set;
	if (!bs)
		return NULL;
	bs->pool_size = pool_size;
	bs->front_pad = front_pad;
	// The pad is rounded up to 16 to keep the bio aligned: a front_pad of 20 takes 32 bytes and
	// puts the bio at offset 48. The slack lies before the pad, so the owner's data still starts
	// front_pad bytes ahead of the bio.
	bs->bio_offset = sizeof(struct bio_hdr) + ((front_pad + 15) & ~15u);
	for (unsigned int i = 0; i < pool_size; i++) {
		void *e = calloc(1, elem_size(bs, RESERVE_VECS));
		if (!e) {
			destroy_set(bs);
			return NULL;
		}
		struct bio_hdr *h = (struct bio_hdr *)e;
		h->magic = BIO_HDR_MAGIC;
		h->reserve = 1;
		h->cap = RESERVE_VECS;
		h->bs = bs;
		bs->reserve.push_back(e);
	}
	return bs;
}

extern "C" void bioset_free(struct bio_set *bs)
{
	if (!bs)
		return;
	long left;
	{
		std::lock_guard<std::mutex> g(bs->mu);
		bs->freed = true;
		left = bs->outstanding.load();
		if (!left)
			bs->destroyed = true;
	}
	// Destroying waits until the block above has released the lock, because the mutex is part of
	// the set being deleted.
	if (!left) {
		destroy_set(bs);
		return;
	}
	/* Freed under its users: the set goes when its last bio comes back. */
	printk(KERN_ERR "ksim: bioset_free: %ld bios of the set are still in use\n", left);
}

// Clears the whole struct, so the segment table and bi_max_vecs must be set afterwards. The bio
// starts up to date and with one reference, the caller's.
void bio_init(struct bio *bio)
{
	memset(bio, 0, sizeof(*bio));
	bio->bi_flags = 1UL << BIO_UPTODATE;
	bio->bi_cnt.counter = 1;
}

// Leaves bi_destructor empty: the caller must set one that hands the bio back to this same set, as
// bio_alloc does, or the last bio_put stops with BUG.
extern "C" struct bio *bio_alloc_bioset(gfp_t gfp_mask, int nr_iovecs, struct bio_set *bs)
{
	bool can_wait = (gfp_mask & __GFP_WAIT) != 0;
	might_sleep_if(can_wait);
	if (!bs || nr_iovecs < 0 || nr_iovecs > BIO_MAX_PAGES)
		return NULL;
	void *e = NULL;
	if (!memory_short || nr_iovecs > RESERVE_VECS) {
		e = malloc(elem_size(bs, nr_iovecs));
		if (e) {
			struct bio_hdr *h = (struct bio_hdr *)e;
			h->magic = BIO_HDR_MAGIC;
			h->reserve = 0;
			h->cap = (unsigned short)nr_iovecs;
			h->bs = bs;
		}
	}
	if (!e) {
		std::unique_lock<std::mutex> g(bs->mu);
		// Only a reserve element coming back through bio_free ends the wait. The test is repeated
		// after each wake-up because another allocation may have taken the element first.
		while (bs->reserve.empty()) {
			if (!can_wait)
				return NULL;
			bs->cv.wait(g);
		}
		e = bs->reserve.back();
		bs->reserve.pop_back();
	}
	bs->outstanding++;
	live_bios++;
	struct bio *bio = (struct bio *)((char *)e + bs->bio_offset);
	// A reserve element still holds its last user's pad and malloc does not clear memory, so the
	// pad is zeroed here. Clearing starts behind the header, which bio_free needs intact.
	memset((char *)e + sizeof(struct bio_hdr), 0, bs->bio_offset - sizeof(struct bio_hdr));
	bio_init(bio);
	bio->bi_max_vecs = nr_iovecs;
	if (nr_iovecs) {
		bio->bi_io_vec = (struct bio_vec *)(bio + 1);
		memset(bio->bi_io_vec, 0, nr_iovecs * sizeof(struct bio_vec));
	}
	return bio;
}

extern "C" void bio_free(struct bio *bio, struct bio_set *bs)
{
	struct bio_hdr *h = hdr_of(bio, bs);
	bool destroy = false;

	// A wrong set gives a wrong offset, so the header itself may be misread; stopping here
	// prevents freeing or pooling a bad address.
	if (h->magic != BIO_HDR_MAGIC || h->bs != bs) {
		printk(KERN_CRIT "ksim: bio_free: bio %p does not belong to bio set %p\n", bio, bs);
		BUG();
	}
	live_bios--;
	if (h->reserve) {
		std::lock_guard<std::mutex> g(bs->mu);
		bs->reserve.push_back(h);
		bs->cv.notify_one();
		if (!--bs->outstanding && bs->freed && !bs->destroyed)
			destroy = bs->destroyed = true;
	} else {
		h->magic = 0;
		free(h);
		/* The set's lock only when a set freed under its users may go now. */
		if (!--bs->outstanding && bs->freed) {
			std::lock_guard<std::mutex> g(bs->mu);
			if (!bs->outstanding && !bs->destroyed)
				destroy = bs->destroyed = true;
		}
	}
	if (destroy)
		destroy_set(bs);
}

/* The general pool behind bio_alloc() and bio_clone(). */
static struct bio_set *fs_bio_set()
{
	// Built on first use and the same set from then on, which lets bio_fs_destructor find the set
	// its bio came from.
	static struct bio_set *bs = kblk::bioset_create_internal(2, 0);
	return bs;
}

static void bio_fs_destructor(struct bio *bio)
{
	bio_free(bio, fs_bio_set());
}

extern "C" struct bio *bio_alloc(gfp_t gfp_mask, int nr_iovecs)
{
	struct bio *bio = bio_alloc_bioset(gfp_mask, nr_iovecs, fs_bio_set());
	if (bio)
		bio->bi_destructor = bio_fs_destructor;
	return bio;
}

// These bios have no header in front, so the bio pointer is itself the start of the allocation and
// must not go through bio_free.
static void bio_kmalloc_destructor(struct bio *bio)
{
	live_bios--;
	free(bio);
}

extern "C" struct bio *bio_kmalloc(gfp_t gfp_mask, int nr_iovecs)
{
	might_sleep_if(gfp_mask & __GFP_WAIT);
	if (memory_short || nr_iovecs < 0 || nr_iovecs > BIO_MAX_PAGES)
		return NULL;
	struct bio *bio =
	    (struct bio *)malloc(sizeof(struct bio) + nr_iovecs * sizeof(struct bio_vec));
	if (!bio)
		return NULL;
	live_bios++;
	bio_init(bio);
	bio->bi_max_vecs = nr_iovecs;
	bio->bi_io_vec = nr_iovecs ? (struct bio_vec *)(bio + 1) : NULL;
	if (nr_iovecs)
		memset(bio->bi_io_vec, 0, nr_iovecs * sizeof(struct bio_vec));
	bio->bi_destructor = bio_kmalloc_destructor;
	return bio;
}

extern "C" void bio_put(struct bio *bio)
{
	int left = __atomic_sub_fetch(&bio->bi_cnt.counter, 1, __ATOMIC_ACQ_REL);
	if (left < 0) {
		printk(KERN_CRIT "ksim: bio_put: bio %p has no reference left\n", bio);
		BUG();
	}
	if (left)
		return;
	bio->bi_next = NULL;
	if (!bio->bi_destructor) {
		printk(KERN_CRIT "ksim: bio_put: bio %p has no destructor\n", bio);
		BUG();
	}
	bio->bi_destructor(bio);
}

// Copies the segment table but not the data, so both bios point at the same pages. bi_vcnt is
// taken over unchanged, so the target needs room for the source's segments; bio_clone ensures this
// by allocating bi_max_vecs. The completion callback is not copied.
extern "C" void __bio_clone(struct bio *bio, struct bio *bio_src)
{
	if (bio_src->bi_max_vecs && bio->bi_io_vec)
		memcpy(bio->bi_io_vec, bio_src->bi_io_vec,
		       min(bio_src->bi_max_vecs, bio->bi_max_vecs) * sizeof(struct bio_vec));
	bio->bi_sector = bio_src->bi_sector;
	bio->bi_bdev = bio_src->bi_bdev;
	bio->bi_flags |= 1UL << BIO_CLONED;
	bio->bi_rw = bio_src->bi_rw;
	bio->bi_vcnt = bio_src->bi_vcnt;
	bio->bi_size = bio_src->bi_size;
	bio->bi_idx = bio_src->bi_idx;
}

extern "C" struct bio *bio_clone(struct bio *bio, gfp_t gfp_mask)
{
	struct bio *b = bio_alloc(gfp_mask, bio->bi_max_vecs);
	if (b)
		__bio_clone(b, bio);
	return b;
}

// A bio whose up-to-date flag was already cleared ends with -EIO even when error is 0, so an
// earlier failure is not lost.
extern "C" void bio_endio(struct bio *bio, int error)
{
	if (error)
		bio->bi_flags &= ~(1UL << BIO_UPTODATE);
	else if (!(bio->bi_flags & (1UL << BIO_UPTODATE)))
		error = -EIO;
	if (bio->bi_end_io)
		bio->bi_end_io(bio, error);
}

extern "C" void zero_fill_bio(struct bio *bio)
{
	struct bio_vec *bv;
	int i;

	bio_for_each_segment(bv, bio, i)
	{
		char *data = (char *)kmap_atomic(bv->bv_page, KM_BIO_DST_IRQ);
		memset(data + bv->bv_offset, 0, bv->bv_len);
		kunmap_atomic(data, KM_BIO_DST_IRQ);
	}
}

// Takes the piece whole or not at all: the result is len or 0, and a refusal leaves the bio's size
// and segment count as they were. Without bi_bdev no queue limits apply.
extern "C" int bio_add_page(struct bio *bio, struct page *page, unsigned int len,
			    unsigned int offset)
{
	struct request_queue *q = bio->bi_bdev ? bdev_get_queue(bio->bi_bdev) : NULL;

	if (bio->bi_flags & (1UL << BIO_CLONED))
		return 0;
	if (q && ((bio->bi_size + len) >> 9) > kblk::queue_max_sectors_any(q))
		return 0;

	/* A piece that continues the last segment in the same page grows it. */
	if (bio->bi_vcnt > 0) {
		struct bio_vec *prev = &bio->bi_io_vec[bio->bi_vcnt - 1];
		// For example, 512 bytes at offset 512 after 512 bytes at offset 0 give one segment of
		// 1024. No new slot is used, so this works even when the table is full.
		if (page == prev->bv_page && offset == prev->bv_offset + prev->bv_len) {
			unsigned int prev_len = prev->bv_len;
			prev->bv_len += len;
			if (q && q->merge_bvec_fn) {
				// The queue is asked as if the last segment were not yet in the bio: with bi_size
				// 4096 and a last segment of 512, it sees 3584 bytes plus the grown segment.
				struct bvec_merge_data bvm = {bio->bi_bdev, bio->bi_sector,
							      bio->bi_size - prev_len, bio->bi_rw};
				if (q->merge_bvec_fn(q, &bvm, prev) < (int)prev->bv_len) {
					prev->bv_len -= len;
					return 0;
				}
			}
			bio->bi_size += len;
			return len;
		}
	}

	if (bio->bi_vcnt >= bio->bi_max_vecs)
		return 0;
	if (q && bio->bi_vcnt >= kblk::queue_max_segments_any(q))
		return 0;

	struct bio_vec *bv = &bio->bi_io_vec[bio->bi_vcnt];
	bv->bv_page = page;
	bv->bv_len = len;
	bv->bv_offset = offset;
	// The slot is filled first because the callback judges the segment itself; bi_vcnt and bi_size
	// move only after it accepts, so a refusal just has to clear the slot.
	if (q && q->merge_bvec_fn) {
		struct bvec_merge_data bvm = {bio->bi_bdev, bio->bi_sector, bio->bi_size,
					      bio->bi_rw};
		if (q->merge_bvec_fn(q, &bvm, bv) < (int)bv->bv_len) {
			bv->bv_page = NULL;
			bv->bv_len = 0;
			bv->bv_offset = 0;
			return 0;
		}
	}
	bio->bi_vcnt++;
	bio->bi_phys_segments++;
	bio->bi_size += len;
	return len;
}
