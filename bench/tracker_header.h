// The tracking-bitmap device of a benchmark machine as user space prepares it: a clean
// header with one slot, whose two planes follow the header's chunk one after the other.
#ifndef ZS_BENCH_TRACKER_HEADER_H
#define ZS_BENCH_TRACKER_HEADER_H

#include <cstdint>
#include <cstring>
#include <vector>

#include <ksim/disk.h>

namespace benchhdr
{

// Writes the header to disk: slot `name` (at most 11 characters) with planes of
// plane_sectors each, at sectors 8 and 8 + plane_sectors.
inline int write_one_slot(const char *disk, const char *name, uint64_t plane_sectors)
{
	std::vector<uint8_t> h(4096, 0);
	auto le = [&](size_t at, uint64_t v, int bytes) {
		for (int i = 0; i < bytes; i++)
			h[at + (size_t)i] = (uint8_t)(v >> (8 * i));
	};
	le(0, 0x52545851, 4); // signature
	le(4, 1, 4);	      // version
	le(12, 1, 4);	      // one slot, clean
	const size_t slot = 16;
	memcpy(&h[slot], name, strnlen(name, 11));
	le(slot + 32, 8, 8);
	le(slot + 40, plane_sectors, 8);
	le(slot + 48, 8 + plane_sectors, 8);
	le(slot + 56, plane_sectors, 8);
	return ksim_disk_poke(disk, 0, h.data(), h.size());
}

} // namespace benchhdr

#endif
