// Exclude regions: whole-disk ranges, the "wholly inside one region" test, commands' results.
#include "hookup_fixture.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <ksim/disk.h>
#include <ksim/faults.h>

namespace
{

class HookupExcludeTest : public HookupTest
{
      protected:
	void SetUp() override
	{
		HookupTest::SetUp();
		ASSERT_NO_FATAL_FAILURE(make_disks({
		    {"sda", 10000, {{2048, 1000}, {3048, 1000}}},
		    {"sdb", 10000},
		}));
		ASSERT_NO_FATAL_FAILURE(load_hookups());
		sda_ = ksim_disk_bdev("sda");
	}
	std::string add(const char *dev, uint64_t start, uint64_t size)
	{
		m.qxs_add_exclude_region(dev, {start, size});
		return cmd_error;
	}
	bool excluded(uint64_t start, uint64_t n, block_device *disk = nullptr)
	{
		return m.is_excluded(disk ? disk : sda_, {start, n}, 1) != 0;
	}

	block_device *sda_ = nullptr;
};

TEST_F(HookupExcludeTest, RegionsAreKeptInDiskSectors)
{
	ASSERT_EQ(set_param("debug_flags", "1"), 0);
	mark();
	EXPECT_EQ(add("/dev/sda1", 0, 100), "0");
	EXPECT_EQ(count("<7>zelsnap!qxs_add_exclude_region("), 1);
	EXPECT_EQ(count("): exclude /dev/sda1 0 64"), 1);
	EXPECT_TRUE(excluded(2048, 100));
	EXPECT_TRUE(excluded(2050, 10));
	EXPECT_FALSE(excluded(2100, 49));
	EXPECT_FALSE(excluded(2047, 2));
	EXPECT_FALSE(excluded(0, 100));
	EXPECT_FALSE(excluded(2048, 100, ksim_disk_bdev("sdb"))); // the key is the disk
	EXPECT_FALSE(excluded(2050, 0)); // an empty request lies in no region

	// two adjacent regions cover a range only together: not excluded
	EXPECT_EQ(add("/dev/sda1", 100, 100), "0");
	EXPECT_TRUE(excluded(2148, 100));
	EXPECT_FALSE(excluded(2140, 20));

	// a region of size 0 excludes nothing; one past its partition's end goes on
	EXPECT_EQ(add("/dev/sda1", 500, 0), "0");
	EXPECT_FALSE(excluded(2548, 1));
	EXPECT_EQ(add("/dev/sda1", 900, 300), "0");
	EXPECT_TRUE(excluded(3048, 100)); // sectors of sda2
	EXPECT_EQ(add("/dev/sda", 5000, 10), "0");
	EXPECT_TRUE(excluded(5000, 10));

	// the other form: any overlap
	EXPECT_TRUE(m.is_excluded(sda_, {2140, 20}, 0));
	EXPECT_FALSE(m.is_excluded(sda_, {4000, 20}, 0));

	mark();
	m.qxs_remove_exclude_regions();
	EXPECT_TRUE(has_line("<6>zelsnap: exclude regions removed"));
	EXPECT_FALSE(excluded(2048, 100));
	EXPECT_FALSE(excluded(5000, 10));
	mark();
	m.qxs_remove_exclude_regions();
	EXPECT_TRUE(has_line("<6>zelsnap: exclude regions removed"));
}

TEST_F(HookupExcludeTest, FailuresLeaveTheListAlone)
{
	EXPECT_EQ(add("/dev/sda1", 0, 100), "0");
	mark();
	EXPECT_EQ(add("/dev/nosuch", 0, 100), "15 fail to open block device\n");
	EXPECT_TRUE(has_line("<3>zelsnap: fail to open block device"));
	// the handle's allocation passes, the region's fails
	ksim_fault_inject(KSIM_FAULT_KMALLOC, 1, 1, 0);
	EXPECT_EQ(add("/dev/sda2", 0, 100), "12 not enough memory\n");
	ksim_fault_clear_all();
	EXPECT_TRUE(has_line("<3>zelsnap: not enough memory"));
	EXPECT_FALSE(excluded(3048, 100));
	EXPECT_TRUE(excluded(2048, 100));
	struct ksim_disk_info info {
	};
	ASSERT_EQ(ksim_disk_info("sda2", &info), 0);
	EXPECT_EQ(info.openers, 0);
	m.qxs_remove_exclude_regions();
}

TEST_F(HookupExcludeTest, WalksInsertionsAndRemovalsRunTogether)
{
	std::atomic<bool> stop{false};
	std::atomic<long> walks{0};
	std::vector<std::thread> th;
	for (int i = 0; i < 3; i++)
		th.emplace_back([&, i] {
			for (int n = 0; n < 150; n++)
				m.qxs_add_exclude_region(i ? "/dev/sda1" : "/dev/sda2",
							 {(uint64_t)(n % 50) * 10, 10});
		});
	th.emplace_back([&] {
		for (int n = 0; n < 40; n++)
			m.qxs_remove_exclude_regions();
	});
	for (int i = 0; i < 3; i++)
		th.emplace_back([&] {
			// at least one walk each, however late the thread starts
			do {
				m.is_excluded(sda_, {2048, 10}, 1);
				m.is_excluded(sda_, {3048, 5}, 0);
				walks++;
			} while (!stop);
		});
	for (int i = 0; i < 4; i++)
		th[i].join();
	stop = true;
	for (size_t i = 4; i < th.size(); i++)
		th[i].join();
	EXPECT_GT(walks.load(), 0);
	// whatever survived is whole and findable; then all goes
	m.qxs_add_exclude_region("/dev/sda1", {0, 10});
	EXPECT_TRUE(excluded(2048, 10));
	m.qxs_remove_exclude_regions();
	EXPECT_FALSE(excluded(2048, 10));
}

} // namespace
