/*
 * Direct I/O on block device nodes: the user's data goes through pages of
 * ksim's own, in bios submitted with generic_make_request(), at most
 * BATCH_BYTES in flight per call. A transfer that fails part-way reports the
 * bytes before the first failed bio, or the error when there are none.
 */
#include "../kernel/core.h"
#include "fs_internal.h"

#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/errno.h>
#include <linux/gfp.h>
#include <linux/kernel.h>
#include <linux/mm.h>
#include <linux/sched.h>
#include <linux/string.h>
#include <linux/uaccess.h>

#include "../block/blk_internal.h"

#include <chrono>
#include <condition_variable>
#include <sched.h>

namespace kfs
{

static const size_t BATCH_BYTES = 1 << 20;
static const size_t BATCH_PAGES = BATCH_BYTES / PAGE_SIZE;

/* The pages one thread moves its data through, kept for its next call. */
struct page_cache {
	std::vector<struct page *> pages;
	~page_cache()
	{
		for (struct page *p : pages)
			__free_page(p);
	}
	bool fill(size_t n)
	{
		while (pages.size() < n) {
			struct page *p = alloc_page(GFP_KERNEL);
			if (!p)
				return false;
			pages.push_back(p);
		}
		return true;
	}
};
static thread_local page_cache tls_pages;

struct rw_batch;

/* One bio of a batch: where its data starts in the batch, and how it ended. */
struct rw_slot {
	rw_batch *b;
	size_t start, len;
	int err;
};

struct rw_batch {
	std::mutex mu;
	std::condition_variable cv;
	std::atomic<int> pending{0}; /* changed under mu */
	std::vector<rw_slot> slots;
	struct task_struct *waiter = get_current();
	int waiter_cpu = sched_getcpu();  /* where the waiter ran when it submitted */
	std::atomic<bool> waiting{false}; /* the waiter is in wait_batch() */
};

static void rw_endio(struct bio *bio, int error)
{
	rw_slot *s = (rw_slot *)bio->bi_private;
	rw_batch *b = s->b;
	s->err = error;
	bio_put(bio);
	std::lock_guard<std::mutex> g(b->mu);
	if (!--b->pending) {
		/* a completion on another thread hands the waiter its result */
		if (b->waiting.load() && get_current() != b->waiter)
			ksim::count_handoff(b->waiter_cpu);
		b->cv.notify_all();
	}
}

/*
 * The submitter looks at the count for a while before it sleeps: a RAM disk
 * ends small transfers sooner than a wake-up takes, and a disk of the service
 * model within the time an idle CPU polls. It takes the lock at the
 * end in any case, so that the last completion has left it before the batch
 * goes away.
 */
static void wait_batch(rw_batch *b)
{
	auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
	b->waiting.store(true);
	for (int i = 0; b->pending.load(std::memory_order_acquire); i++) {
		if ((i & 63) == 63 && std::chrono::steady_clock::now() >= end)
			break;
		ksim::watch_relax();
	}
	std::unique_lock<std::mutex> g(b->mu);
	b->cv.wait(g, [&] { return b->pending.load() == 0; });
}

static struct bio *new_bio(struct block_device *bdev, bool write, sector_t sector, size_t pages)
{
	struct bio *bio = bio_alloc(GFP_NOIO, (int)min_t(size_t, pages, BIO_MAX_PAGES));
	bio->bi_bdev = bdev;
	bio->bi_sector = sector;
	bio->bi_rw = write ? WRITE : READ;
	bio->bi_end_io = rw_endio;
	return bio;
}

/*
 * Moves len bytes at byte offset off between the device and the thread's
 * pages; returns the bytes done before the first failure, and that failure.
 */
static size_t transfer(struct block_device *bdev, bool write, uint64_t off, size_t len, int *err)
{
	rw_batch b;
	std::vector<struct bio *> bios;
	size_t npages = (len + PAGE_SIZE - 1) / PAGE_SIZE;

	/* Slots are filled in order; reserve so that their addresses stay put. */
	b.slots.reserve(npages + 1);
	struct bio *bio = nullptr;
	size_t done = 0;
	for (size_t i = 0; i < npages; i++) {
		size_t plen = min_t(size_t, PAGE_SIZE, len - i * PAGE_SIZE);
		size_t in = 0;
		while (in < plen) {
			if (!bio) {
				bio = new_bio(bdev, write, (off + done) >> 9, npages - i);
				b.slots.push_back({&b, done, 0, 0});
			}
			size_t piece = plen - in;
			if (bio_add_page(bio, tls_pages.pages[i], (unsigned)piece, (unsigned)in) ==
			    (int)piece) {
				in += piece;
				done += piece;
				continue;
			}
			if (bio->bi_vcnt) {
				/* Full: this one goes, the piece starts the next. */
				b.slots.back().len = bio->bi_size;
				bios.push_back(bio);
				bio = nullptr;
				continue;
			}
			/* The queue refuses even a first piece this long: go by sectors. */
			piece = 512;
			if (bio_add_page(bio, tls_pages.pages[i], (unsigned)piece, (unsigned)in) !=
			    (int)piece) {
				struct bio_vec *bv = &bio->bi_io_vec[bio->bi_vcnt++];
				bv->bv_page = tls_pages.pages[i];
				bv->bv_offset = (unsigned)in;
				bv->bv_len = (unsigned)piece;
				bio->bi_size += (unsigned)piece;
			}
			in += piece;
			done += piece;
		}
	}
	if (bio) {
		b.slots.back().len = bio->bi_size;
		bios.push_back(bio);
	}

	b.pending = (int)bios.size();
	for (size_t i = 0; i < bios.size(); i++) {
		bios[i]->bi_private = &b.slots[i];
		generic_make_request(bios[i]);
	}
	wait_batch(&b);
	*err = 0;
	size_t ok = 0;
	for (const rw_slot &s : b.slots) {
		if (s.err) {
			*err = s.err;
			break;
		}
		ok += s.len;
	}
	return ok;
}

long bdev_rw(struct block_device *bdev, bool write, void *ubuf, size_t count, int64_t pos)
{
	if (pos < 0 || pos % 512 || count % 512)
		return -EINVAL;
	uint64_t size = kblk::part_sectors(kblk::part_of(bdev)) << 9;
	if ((uint64_t)pos >= size)
		return write && count ? -ENOSPC : 0;
	count = (size_t)min_t(uint64_t, count, size - (uint64_t)pos);

	char *u = (char *)ubuf;
	size_t done = 0;
	while (done < count) {
		size_t chunk = min(count - done, BATCH_BYTES);
		size_t npages = (chunk + PAGE_SIZE - 1) / PAGE_SIZE;
		if (!tls_pages.fill(min(npages, BATCH_PAGES)))
			return done ? (long)done : -ENOMEM;
		if (write) {
			size_t got = 0;
			for (size_t i = 0; i < npages; i++) {
				size_t n = min_t(size_t, PAGE_SIZE, chunk - i * PAGE_SIZE);
				size_t left = copy_from_user(page_address(tls_pages.pages[i]),
							     u + done + i * PAGE_SIZE, n);
				got += n - left;
				if (left)
					break;
			}
			if (got < chunk) {
				/* Only whole sectors before the fault go to the device. */
				chunk = got & ~(size_t)511;
				if (!chunk)
					return done ? (long)done : -EFAULT;
			}
		}
		int err;
		size_t ok = transfer(bdev, write, (uint64_t)pos + done, chunk, &err);
		if (!write) {
			for (size_t i = 0; i * PAGE_SIZE < ok; i++) {
				size_t n = min_t(size_t, PAGE_SIZE, ok - i * PAGE_SIZE);
				size_t left = copy_to_user(u + done + i * PAGE_SIZE,
							   page_address(tls_pages.pages[i]), n);
				if (left) {
					done += i * PAGE_SIZE + (n - left);
					return done ? (long)done : -EFAULT;
				}
			}
		}
		done += ok;
		if (err)
			return done ? (long)done : err;
		if (ok < chunk) /* the faulting write's whole sectors are in */
			return (long)done;
	}
	return (long)done;
}

} // namespace kfs
