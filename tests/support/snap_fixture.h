// Fixture of the snapshot target's tests: the module loaded, a disk with two
// partitions holding a known pre-image, and spare disks for COW devices.
#ifndef ZS_SNAP_FIXTURE_H
#define ZS_SNAP_FIXTURE_H

#include "snap_env.h"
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
		ASSERT_EQ(ksim_disk_create("sda", kDiskSectors), 0);
		ASSERT_EQ(ksim_part_create("sda", 1, kPartStart, kPartSectors), 1);
		ASSERT_EQ(ksim_part_create("sda", 2, kPartStart + kPartSectors, kPartSectors), 2);
		for (const char *d : {"sdb", "sdc", "sdd"})
			ASSERT_EQ(ksim_disk_create(d, kCowSectors), 0);
		pre1_ = snapenv::random_bytes(kPartSectors * 512, 1);
		pre2_ = snapenv::random_bytes(kPartSectors * 512, 2);
		ASSERT_EQ(ksim_disk_poke("sda1", 0, pre1_.data(), pre1_.size()), 0);
		ASSERT_EQ(ksim_disk_poke("sda2", 0, pre2_.data(), pre2_.size()), 0);
		ASSERT_NO_FATAL_FAILURE(load_ok());
	}

	qxs_vars_struct &vars()
	{
		return *ZS_SYM(qxs_vars);
	}

	std::string cmd_error()
	{
		return std::string(ZS_SYM(cmd_error));
	}

	void set_cmd_error(const char *text)
	{
		strcpy(ZS_SYM(cmd_error), text);
	}

	int create(const std::string &dm, const std::string &table)
	{
		return ksim_dm_create(dm.c_str(), table.c_str());
	}

	// A snapshot NAME of orig (a /dev path) on cow, as mapped device dm.
	int create_snap(const std::string &dm, const std::string &name, const std::string &orig,
			const std::string &cow, const std::string &uuid = "")
	{
		int64_t len = snapenv::dev_sectors(orig);
		if (len < 0)
			len = (int64_t)kPartSectors;
		return create(dm, snapenv::snap_table((uint64_t)len, name, orig, cow, uuid));
	}

	struct hookup_device *snapshot(const std::string &name)
	{
		auto find = ZS_SYM(find_hookup_by_name);
		return find(HK_SNAPSHOT, name.c_str());
	}

	int openers(const char *dev)
	{
		struct ksim_disk_info info {
		};
		EXPECT_EQ(ksim_disk_info(dev, &info), 0) << dev;
		return info.openers;
	}

	ksim_io_stats stats(const char *dev)
	{
		ksim_io_stats st{};
		EXPECT_EQ(ksim_disk_stats(dev, &st), 0) << dev;
		return st;
	}

	// Every bio has completed and every work step queued for it has run.
	void quiesce()
	{
		auto flush = ZS_SYM(flush_qxsworkqueue);
		auto top = *ZS_SYM(qxsw_top);
		auto bot = *ZS_SYM(qxsw_bot);
		for (int i = 0; i < 3; i++) {
			ASSERT_EQ(ksim_wait_io_idle(20000), 0);
			flush(top);
			flush(bot);
		}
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
