/*
 * Wraps the ksim calls and the kernel block API in helpers that report failure through return
 * values, so no test framework is needed. Tests lay out disks, take a baseline, load the module,
 * drive I/O, and after unloading compare the machine with that baseline. Device contents are
 * reached either through a device node with pread and pwrite, or through a bio built by hand whose
 * completion wakes the caller. The remaining functions build and read what the module parses:
 * table lines, uuids and the tracking-bitmap header.
 */
#include "zs_machine.h"

#include <ctype.h>
#include <errno.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <sstream>

#include <ksim/block.h>
#include <ksim/boot.h>
#include <ksim/disk.h>
#include <ksim/module.h>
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

#include "core/ondisk.h"

// ---- disks ----

std::string zs_make_disks(const std::vector<ZsDisk> &layout)
{
	// Stops at the first failure; the disks and partitions made before it stay in place, so the
	// caller has to clean up after a non-empty result.
	for (const ZsDisk &d : layout) {
		int r = d.file.empty()
			    ? ksim_disk_create(d.name.c_str(), d.sectors)
			    : ksim_disk_create_file(d.name.c_str(), d.file.c_str(), d.sectors);
		if (r)
			return "disk " + d.name + ": " + std::to_string(r);
		int no = 1;
		for (const ZsPart &p : d.parts) {
			r = ksim_part_create(d.name.c_str(), no, p.start, p.sectors);
			// Success is the partition number itself, so a different positive number counts as a
			// failure just like a negative error.
			if (r != no)
				return "partition " + std::to_string(no) + " of " + d.name + ": " +
				       std::to_string(r);
			no++;
		}
	}
	return "";
}

std::string zs_make_dir(const char *prefix)
{
	const char *tmp = getenv("TMPDIR");
	// An empty TMPDIR is treated like an unset one; otherwise the directory would land in the
	// root.
	std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
	// mkdtemp overwrites the X characters in place, so it needs a writable, NUL-terminated copy of
	// the template.
	std::vector<char> path(tmpl.begin(), tmpl.end());
	path.push_back('\0');
	return mkdtemp(path.data()) ? std::string(path.data()) : std::string();
}

static int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
	remove(path);
	// A nonzero result would stop the walk, so an entry that cannot be removed does not keep the
	// others from being tried.
	return 0;
}

void zs_remove_dir(const std::string &dir)
{
	// children first (FTW_DEPTH), links not followed (FTW_PHYS)
	nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

static std::vector<std::string> disk_names()
{
	std::vector<std::string> names;
	char buf[8192];
	int n = ksim_disk_list(buf, sizeof(buf));
	if (n <= 0)
		return names;
	std::istringstream in(std::string(buf, (size_t)n));
	std::string line;
	while (std::getline(in, line))
		if (!line.empty())
			names.push_back(line);
	return names;
}

// ---- the module ----

int zs_insmod(const std::vector<std::string> &args, const char *path)
{
	std::vector<const char *> argv;
	// The pointers borrow from args, which outlives the call; nothing is copied here.
	for (const std::string &a : args)
		argv.push_back(a.c_str());
	return ksim_insmod(path ? path : ZELSNAP_KO, (int)argv.size(),
			   argv.empty() ? nullptr : argv.data());
}

int zs_param(const std::string &name, std::string *out)
{
	char buf[8192];
	int n = ksim_param_get(ZS_MODULE, name.c_str(), buf, sizeof(buf));
	if (n < 0)
		return n;
	// The length comes from the call's result, so the text does not depend on a terminating NUL in
	// buf.
	out->assign(buf, (size_t)n);
	if (!out->empty() && out->back() == '\n')
		out->pop_back();
	return 0;
}

ZsBaseline zs_baseline()
{
	ZsBaseline b{};
	ksim_mem_counts(&b.mem);
	b.bios = ksim_bio_live();
	b.kthreads = ksim_kthread_count(nullptr);
	b.leak_reports = ksim_leak_reports();
	return b;
}

std::vector<std::string> zs_open_disks()
{
	std::vector<std::string> open;
	for (const std::string &d : disk_names()) {
		struct ksim_disk_info info {
		};
		if (ksim_disk_info(d.c_str(), &info) == 0 && info.openers)
			open.push_back(d + " still open (" + std::to_string(info.openers) + ")");
	}
	return open;
}

std::vector<std::string> zs_leftovers(const ZsBaseline &base)
{
	std::vector<std::string> left;
	auto differ = [&](const char *what, long now, long before) {
		if (now != before)
			left.push_back(std::string(what) + ": " + std::to_string(now) + ", " +
				       std::to_string(before) + " expected");
	};
	if (ksim_module_loaded(ZS_MODULE))
		left.push_back("the module is still loaded");
	struct ksim_mem_counts leaks {
	};
	// The counts are compared only when the loader has a leak record for the module; without one
	// this check adds nothing.
	if (ksim_module_leaks(ZS_MODULE, &leaks) == 0) {
		differ("kmalloc objects left by the module", leaks.objects, 0);
		differ("pages left by the module", leaks.pages, 0);
	}
	differ("leak reports of the loader", ksim_leak_reports(), base.leak_reports);
	// The workers are compared with zero rather than with base, so one that was already running
	// when the baseline was taken is reported too.
	for (const char *comm : {"qxsw_top", "qxsw_bot", "qxsw_trc"})
		differ((std::string("thread ") + comm).c_str(), ksim_kthread_count(comm), 0);
	differ("kernel threads", ksim_kthread_count(nullptr), base.kthreads);
	differ("live bios", ksim_bio_live(), base.bios);
	for (const std::string &d : zs_open_disks())
		left.push_back(d);
	return left;
}

// ---- device contents and I/O ----

std::vector<uint8_t> zs_random_bytes(size_t n, uint64_t seed)
{
	std::vector<uint8_t> v(n);
	std::mt19937_64 rng(seed);
	size_t i = 0;
	for (; i + 8 <= n; i += 8) {
		uint64_t x = rng();
		memcpy(&v[i], &x, 8);
	}
	for (; i < n; i++)
		v[i] = (uint8_t)rng();
	return v;
}

std::vector<uint8_t> zs_pattern(size_t len, uint8_t seed)
{
	std::vector<uint8_t> v(len);
	for (size_t i = 0; i < len; i += 8) {
		// The seed sits above bit 40 and the word index below it, so two seeds give different
		// inputs for lengths under 2^43 bytes. Each mixing step can be inverted on 64 bits, so
		// different inputs also give different words.
		uint64_t z = ((uint64_t)seed << 40) + i / 8 + 0x9e3779b97f4a7c15ULL;
		z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
		z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
		z ^= z >> 31;
		// The last word is cut to fit: with len 12 the second round copies 4 bytes.
		memcpy(&v[i], &z, len - i < 8 ? len - i : 8);
	}
	return v;
}

int zs_dev_io(const char *path, bool write, uint64_t sector, void *buf, size_t len)
{
	int fd = ksim_open(path, write ? KSIM_O_RDWR : KSIM_O_RDONLY);
	if (fd < 0)
		return fd;
	long n = write ? ksim_pwrite(fd, buf, len, (int64_t)(sector * 512))
		       : ksim_pread(fd, buf, len, (int64_t)(sector * 512));
	ksim_close(fd);
	if (n < 0)
		return (int)n;
	// A short count carries no errno of its own, so it becomes -EIO and callers need to test only
	// for zero.
	return (size_t)n == len ? 0 : -EIO;
}

int zs_write_dev(const std::string &path, uint64_t sector, const void *buf, size_t len)
{
	// Casting const away is fine here because the write path only passes buf to ksim_pwrite.
	return zs_dev_io(path.c_str(), true, sector, const_cast<void *>(buf), len);
}

int zs_read_dev(const std::string &path, uint64_t sector, void *buf, size_t len)
{
	return zs_dev_io(path.c_str(), false, sector, buf, len);
}

int64_t zs_dev_sectors(const std::string &path)
{
	int fd = ksim_open(path.c_str(), KSIM_O_RDONLY);
	if (fd < 0)
		return fd;
	int64_t size = ksim_lseek(fd, 0, KSIM_SEEK_END);
	ksim_close(fd);
	// A trailing partial sector is rounded away: 1000 bytes give 1 sector. A negative size is
	// passed on as the error.
	return size < 0 ? size : size / 512;
}

namespace
{
// Lives on the stack of zs_bio_io, which must not return before bio_done has signalled it.
struct BioWait {
	struct completion done;
	int err;
};

void bio_done(struct bio *bio, int err)
{
	BioWait *w = (BioWait *)bio->bi_private;
	// The error is stored before complete(), because the waiter may read it and leave its stack
	// frame as soon as it is woken.
	w->err = err;
	complete(&w->done);
}
} // namespace

// The device at path opened with mode, through the calls that the kernel series
// offers; null with *why set when it cannot be opened.
static struct block_device *open_dev(const std::string &path, fmode_t mode, std::string *why)
{
#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 19)
	struct nameidata nd;
	int r = path_lookup(path.c_str(), LOOKUP_FOLLOW, &nd);
	if (r) {
		*why = "path_lookup " + path + ": " + std::to_string(r);
		return NULL;
	}
	struct inode *inode = nd.dentry ? nd.dentry->d_inode : NULL;
	bool blk = inode && S_ISBLK(inode->i_mode);
	// The device number is copied out before path_release drops the reference that keeps the inode
	// reachable.
	dev_t dev = blk ? inode->i_rdev : 0;
	path_release(&nd);
	if (!blk) {
		*why = path + " is no block device";
		return NULL;
	}
	struct block_device *bdev = open_by_devnum(dev, mode);
	if (IS_ERR(bdev)) {
		*why = "open_by_devnum " + path + ": " + std::to_string(PTR_ERR(bdev));
		return NULL;
	}
	return bdev;
#else
	struct block_device *bdev = lookup_bdev(path.c_str());
	if (IS_ERR(bdev)) {
		*why = "lookup_bdev " + path + ": " + std::to_string(PTR_ERR(bdev));
		return NULL;
	}
	int r = blkdev_get(bdev, mode, NULL);
	if (r) {
		*why = "blkdev_get " + path + ": " + std::to_string(r);
		return NULL;
	}
	return bdev;
#endif
}

ZsBioResult zs_bio_io(const std::string &path, bool write, uint64_t sector,
		      const std::vector<ZsSeg> &segs, const std::vector<uint8_t> &data)
{
	// Status -1 with completed false is what the caller gets when the open fails; both are
	// overwritten once the bio has ended.
	ZsBioResult res{-1, {}, false, {}};
	fmode_t mode = write ? (FMODE_READ | FMODE_WRITE) : FMODE_READ;
	struct block_device *bdev = open_dev(path, mode, &res.error);
	if (!bdev)
		return res;

	struct bio *bio = bio_kmalloc(GFP_KERNEL, (int)segs.size());
	std::vector<struct page *> pages;
	size_t total = 0, at = 0;
	for (const ZsSeg &s : segs) {
		struct page *pg = alloc_page(GFP_KERNEL);
		// The filler makes bytes that a read never delivered stand out from zeros, and it is also
		// what a write sends where data falls short.
		memset(page_address(pg), 0xa5, PAGE_SIZE);
		pages.push_back(pg);
		total += s.len;
	}
	for (size_t i = 0; i < segs.size(); i++) {
		bio->bi_io_vec[i].bv_page = pages[i];
		bio->bi_io_vec[i].bv_offset = segs[i].offset;
		bio->bi_io_vec[i].bv_len = segs[i].len;
		// A segment is filled only if data covers it whole. With two 512-byte segments and 700
		// bytes of data, the first is copied and the second keeps the filler, since 512 + 512
		// exceeds 700.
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
	init_completion(&w.done);
	w.err = 0;
	// The private pointer and the callback must be in place before submission, since the bio may
	// complete inside generic_make_request.
	bio->bi_private = &w;
	bio->bi_end_io = bio_done;
	generic_make_request(bio);
	// Submission may return before the I/O has ended, and until then the bio still uses w and the
	// pages released below.
	wait_for_completion(&w.done);
	res.completed = true;
	res.status = w.err;

	// Gathered for writes as well, where it shows what the pages hold after completion. Only each
	// segment's own range is taken, not the rest of its page.
	for (size_t i = 0; i < segs.size(); i++) {
		const uint8_t *p = (const uint8_t *)page_address(pages[i]) + segs[i].offset;
		res.data.insert(res.data.end(), p, p + segs[i].len);
	}
	bio_put(bio);
	for (struct page *pg : pages)
		__free_page(pg);
	// The mode must be the one used for opening, as the block layer accounts for writers by it.
	blkdev_put(bdev, mode);
	return res;
}

// ---- what user space writes ----

std::string zs_snap_table(uint64_t len, const std::string &name, const std::string &orig,
			  const std::string &cow, const std::string &uuid)
{
	std::string t = "0 " + std::to_string(len) + " zelsnap " + name + " " + orig + " " + cow;
	if (!uuid.empty())
		t += " " + uuid;
	return t;
}

bool zs_uuid_bytes(const std::string &text, uint8_t out[16])
{
	if (text.size() != 36)
		return false;
	size_t b = 0;
	for (size_t k = 0; k < text.size(); k++) {
		bool dash = k == 8 || k == 13 || k == 18 || k == 23;
		// Dashes must stand at exactly these four positions and hexadecimal digits everywhere
		// else. The whole text is checked before the first byte is written, so out is untouched
		// when the result is false.
		if (dash != (text[k] == '-') || (!dash && !isxdigit((unsigned char)text[k])))
			return false;
	}
	// Each group has an even number of digits, so a pair never straddles a dash. The 36 characters
	// less 4 dashes leave 32 digits, which is 16 bytes and exactly fills out.
	for (size_t k = 0; k < text.size(); k += text[k] == '-' ? 1 : 2)
		if (text[k] != '-')
			out[b++] = (uint8_t)strtoul(text.substr(k, 2).c_str(), nullptr, 16);
	return b == 16;
}

std::string zs_uuid_text(const uint8_t *u)
{
	// Room for the 36 characters and the terminating NUL.
	char buf[40];
	snprintf(buf, sizeof(buf),
		 "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1],
		 u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14],
		 u[15]);
	return buf;
}

int zs_peek_header(const char *dev, struct tracker_info *out)
{
	// A whole chunk is read and only the header's part is copied; on failure *out keeps its old
	// contents.
	std::vector<uint8_t> chunk(QXS_CHUNK_SIZE);
	int r = ksim_disk_peek(dev, 0, chunk.data(), chunk.size());
	if (r == 0)
		memcpy(out, chunk.data(), sizeof(*out));
	return r;
}

const uint32_t zs_tracker_signature = TRACKER_SIGNATURE, zs_tracker_version = TRACKER_VERSION;

// cnt is stored as given and not derived from slots, so a test can build a header whose count
// disagrees with its entries. Slots past TRACKER_MAX_ENTRIES are dropped.
std::vector<uint8_t> zs_tracker_header(uint32_t dirty, uint32_t cnt,
				       const std::vector<ZsTrSlot> &slots,
				       const std::vector<uint8_t> &tail, uint32_t sig, uint32_t ver)
{
	std::vector<uint8_t> chunk(QXS_CHUNK_SIZE, 0);
	tracker_info *hdr = reinterpret_cast<tracker_info *>(chunk.data());
	hdr->sig = sig;
	hdr->ver = ver;
	hdr->dirty = dirty;
	hdr->cnt = cnt;
	for (size_t i = 0; i < slots.size() && i < TRACKER_MAX_ENTRIES; i++) {
		tr_entry &e = hdr->tr[i];
		strncpy(e.name, slots[i].name.c_str(), TRACKER_NAME_SIZE);
		e.cur_plane = slots[i].cur_plane;
		// A malformed uuid only prints a message; the entry's uuid then stays all zero, the same
		// as for an empty one.
		if (!slots[i].uuid.empty() && !zs_uuid_bytes(slots[i].uuid, e.uuid))
			fprintf(stderr, "zs_tracker_header: \"%s\" is no uuid\n",
				slots[i].uuid.c_str());
		e.plane[0].start_sect = slots[i].start;
		e.plane[0].nr_sects = slots[i].n;
		// With start 8 and n 8, plane 0 covers sectors 8 to 15 and plane 1 covers 16 to 23.
		e.plane[1].start_sect = slots[i].start + slots[i].n;
		e.plane[1].nr_sects = slots[i].n;
	}
	// The tail begins right after the header and is cut off at the end of the chunk.
	for (size_t i = 0; i < tail.size() && TRACKER_HEADER_BYTES + i < chunk.size(); i++)
		chunk[TRACKER_HEADER_BYTES + i] = tail[i];
	return chunk;
}
