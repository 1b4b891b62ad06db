/*
 * Gives tests direct access to block devices: seeded byte patterns, sector reads and writes
 * through the device node, table lines, and bios built by hand. Node access goes through zs_dev_io
 * and the ksim file calls, while bio_io opens the device with open_dev, submits one bio and sleeps
 * until bio_done wakes it. Problems while opening a device are reported as gtest failures, so
 * bio_io needs a running test around it.
 */
#include "snap_env.h"

#include "dev_io.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include <ksim/syscalls.h>
#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/completion.h>
#include <linux/err.h>
#include <linux/fs.h>
#include <linux/gfp.h>
#include <linux/mm.h>
#include <linux/namei.h>
#include <linux/stat.h>
#include <linux/version.h>

namespace snapenv
{

std::vector<uint8_t> random_bytes(size_t n, uint64_t seed)
{
	std::vector<uint8_t> v(n);
	std::mt19937_64 rng(seed);
	size_t i = 0;
	// Whole 8-byte words come first, then one generator call per left-over byte: n = 20 takes two
	// words and four single bytes.
	for (; i + 8 <= n; i += 8) {
		uint64_t x = rng();
		memcpy(&v[i], &x, 8);
	}
	for (; i < n; i++)
		v[i] = (uint8_t)rng();
	return v;
}

int write_dev(const std::string &path, uint64_t sector, const void *buf, size_t len)
{
	return zs_dev_io(path.c_str(), true, sector, const_cast<void *>(buf), len);
}

int read_dev(const std::string &path, uint64_t sector, void *buf, size_t len)
{
	return zs_dev_io(path.c_str(), false, sector, buf, len);
}

std::vector<uint8_t> read_dev_ok(const std::string &path, uint64_t sector, size_t len)
{
	std::vector<uint8_t> v(len);
	int r = read_dev(path, sector, v.data(), len);
	// EXPECT does not return, so after a failed read the caller still gets a vector of len bytes.
	EXPECT_EQ(r, 0) << "read " << path << " at sector " << sector << ", " << len << " bytes";
	return v;
}

std::string snap_table(uint64_t len, const std::string &name, const std::string &orig,
		       const std::string &cow, const std::string &uuid)
{
	std::string t = "0 " + std::to_string(len) + " zelsnap " + name + " " + orig + " " + cow;
	// An empty uuid leaves the last field out, without a trailing space.
	if (!uuid.empty())
		t += " " + uuid;
	return t;
}

int64_t dev_sectors(const std::string &path)
{
	int fd = ksim_open(path.c_str(), KSIM_O_RDONLY);
	if (fd < 0)
		return fd;
	// Seeking to the end yields the size in bytes; a negative result is passed on undivided, so
	// that the errno survives.
	int64_t size = ksim_lseek(fd, 0, KSIM_SEEK_END);
	ksim_close(fd);
	return size < 0 ? size : size / 512;
}

namespace
{
// Lives on bio_io's stack and is reached through bi_private, so bio_io must not return before done
// is completed.
struct BioWait {
	struct completion done;
	int err;
};

void bio_done(struct bio *bio, int err)
{
	BioWait *w = (BioWait *)bio->bi_private;
	// The error is stored before complete(), because the waiter may read it, and leave the frame
	// that holds w, as soon as it is woken.
	w->err = err;
	complete(&w->done);
}
} // namespace

// The device at path opened with mode, through the calls that the kernel series
// offers; null (and the calling test failed) when it cannot be opened.
static struct block_device *open_dev(const std::string &path, fmode_t mode)
{
#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 19)
	struct nameidata nd;
	int r = path_lookup(path.c_str(), LOOKUP_FOLLOW, &nd);
	if (r) {
		ADD_FAILURE() << "path_lookup " << path << ": " << r;
		return NULL;
	}
	struct inode *inode = nd.dentry ? nd.dentry->d_inode : NULL;
	bool blk = inode && S_ISBLK(inode->i_mode);
	// The device number is copied out while nd still holds the inode; after path_release only the
	// copy may be used.
	dev_t dev = blk ? inode->i_rdev : 0;
	path_release(&nd);
	if (!blk) {
		ADD_FAILURE() << path << " is no block device";
		return NULL;
	}
	struct block_device *bdev = open_by_devnum(dev, mode);
	if (IS_ERR(bdev)) {
		ADD_FAILURE() << "open_by_devnum " << path << ": " << PTR_ERR(bdev);
		return NULL;
	}
	return bdev;
#else
	struct block_device *bdev = lookup_bdev(path.c_str());
	if (IS_ERR(bdev)) {
		ADD_FAILURE() << "lookup_bdev " << path << ": " << PTR_ERR(bdev);
		return NULL;
	}
	// The lookup only finds the device; this call opens it, and bio_io pairs it with blkdev_put of
	// the same mode.
	int r = blkdev_get(bdev, mode, NULL);
	if (r) {
		ADD_FAILURE() << "blkdev_get " << path << ": " << r;
		return NULL;
	}
	return bdev;
#endif
}

BioResult bio_io(const std::string &path, bool write, uint64_t sector, const std::vector<Seg> &segs,
		 const std::vector<uint8_t> &data)
{
	// Returned as it stands, with status -1 and completed false, when the device cannot be opened.
	BioResult res{-1, {}, false};
	fmode_t mode = write ? (FMODE_READ | FMODE_WRITE) : FMODE_READ;
	struct block_device *bdev = open_dev(path, mode);
	if (!bdev)
		return res;

	struct bio *bio = bio_kmalloc(GFP_KERNEL, (int)segs.size());
	std::vector<struct page *> pages;
	size_t total = 0, at = 0;
	for (const Seg &s : segs) {
		struct page *pg = alloc_page(GFP_KERNEL);
		// Each segment gets a page of its own, filled with a pattern so that bytes which a read
		// leaves untouched do not pass for zeros.
		memset(page_address(pg), 0xa5, PAGE_SIZE);
		pages.push_back(pg);
		total += s.len;
	}
	for (size_t i = 0; i < segs.size(); i++) {
		bio->bi_io_vec[i].bv_page = pages[i];
		bio->bi_io_vec[i].bv_offset = segs[i].offset;
		bio->bi_io_vec[i].bv_len = segs[i].len;
		// A segment that data does not cover completely is not copied and goes out with the 0xa5
		// fill.
		if (write && at + segs[i].len <= data.size())
			memcpy((char *)page_address(pages[i]) + segs[i].offset, &data[at],
			       segs[i].len);
		at += segs[i].len;
	}
	bio->bi_vcnt = (unsigned short)segs.size();
	bio->bi_idx = 0;
	bio->bi_size = (unsigned int)total;
	bio->bi_sector = (sector_t)sector;
	bio->bi_bdev = bdev;
	bio->bi_rw = write ? WRITE : READ;

	BioWait w;
	// The completion must be ready before the submission, since bio_done may run before
	// generic_make_request returns.
	init_completion(&w.done);
	w.err = 0;
	bio->bi_private = &w;
	bio->bi_end_io = bio_done;
	generic_make_request(bio);
	wait_for_completion(&w.done);
	res.completed = true;
	res.status = w.err;

	// The bytes are collected before the pages are freed, for a write as well as for a read.
	for (size_t i = 0; i < segs.size(); i++) {
		const uint8_t *p = (const uint8_t *)page_address(pages[i]) + segs[i].offset;
		res.data.insert(res.data.end(), p, p + segs[i].len);
	}
	bio_put(bio);
	for (struct page *pg : pages)
		__free_page(pg);
	blkdev_put(bdev, mode);
	return res;
}

} // namespace snapenv
