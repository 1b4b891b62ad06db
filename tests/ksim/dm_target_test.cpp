/*
 * device-mapper's core with the test module's "testlinear" target: tables
 * and their checks, the map results, splitting at target boundaries, queue
 * limits, and the module a table holds.
 */
#include "dev_test_util.h"

#include <ksim/dmesg.h>
#include <ksim/faults.h>

#include <linux/device-mapper.h>

#include <string.h>

#include <atomic>
#include <thread>
#include <vector>

namespace
{

class DmTest : public DevTest
{
      protected:
	void SetUp() override
	{
		std::string ko = dev_test_module_path();
		ASSERT_EQ(0, ksim_insmod(ko.c_str(), 0, nullptr));
		ASSERT_EQ(0, ksim_disk_create("sda", 8192));
		ASSERT_EQ(0, ksim_disk_create("sdb", 8192));
		ksim_dmesg_clear();
	}
	/* Writes len bytes of value at byte offset off of a mapped device; the result. */
	long write_dm(const char *name, int64_t off, size_t len, unsigned char value)
	{
		int fd = ksim_open((std::string("/dev/mapper/") + name).c_str(), KSIM_O_RDWR);
		EXPECT_GE(fd, 0);
		std::vector<unsigned char> buf(len, value);
		long r = ksim_pwrite(fd, buf.data(), len, off);
		EXPECT_EQ(0, ksim_close(fd));
		return r;
	}
	unsigned char peek(const char *disk, uint64_t sector)
	{
		unsigned char buf[512];
		EXPECT_EQ(0, ksim_disk_peek(disk, sector, buf, sizeof(buf)));
		return buf[0];
	}
};

TEST_F(DmTest, LinearTableMapsReadsAndWrites)
{
	ASSERT_EQ(0, ksim_dm_create("lin", "0 1024 testlinear /dev/sda 2048"));
	struct ksim_stat st;
	ASSERT_EQ(0, ksim_stat("/dev/mapper/lin", &st));
	EXPECT_EQ(1024 * 512, st.size);
	ASSERT_EQ(0, ksim_stat("/dev/dm-0", &st));
	char name[16];
	ASSERT_GT(ksim_dm_devname("lin", name, sizeof(name)), 0);
	EXPECT_STREQ("dm-0", name);
	char b[BDEVNAME_SIZE];
	EXPECT_STREQ("dm-0", bdevname(ksim_disk_bdev("dm-0"), b));

	EXPECT_EQ(4096, write_dm("lin", 8 * 512, 4096, 0x3c));
	EXPECT_EQ(0x3c, peek("sda", 2048 + 8));
	EXPECT_EQ(0x3c, peek("sda", 2048 + 15));
	EXPECT_EQ(0, peek("sda", 8));

	unsigned char raw[512];
	memset(raw, 0x99, sizeof(raw));
	ASSERT_EQ(0, ksim_disk_poke("sda", 2048 + 1023, raw, sizeof(raw)));
	int fd = ksim_open("/dev/mapper/lin", KSIM_O_RDONLY);
	unsigned char in[512];
	EXPECT_EQ(512, ksim_pread(fd, in, sizeof(in), 1023 * 512));
	EXPECT_EQ(0x99, in[0]);
	EXPECT_EQ(0, ksim_pread(fd, in, sizeof(in), 1024 * 512));
	EXPECT_EQ(0, ksim_close(fd));

	char text[256];
	ASSERT_GT(ksim_dm_table("lin", text, sizeof(text)), 0);
	EXPECT_STREQ("0 1024 testlinear /dev/sda 2048\n", text);
	ASSERT_GT(ksim_dm_ls(text, sizeof(text)), 0);
	EXPECT_STREQ("lin\t(253:0)\n", text);

	/* The table's device is open, so the disk stays. */
	EXPECT_EQ(-EBUSY, ksim_disk_remove("sda"));
	EXPECT_EQ(0, ksim_dm_remove("lin"));
	EXPECT_EQ(-ENOENT, ksim_stat("/dev/mapper/lin", &st));
	EXPECT_EQ(-ENXIO, ksim_dm_remove("lin"));
	ASSERT_GT(ksim_dm_ls(text, sizeof(text)), 0);
	EXPECT_STREQ("No devices found\n", text);
}

TEST_F(DmTest, BadTablesAreRefusedAndLeaveNothingOpen)
{
	struct {
		const char *table;
		int error;
		const char *log;
	} cases[] = {
		{"0 8 testlinear /dev/nosuch 0", -EINVAL, "testlinear: device lookup failed"},
		{"0 8 testlinear /dev/sda", -EINVAL, "testlinear: invalid argument count"},
		{"0 8 testlinear /dev/sda 0 fail=5 extra", -EINVAL, "invalid argument count"},
		{"0 8 nosuchtarget /dev/sda 0", -EINVAL, "nosuchtarget: unknown target type"},
		{"8 8 testlinear /dev/sda 0", -EINVAL, "Gap in table"},
		{"0 0 testlinear /dev/sda 0", -EINVAL, "zero-length target"},
		{"0 x8 testlinear /dev/sda 0", -EINVAL, "invalid table line"},
		{"0 8 testlinear /dev/sda 0\n16 8 testlinear /dev/sdb 0", -EINVAL, "Gap in table"},
		{"", -EINVAL, "empty table"},
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 32)
		{"0 8193 testlinear /dev/sda 0", -EINVAL, "sda too small for target"},
		{"0 8192 testlinear /dev/sda 1", -EINVAL, "sda too small for target"},
		{"0 8 testlinear /dev/sda 0\n8 8192 testlinear /dev/sdb 1", -EINVAL,
		 "sdb too small for target"},
#endif
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.table);
		ksim_dmesg_clear();
		EXPECT_EQ(c.error, ksim_dm_create("bad", c.table));
		EXPECT_EQ(1, ksim_dmesg_count(c.log));
		struct ksim_disk_info info;
		ASSERT_EQ(0, ksim_disk_info("sda", &info));
		EXPECT_EQ(0, info.openers);
		struct ksim_stat st;
		EXPECT_EQ(-ENOENT, ksim_stat("/dev/mapper/bad", &st));
	}
	/* Exactly the device's size fits. */
	EXPECT_EQ(0, ksim_dm_create("fits", "0 8192 testlinear /dev/sda 0"));
	EXPECT_EQ(-EBUSY, ksim_dm_create("fits", "0 8 testlinear /dev/sdb 0"));
	EXPECT_EQ(-EINVAL, ksim_dm_create("a/b", "0 8 testlinear /dev/sdb 0"));
}

TEST_F(DmTest, MapResultsDecideTheBiosFate)
{
	ASSERT_EQ(0, ksim_dm_create("submit", "0 64 testlinear /dev/sda 0 submit"));
	ASSERT_EQ(0, ksim_dm_create("full", "0 64 testlinear /dev/sda 0 fail=28"));
	EXPECT_EQ(4096, write_dm("submit", 0, 4096, 0x41));
	EXPECT_EQ(0x41, peek("sda", 7));
	EXPECT_EQ(-ENOSPC, write_dm("full", 0, 4096, 0x42));
	EXPECT_EQ(0x41, peek("sda", 7));
	/* Device errors below come back through the clone. */
	ASSERT_EQ(0, ksim_disk_fail("sda", 0, 1, KSIM_IO_WRITE, -EIO));
	EXPECT_EQ(-EIO, write_dm("submit", 0, 512, 0x43));
}

TEST_F(DmTest, BioAcrossTargetsIsSplitAtTheBoundary)
{
	ASSERT_EQ(0, ksim_dm_create("two",
				    "0 12 testlinear /dev/sda 100\n12 52 testlinear /dev/sdb 200"));
	ASSERT_EQ(0, ksim_disk_reset_stats("sdb"));
	/* One 8-KiB bio: sectors 0..11 to sda, 12..15 to sdb. */
	struct page *pg[2] = {alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL)};
	memset(page_address(pg[0]), 0x51, 4096);
	memset(page_address(pg[1]), 0x52, 4096);
	static std::atomic<int> result;
	result = 1;
	struct bio *b = bio_alloc(GFP_NOIO, 2);
	b->bi_bdev = ksim_disk_bdev("dm-0");
	b->bi_rw = WRITE;
	b->bi_io_vec[0] = {pg[0], 4096, 0};
	b->bi_io_vec[1] = {pg[1], 4096, 0};
	b->bi_vcnt = 2;
	b->bi_size = 8192;
	b->bi_end_io = [](struct bio *bio, int err) {
		result = err;
		bio_put(bio);
	};
	generic_make_request(b);
	EXPECT_EQ(0, ksim_wait_io_idle(10000));
	EXPECT_EQ(0, result.load());
	EXPECT_EQ(0x51, peek("sda", 100));
	EXPECT_EQ(0x52, peek("sda", 111));
	EXPECT_EQ(0x52, peek("sdb", 200));
	EXPECT_EQ(0x52, peek("sdb", 203));
	EXPECT_EQ(0, peek("sdb", 204));
	__free_page(pg[0]);
	__free_page(pg[1]);
	struct ksim_io_stats st;
	ASSERT_EQ(0, ksim_disk_stats("sdb", &st));
	EXPECT_EQ(1u, st.write_bios);
	EXPECT_EQ(4u, st.write_sectors);
}

TEST_F(DmTest, TableHoldsItsModuleAndAnOpenHoldsTheDevice)
{
	ASSERT_EQ(0, ksim_dm_create("lin", "0 64 testlinear /dev/sda 0"));
	EXPECT_EQ(-EBUSY, ksim_rmmod("ksim_dev_test"));
	int fd = ksim_open("/dev/mapper/lin", KSIM_O_RDONLY);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(-EBUSY, ksim_dm_remove("lin"));
	EXPECT_EQ(0, ksim_close(fd));
	EXPECT_EQ(0, ksim_dm_remove("lin"));
	EXPECT_EQ(0, ksim_rmmod("ksim_dev_test"));
	/* Its target went with it. */
	EXPECT_EQ(-EINVAL, ksim_dm_create("lin", "0 64 testlinear /dev/sda 0"));
}

/*
 * A mapped device's live table names the devices its targets hold, each once;
 * a table held by a reader stays until the reader lets it go, and the removal
 * waits for that.
 */
TEST_F(DmTest, LiveTableListsTheDevicesItHolds)
{
	ASSERT_EQ(0, ksim_dm_create("lin", "0 64 testlinear /dev/sda 0\n"
					   "64 64 testlinear /dev/sdb 8\n"
					   "128 8 testlinear /dev/sda 512"));
	EXPECT_EQ(nullptr, dm_get_md(ksim_disk_bdev("sda")->bd_dev)) << "not a mapped device";
	char name[16];
	ASSERT_GT(ksim_dm_devname("lin", name, sizeof(name)), 0);
	struct mapped_device *md = dm_get_md(ksim_disk_bdev(name)->bd_dev);
	ASSERT_NE(nullptr, md);
	struct dm_table *t = dm_get_live_table(md);
	ASSERT_NE(nullptr, t);
	std::vector<struct block_device *> held;
	struct dm_dev_internal *dd;
	list_for_each_entry(dd, dm_table_get_devices(t), list) held.push_back(dd->dm_dev->bdev);
	EXPECT_EQ(held, (std::vector<struct block_device *>{ksim_disk_bdev("sda"),
							    ksim_disk_bdev("sdb")}));

	std::atomic<int> removed{1};
	std::thread remover([&] { removed = ksim_dm_remove("lin"); });
	// the device is gone from the names at once; its table stays while it is held
	while (ksim_dm_devname("lin", name, sizeof(name)) != -ENXIO)
		std::this_thread::yield();
	EXPECT_EQ(1, removed.load());
	EXPECT_EQ(1, ksim_disk_bdev("sda")->bd_openers) << "the held table keeps its devices open";
	dm_table_put(t);
	remover.join();
	EXPECT_EQ(0, removed.load());
	EXPECT_EQ(0, ksim_disk_bdev("sda")->bd_openers);
	dm_put(md);
}

/*
 * The reader is woken by the end of its bio; by then the mapped device must
 * no longer count that bio, or a removal right after the read is refused.
 * Delayed completions end on the completion threads, where the race lies.
 */
TEST_F(DmTest, RemoveRightAfterAReadFindsNothingInFlight)
{
	ASSERT_EQ(0, ksim_disk_set_delay("sda", 1));
	unsigned char in[4096];
	for (int round = 0; round < 300; round++) {
		SCOPED_TRACE(round);
		ASSERT_EQ(0, ksim_dm_create("lin", "0 64 testlinear /dev/sda 0"));
		int fd = ksim_open("/dev/mapper/lin", KSIM_O_RDONLY);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(4096, ksim_pread(fd, in, sizeof(in), 0));
		ASSERT_EQ(0, ksim_close(fd));
		ASSERT_EQ(0, ksim_dm_remove("lin"));
	}
}

struct target_type twin = {};

TEST_F(DmTest, RegistrationRefusesASecondTargetOfTheSameName)
{
	twin.name = "testlinear";
	twin.ctr = [](struct dm_target *, unsigned, char **) { return 0; };
	twin.map = [](struct dm_target *, struct bio *, union map_info *) { return -EIO; };
	EXPECT_EQ(-EEXIST, dm_register_target(&twin));
	twin.name = "twin";
	ksim_fault_inject(KSIM_FAULT_DM_REGISTER_TARGET, 0, 1, -ENOMEM);
	EXPECT_EQ(-ENOMEM, dm_register_target(&twin));
	EXPECT_EQ(0, dm_register_target(&twin));
	EXPECT_EQ(0, ksim_dm_create("t", "0 8 twin"));
	EXPECT_EQ(-EIO, write_dm("t", 0, 512, 1));
	EXPECT_EQ(0, ksim_dm_remove("t"));
	dm_unregister_target(&twin);
	EXPECT_EQ(-EINVAL, ksim_dm_create("t", "0 8 twin"));
}

#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 32)
int any_merge(struct request_queue *, struct bvec_merge_data *, struct bio_vec *bv)
{
	return bv->bv_len;
}

TEST_F(DmTest, QueueLimitsComeFromTheDevicesBelow)
{
	struct request_queue *qa = bdev_get_queue(ksim_disk_bdev("sda"));
	struct request_queue *qb = bdev_get_queue(ksim_disk_bdev("sdb"));
	blk_queue_max_hw_sectors(qa, 64);
	blk_queue_logical_block_size(qb, 4096);
	ASSERT_EQ(0,
		  ksim_dm_create("lim", "0 64 testlinear /dev/sda 0\n64 64 testlinear /dev/sdb 0"));
	struct request_queue *q = bdev_get_queue(ksim_disk_bdev("dm-0"));
	EXPECT_EQ(64u, queue_max_sectors(q));
	EXPECT_EQ(4096, queue_logical_block_size(q));
	EXPECT_NE(nullptr, q->merge_bvec_fn);

	/* A device below with a merge function that the target does not pass on: one page. */
	blk_queue_merge_bvec(qa, any_merge);
	ASSERT_EQ(0, ksim_dm_create("merge", "0 64 testlinear /dev/sda 0"));
	EXPECT_EQ(8u, queue_max_sectors(bdev_get_queue(ksim_disk_bdev("dm-1"))));
	blk_queue_merge_bvec(qa, NULL);

	/* An area not aligned to the device's blocks is refused. */
	EXPECT_EQ(-EINVAL, ksim_dm_create("odd", "0 8 testlinear /dev/sdb 1"));
	EXPECT_EQ(-EINVAL, ksim_dm_create("odd", "0 4 testlinear /dev/sdb 0"));
}
#endif

#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 19)
TEST_F(DmTest, TargetRestrictionsLimitTheMappedDevice)
{
	ASSERT_EQ(
	    0, ksim_dm_create(
		   "r", "0 64 testlinear /dev/sda 0 max=16\n64 64 testlinear /dev/sdb 0 max=32"));
	struct request_queue *q = bdev_get_queue(ksim_disk_bdev("dm-0"));
	EXPECT_EQ(16u, q->max_sectors);
	EXPECT_EQ(512u, q->hardsect_size); /* nobody asked: the default */
	/* Bios of the node are built within the limit. */
	EXPECT_EQ(65536, write_dm("r", 0, 65536, 0x61));
	EXPECT_EQ(0x61, peek("sdb", 63));
}
#endif

} // namespace
