// Fixture of the tracker's tests: disks to track, a tracking-bitmap device whose
// header a test prepares byte by byte as user space would, the module loaded
// with it, and the tracker's operations called as the control commands call them.
#ifndef ZS_TRACKER_FIXTURE_H
#define ZS_TRACKER_FIXTURE_H

#include "hookup_fixture.h"

#include <cstdint>
#include <string>
#include <vector>

#include "core/ondisk.h"
#include "tracker/tracker.h"

#define ZS_TRACKER_SYMS(X)                                                                         \
	X(qxs_enable_tracker)                                                                      \
	X(qxs_disable_tracker)                                                                     \
	X(qxs_tracker_info)                                                                        \
	X(qxs_enum_trackers)                                                                       \
	X(qxs_get_uuid)                                                                            \
	X(qxs_switch_plane)                                                                        \
	X(qxs_switch_pending_planes)                                                               \
	X(qxs_clear_dirtyflag)                                                                     \
	X(find_tr_entry)

struct TrackerSyms {
#define ZS_TS(fn) decltype(&::fn) fn = nullptr;
	ZS_TRACKER_SYMS(ZS_TS)
#undef ZS_TS
	void resolve();
};

class TrackerTest : public HookupTest
{
      protected:
	// sda: sda1 (32640 x 8 sectors: planes of 8), sda2 (one sector more: planes of 16)
	// and sda3; sdb: the tracking-bitmap device; sdc: spare (COW devices).
	static constexpr uint64_t kPart1 = 2048, kPart1Sectors = 32640ULL * 8;
	static constexpr uint64_t kPart2 = kPart1 + kPart1Sectors,
				  kPart2Sectors = kPart1Sectors + 1;
	static constexpr uint64_t kPart3 = kPart2 + kPart2Sectors + 7, kPart3Sectors = 4096;
	static constexpr uint64_t kDiskSectors = kPart3 + kPart3Sectors + 64;
	static constexpr uint64_t kBitmapSectors = 4096;

	void SetUp() override;

	// Writes zs_tracker_header() to the first chunk of dev.
	void write_header(uint32_t dirty, uint32_t cnt, const std::vector<ZsTrSlot> &slots,
			  const std::vector<uint8_t> &tail = {}, uint32_t sig = TRACKER_SIGNATURE,
			  uint32_t ver = TRACKER_VERSION, const char *dev = "sdb");
	// The header as it is on dev now (no I/O).
	tracker_info disk_header(const char *dev = "sdb");
	// Loads the module with tracking_bitmap=/dev/sdb (or the path given) and more arguments.
	void load_tracking(const std::vector<std::string> &extra = {},
			   const std::string &path = "/dev/sdb");

	// The operations, each returning cmd_error as the command would leave it.
	std::string enable(const std::string &name, const std::string &dev, const char *uuid);
	std::string disable(const std::string &name);
	std::string info(const std::string &name);
	std::string list();
	std::string get_uuid(const std::string &name);
	// "switch_plane": under the write lock of the hookup list, as the command takes it.
	std::string switch_to(const std::string &name, const char *uuid);
	std::string clear_dirtyflag();
	std::string activate(const std::string &devs);

	// The module's memory copy of the table, and its enabled tracker named name.
	tracker_info *table();
	tracker_struct *tracker(const std::string &name);
	// Whether chunk is marked in the plane at start whose pages bear uuid,
	// read through the chunk cache and the stamp check.
	bool in_plane(uint64_t start, const char *uuid, pagechunk_t chunk);
	bool in_plane(uint64_t start, const uuid_t uuid, pagechunk_t chunk);

	TrackerSyms t;
	const hookup_ops *tracker_ops = nullptr;
};

#endif
