// Helpers for the snapshot target's tests: device contents, device-mapper tables
// that name the target, and hand-made bios with a chosen segment layout.
#ifndef ZS_SNAP_ENV_H
#define ZS_SNAP_ENV_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace snapenv
{

// n bytes that depend only on seed
std::vector<uint8_t> random_bytes(size_t n, uint64_t seed);

// Whole sectors through the device node (direct I/O, bios through the block layer).
// 0 or -errno.
int write_dev(const std::string &path, uint64_t sector, const void *buf, size_t len);
int read_dev(const std::string &path, uint64_t sector, void *buf, size_t len);
// Fails the calling test when the I/O fails.
std::vector<uint8_t> read_dev_ok(const std::string &path, uint64_t sector, size_t len);

// "0 LEN zelsnap NAME ORIG COW [UUID]"
std::string snap_table(uint64_t len, const std::string &name, const std::string &orig,
		       const std::string &cow, const std::string &uuid = "");

// One segment of a hand-made bio: its offset in its page and its length in bytes.
struct Seg {
	unsigned int offset;
	unsigned int len;
};

struct BioResult {
	int status;		   // the error bi_end_io was called with
	std::vector<uint8_t> data; // the segments' bytes, one after the other
	bool completed;		   // bi_end_io ran (always, unless the submission timed out)
};

// Reads (write == false) or writes one bio of these segments at sector of the device
// at path, and waits for its completion. For a write, data holds the bytes.
BioResult bio_io(const std::string &path, bool write, uint64_t sector, const std::vector<Seg> &segs,
		 const std::vector<uint8_t> &data = {});

// Sectors of a device (through its node), or a negative errno.
int64_t dev_sectors(const std::string &path);

} // namespace snapenv

#endif
