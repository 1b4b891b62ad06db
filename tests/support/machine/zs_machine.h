// The simulated machine as every test program sees it, without a test framework, so
// that GoogleTest fixtures, fuzz targets and forked machines share it: disks laid out
// from a table, the module loaded with its arguments, device contents and I/O, the
// snapshot table line, the tracking-bitmap header as user space prepares it, and what
// the module must not leave behind when it is gone.
#ifndef ZS_MACHINE_H
#define ZS_MACHINE_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include <ksim/memory.h>

#include "module_sym.h"

// ---- disks ----

// A partition at start of its disk; numbered from 1 in the order of the layout.
struct ZsPart {
	uint64_t start;
	uint64_t sectors;
};

// One disk of a layout: a RAM disk (its contents are sparse: any size costs only what
// is written), or with `file` an image-file disk, for which sectors may be
// KSIM_SIZE_OF_FILE (the size of the existing file).
struct ZsDisk {
	std::string name;
	uint64_t sectors;
	std::vector<ZsPart> parts = {};
	std::string file = {};
};

// Makes the disks and their partitions: "" or what failed.
std::string zs_make_disks(const std::vector<ZsDisk> &layout);

// A new directory for image files under $TMPDIR (or /tmp), its name starting with
// prefix: its path, "" when it cannot be made. zs_remove_dir removes it with its files.
std::string zs_make_dir(const char *prefix);
void zs_remove_dir(const std::string &dir);

// ---- the module ----

// insmod of path (zelsnap.ko when null) with "name=value" arguments: the insmod result.
int zs_insmod(const std::vector<std::string> &args = {}, const char *path = nullptr);
// A parameter file's text without the trailing newline into *out: 0 or -errno.
int zs_param(const std::string &name, std::string *out);

// What the machine holds without the module: compared once it is gone.
struct ZsBaseline {
	struct ksim_mem_counts mem;
	long bios;
	int kthreads;
	long leak_reports;
};
ZsBaseline zs_baseline();

// What the module left behind against base, one text each (none: nothing): the module
// still loaded, allocations of its own (the loader's leak record), a leak report, its
// worker threads or kernel threads more than before, live bios, open disks.
std::vector<std::string> zs_leftovers(const ZsBaseline &base);
// The disks and partitions still open: "NAME still open (N)" each.
std::vector<std::string> zs_open_disks();

// ---- device contents and I/O ----

// n bytes that depend only on seed (a prefix of the n + 1 bytes of the same seed).
std::vector<uint8_t> zs_random_bytes(size_t n, uint64_t seed);
// Bytes that differ from every 8 bytes to the next and from seed to seed.
std::vector<uint8_t> zs_pattern(size_t len, uint8_t seed);

// Whole sectors through the device node (direct I/O, bios through the block layer):
// 0 or -errno; a short transfer is -EIO.
int zs_dev_io(const char *path, bool write, uint64_t sector, void *buf, size_t len);
int zs_write_dev(const std::string &path, uint64_t sector, const void *buf, size_t len);
int zs_read_dev(const std::string &path, uint64_t sector, void *buf, size_t len);
// Sectors of a device (through its node), or a negative errno.
int64_t zs_dev_sectors(const std::string &path);

// One segment of a hand-made bio: its offset in its page and its length in bytes.
struct ZsSeg {
	unsigned int offset;
	unsigned int len;
};
struct ZsBioResult {
	int status;		   // the error bi_end_io was called with
	std::vector<uint8_t> data; // the segments' bytes, one after the other
	bool completed;		   // bi_end_io ran
	std::string error;	   // the device could not be opened: why (then status is -1)
};
// Reads (write == false) or writes one bio of these segments at sector of the device at
// path, and waits for its completion. For a write, data holds the bytes.
ZsBioResult zs_bio_io(const std::string &path, bool write, uint64_t sector,
		      const std::vector<ZsSeg> &segs, const std::vector<uint8_t> &data = {});

// ---- what user space writes ----

// "0 LEN zelsnap NAME ORIG COW [UUID]"
std::string zs_snap_table(uint64_t len, const std::string &name, const std::string &orig,
			  const std::string &cow, const std::string &uuid = "");

// The 16 bytes of a uuid's text form (8-4-4-4-12 hexadecimal digits); false when it is
// not one.
bool zs_uuid_bytes(const std::string &text, uint8_t out[16]);

// The 36-character text form of 16 uuid bytes, in lower case.
std::string zs_uuid_text(const uint8_t *uu);

// The header as it is on the first chunk of dev now (no I/O): 0 or -errno.
struct tracker_info;
int zs_peek_header(const char *dev, struct tracker_info *out);

// The header's signature and version that the module expects.
extern const uint32_t zs_tracker_signature, zs_tracker_version;

// One slot of a tracking-bitmap header: plane 0 at start, plane 1 right behind it,
// both n sectors.
struct ZsTrSlot {
	std::string name;
	uint64_t start = 0;
	uint64_t n = 8;
	uint32_t cur_plane = 0;
	std::string uuid = {}; // empty: no history
};
// The first chunk of a tracking-bitmap device as user space prepares it: signature and
// version as given, dirty, cnt and the slots; the bytes
// behind the header are `tail` (zeros when short).
std::vector<uint8_t> zs_tracker_header(uint32_t dirty, uint32_t cnt,
				       const std::vector<ZsTrSlot> &slots,
				       const std::vector<uint8_t> &tail = {},
				       uint32_t sig = zs_tracker_signature,
				       uint32_t ver = zs_tracker_version);

#endif
