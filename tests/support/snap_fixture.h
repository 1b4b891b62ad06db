// Fixture of the snapshot target's tests: the module loaded, a disk with two
// partitions holding a known pre-image, and spare disks for COW devices.
#ifndef ZS_SNAP_FIXTURE_H
#define ZS_SNAP_FIXTURE_H

#include "zelsnap_fixture.h"

#include <cstring>

#include <ksim/disk.h>
#include <ksim/dm.h>

#include "core/qxsnap.h"
#include "core/qxsworker.h"
#include "hookup/hookup.h"

class SnapshotTest : public ZelsnapTest
{
      protected:
	// sda: 16 MiB with sda1 (4 MiB at sector 2048) and sda2 (4 MiB right behind it);
	// sdb, sdc, sdd: 20 MiB each, for COW devices (also of the whole of sda).
	static constexpr uint64_t kDiskSectors = 32768;
	static constexpr uint64_t kPartStart = 2048;
	static constexpr uint64_t kPartSectors = 8192;
	static constexpr uint64_t kCowSectors = 40960;

	void SetUp() override
	{
		ZelsnapTest::SetUp();
		ASSERT_NO_FATAL_FAILURE(make_disks({
		    {"sda",
		     kDiskSectors,
		     {{kPartStart, kPartSectors}, {kPartStart + kPartSectors, kPartSectors}}},
		    {"sdb", kCowSectors},
		    {"sdc", kCowSectors},
		    {"sdd", kCowSectors},
		}));
		pre1_ = zs_random_bytes(kPartSectors * 512, 1);
		pre2_ = zs_random_bytes(kPartSectors * 512, 2);
		ASSERT_NO_FATAL_FAILURE(poke("sda1", 0, pre1_));
		ASSERT_NO_FATAL_FAILURE(poke("sda2", 0, pre2_));
		ASSERT_NO_FATAL_FAILURE(load_ok());
	}

	std::string cmd_error()
	{
		return std::string(ZS_SYM(cmd_error));
	}

	void set_cmd_error(const char *text)
	{
		strcpy(ZS_SYM(cmd_error), text);
	}

	// A snapshot NAME of orig (a /dev path) on cow, as mapped device dm, as long as
	// orig (as a partition of sda when orig cannot be read).
	int create_snap(const std::string &dm, const std::string &name, const std::string &orig,
			const std::string &cow, const std::string &uuid = "")
	{
		return ZelsnapTest::create_snap(dm, name, orig, cow, uuid, kPartSectors);
	}

	// Every bio has completed and every work step queued for it has run.
	void quiesce()
	{
		ASSERT_TRUE(drain()) << "bios still in flight";
	}

	// The snapshot's pre-image of sectors [sector, sector + len/512) of sda1.
	std::vector<uint8_t> pre1(uint64_t sector, size_t len) const
	{
		return std::vector<uint8_t>(pre1_.begin() + sector * 512,
					    pre1_.begin() + sector * 512 + len);
	}

	std::vector<uint8_t> pre1_, pre2_;
};

#endif
