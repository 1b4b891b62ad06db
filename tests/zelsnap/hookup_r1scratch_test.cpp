/*
 * Snapshots a partition of a patterned disk, pins both cache limits to the current cache size,
 * then writes chunk 21 while one kmalloc call fails and compares what reached the COW disk.
 */
#include "hookup_fixture.h"
#include <ksim/disk.h>
#include <ksim/faults.h>
namespace {
class Scratch : public HookupTest {
      protected:
	void SetUp() override
	{
		HookupTest::SetUp();
		ASSERT_EQ(ksim_disk_create("sda", 24576), 0);
		ASSERT_GT(ksim_part_create("sda", 1, 2048, 20480), 0);
		ASSERT_EQ(ksim_disk_create("sdb", 20496), 0);
		pre_ = pattern(24576 * 512ul, 0x33);
		poke("sda", 0, pre_);
		ASSERT_NO_FATAL_FAILURE(load_hookups());
	}
	std::vector<uint8_t> pre_;
};
TEST_F(Scratch, FailedLinkAllocationCopiesStaleBuffer)
{
	hookup_device *snap;
	ASSERT_EQ(add_snapshot("snap", "/dev/sda1", "/dev/sdb", &snap), 0);
	dev_write("sda1", 20 * 8, pattern(4096, 7));
	drain();
	int *limit = zs_sym<int>("dynamic_cache_limit");
	*limit = vars->current_cache_size;
	vars->max_cache_limit = *limit;
	mark();
	ksim_fault_inject(KSIM_FAULT_KMALLOC, 4, 1, 0);
	dev_write("sda1", 21 * 8, pattern(4096, 8));
	ksim_fault_clear_all();
	drain();
	printf("%s\n", log().c_str());
	std::vector<uint8_t> cow = peek("sdb", 21 * 8, 4096);
	// Chunk 20 starts at sector 20 * 8 = 160 of sda1, which begins at disk sector 2048, so p20 is
	// the original content of sectors 2208 to 2215.
	std::vector<uint8_t> p20(&pre_[(2048 + 160) * 512], &pre_[(2048 + 168) * 512]);
	EXPECT_NE(cow, p20) << "COW copy of chunk 21 holds chunk 20's data";
	EXPECT_EQ(cow, std::vector<uint8_t>(4096, 0));
}
}
