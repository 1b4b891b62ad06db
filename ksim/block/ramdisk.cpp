/*
 * The RAM disk driver: sparse 4096-byte pages allocated on first write (a
 * page never written reads as zeros). Its request function moves the data at
 * once, in the submitting task, and ends the bio there too, as a RAM disk
 * driver does (on the completion threads when the host holds, delays or
 * threads the disk's completions). With a service model the data moves as
 * the bio's service ends, on the disk's interrupt thread, as a device's DMA
 * would move it. The bio's sector and size are left as they were.
 *
 * Pages hang off a two-level table, each directory block allocated on first
 * use with a compare-and-swap, so lookups take no lock. Copies into and out
 * of a page take one of a set of striped locks: overlapping transfers on one
 * page do not interleave byte by byte.
 */
#include "../mm/mm_internal.h"
#include "blk_internal.h"

#include <linux/bio.h>
#include <linux/errno.h>
#include <linux/highmem.h>
#include <linux/mm.h>

#include <stdlib.h>
#include <string.h>

namespace kblk
{

static const unsigned RD_PAGE = ksim::FRAME_SIZE;
static const unsigned RD_DIR = 512; /* pages per directory block */
static const unsigned RD_STRIPES = 64;

struct ramdisk {
	uint64_t npages = 0;
	uint64_t ndirs = 0;
	std::atomic<std::atomic<uint8_t *> *> *dirs = nullptr;
	std::mutex stripes[RD_STRIPES];
};

static std::atomic<uint8_t *> *dir_block(ramdisk *rd, uint64_t pg, bool create)
{
	std::atomic<std::atomic<uint8_t *> *> &slot = rd->dirs[pg / RD_DIR];
	std::atomic<uint8_t *> *blk = slot.load(std::memory_order_acquire);
	if (blk || !create)
		return blk;
	std::atomic<uint8_t *> *fresh = new std::atomic<uint8_t *>[RD_DIR];
	for (unsigned i = 0; i < RD_DIR; i++)
		fresh[i].store(nullptr, std::memory_order_relaxed);
	if (slot.compare_exchange_strong(blk, fresh, std::memory_order_acq_rel))
		return fresh;
	delete[] fresh;
	return blk;
}

static uint8_t *page_of(ramdisk *rd, uint64_t pg, bool create)
{
	std::atomic<uint8_t *> *blk = dir_block(rd, pg, create);
	if (!blk)
		return nullptr;
	std::atomic<uint8_t *> &slot = blk[pg % RD_DIR];
	uint8_t *p = slot.load(std::memory_order_acquire);
	if (p || !create)
		return p;
	auto *fresh = (uint8_t *)ksim::frame_alloc();
	if (!fresh)
		return nullptr;
	memset(fresh, 0, RD_PAGE);
	if (slot.compare_exchange_strong(p, fresh, std::memory_order_acq_rel))
		return fresh;
	ksim::frame_free(fresh);
	return p;
}

/* Moves len bytes at byte offset off of the disk; 0 or -ENOMEM. */
static int rd_copy(ramdisk *rd, uint64_t off, uint8_t *buf, size_t len, bool write)
{
	while (len) {
		uint64_t pg = off / RD_PAGE;
		size_t in = (size_t)(off % RD_PAGE);
		size_t n = min_t(size_t, len, RD_PAGE - in);
		uint8_t *p = page_of(rd, pg, write);
		if (write && !p)
			return -ENOMEM;
		{
			std::lock_guard<std::mutex> g(rd->stripes[pg % RD_STRIPES]);
			if (write)
				memcpy(p + in, buf, n);
			else if (p)
				memcpy(buf, p + in, n);
			else
				memset(buf, 0, n);
		}
		off += n;
		buf += n;
		len -= n;
	}
	return 0;
}

/* Moves a bio's data between its pages and the disk: 0 or the error. */
static int ram_transfer(kdisk *d, struct bio *bio)
{
	ramdisk *rd = (ramdisk *)d->drv_data;
	bool write = bio_data_dir(bio) == WRITE;
	uint64_t off = bio->bi_sector << 9;
	unsigned int left = bio->bi_size;

	for (int i = bio->bi_idx; i < bio->bi_vcnt && left; i++) {
		struct bio_vec *bv = &bio->bi_io_vec[i];
		unsigned int n = min(bv->bv_len, left);
		uint8_t *buf = (uint8_t *)page_address(bv->bv_page) + bv->bv_offset;
		int err = rd_copy(rd, off, buf, n, write);
		if (err)
			return err;
		off += n;
		left -= n;
	}
	return left ? -EIO : 0; /* segments shorter than bi_size */
}

static int ram_make_request(struct request_queue *q, struct bio *bio)
{
	kdisk *d = (kdisk *)q->queuedata;
	int err = driver_accept(d, bio);

	if (!err && bio->bi_sector + (bio->bi_size >> 9) > get_capacity(&d->gd))
		err = -EIO;
	if (!err && driver_serve(d, bio, ram_transfer))
		return 0;
	if (!err)
		err = ram_transfer(d, bio);
	driver_end_now(d, bio, err);
	return 0;
}

static void ram_destroy(kdisk *d)
{
	ramdisk *rd = (ramdisk *)d->drv_data;
	for (uint64_t i = 0; i < rd->ndirs; i++) {
		std::atomic<uint8_t *> *blk = rd->dirs[i].load();
		if (!blk)
			continue;
		for (unsigned j = 0; j < RD_DIR; j++)
			ksim::frame_free(blk[j].load());
		delete[] blk;
	}
	delete[] rd->dirs;
	delete rd;
}

static int ram_peek(kdisk *d, uint64_t sector, void *buf, size_t len)
{
	return rd_copy((ramdisk *)d->drv_data, sector << 9, (uint8_t *)buf, len, false);
}

static int ram_poke(kdisk *d, uint64_t sector, const void *buf, size_t len)
{
	return rd_copy((ramdisk *)d->drv_data, sector << 9, (uint8_t *)buf, len, true);
}

static const kdisk_driver ram_driver = {"ram", ram_destroy, ram_peek, ram_poke};

int ramdisk_setup(kdisk *d)
{
	ramdisk *rd = new (std::nothrow) ramdisk;
	if (!rd)
		return -ENOMEM;
	uint64_t sectors = get_capacity(&d->gd);
	rd->npages = (sectors + 7) / 8;
	rd->ndirs = (rd->npages + RD_DIR - 1) / RD_DIR;
	rd->dirs =
	    new (std::nothrow) std::atomic<std::atomic<uint8_t *> *>[rd->ndirs ? rd->ndirs : 1];
	if (!rd->dirs) {
		delete rd;
		return -ENOMEM;
	}
	for (uint64_t i = 0; i < rd->ndirs; i++)
		rd->dirs[i].store(nullptr, std::memory_order_relaxed);
	d->drv = &ram_driver;
	d->drv_data = rd;
	queue_init(&d->queue, ram_make_request, d);
	return 0;
}

} // namespace kblk
