// I/O handles and device geometry: qxs_open/qxs_close with their failure lines and
// results, the stored path, qxs_setpos, intersection and the two geometry helpers.
#include "zs_iomod.h"

#include <ksim/syscalls.h>

namespace
{

class IoHandleTest : public ZsIoTest
{
      protected:
	void SetUp() override
	{
		ZsIoTest::SetUp();
		ASSERT_NO_FATAL_FAILURE(make_disks({
		    {"sda", 2048, {{100, 1003}}},
		}));
		ASSERT_NO_FATAL_FAILURE(load_io());
	}

	long module_objects()
	{
		struct ksim_mem_counts c {
		};
		EXPECT_EQ(ksim_module_mem_counts(ZS_MODULE, &c), 0);
		return c.objects;
	}
};

TEST_F(IoHandleTest, OpenFillsHandleAndCloseReleasesDevice)
{
	for (int mode : {1, 2, 3}) {
		qxs_io_handle *h = open_dev("/dev/sda1", mode);
		ASSERT_NE(h, nullptr);
		EXPECT_EQ(h->pos.bdev, ksim_disk_bdev("sda1"));
		EXPECT_EQ(h->pos.sector, 0u);
		EXPECT_EQ(h->pos.size, 0ul);
		EXPECT_EQ(h->mode, mode);
		EXPECT_STREQ(h->path, "/dev/sda1");
		EXPECT_EQ(openers("sda1"), 1);
		io.close(h, 0);
		EXPECT_EQ(openers("sda1"), 0) << "mode " << mode;
	}
	io.close(nullptr, 1); // nothing happens
}

TEST_F(IoHandleTest, FailuresLogTheirLineAndLeaveNothingBehind)
{
	ASSERT_EQ(ksim_disk_create("sdb", 64), 0);
	ASSERT_EQ(ksim_disk_set_readonly("sdb", 1), 0);
	ASSERT_EQ(ksim_disk_create("loop0", 0), 0);

	// these series look the node up by path and open the device by its number
	const bool old_lookup = LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 19);
	struct Case {
		const char *path;
		int mode;
		bool fail_kmalloc;
		int err;
		const char *line;
		const char *disk; // must not stay open
	} cases[] = {
	    {"/dev/sda", 1, true, -ENOMEM, "<3>zelsnap: qxs_open: kmalloc failed", "sda"},
	    {"/dev/nothing", 1, false, -ENOENT,
	     old_lookup ? "<3>zelsnap: failed while looking up dev_t /dev/nothing (2)"
			: "<3>zelsnap: lookup_bdev failed /dev/nothing (2)",
	     nullptr},
	    {"/sys/module/zelsnap/parameters/debug_flags", 1, false, -ENOTBLK,
	     "<3>zelsnap: lookup_bdev failed /sys/module/zelsnap/parameters/debug_flags (15)",
	     nullptr},
	    {"/dev/sdb", 3, false, -EACCES,
	     old_lookup ? "<3>zelsnap: open_by_devnum failed /dev/sdb (13)"
			: "<3>zelsnap: blkdev_get failed /dev/sdb (13)",
	     "sdb"},
	    {"/dev/loop0", 1, false, -ENOSPC, "<3>zelsnap: /dev/loop0 has no capacity", "loop0"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.path);
		// ksim's old-series path lookup finds no inode for a parameter file; the
		// compat tests cover a node that is no block device there
		if (old_lookup && !strncmp(c.path, "/sys/", 5))
			continue;
		mark();
		long objects = module_objects();
		if (c.fail_kmalloc)
			ksim_fault_inject(KSIM_FAULT_KMALLOC, 0, 1, 0);
		std::string p = c.path;
		qxs_io_handle *h = io.open(&p[0], c.mode, 1);
		ksim_fault_clear_all();
		ASSERT_TRUE(IS_ERR(h));
		EXPECT_EQ(PTR_ERR(h), c.err);
		EXPECT_TRUE(has_line(c.line)) << log();
		EXPECT_EQ(count("<3>zelsnap: "), 1) << log();
		EXPECT_EQ(module_objects(), objects);
		if (c.disk) {
			EXPECT_EQ(openers(c.disk), 0);
		}
	}
	// the read-only disk still opens for reading
	qxs_io_handle *h = open_dev("/dev/sdb", 1);
	ASSERT_NE(h, nullptr);
	io.close(h, 1);
}

TEST_F(IoHandleTest, LongPathOpensByFullPathAndKeeps255Characters)
{
	std::string dir = "/zs";
	for (int i = 0; i < 3; i++)
		dir += "/" + std::string(100, (char)('a' + i));
	ASSERT_EQ(ksim_mkdir_p(dir.c_str(), 0755), 0);
	static int run = 0; // the namespace outlives a test: a new node each time
	std::string path = dir + "/sda1-node-" + std::to_string(run++);
	ASSERT_GT(path.size(), 300u);
	struct ksim_disk_info info {
	};
	ASSERT_EQ(ksim_disk_info("sda1", &info), 0);
	ASSERT_EQ(ksim_mknod(path.c_str(), KSIM_S_IFBLK | 0600, KSIM_MKDEV(info.major, info.minor)),
		  0);

	qxs_io_handle *h = open_dev(path, 1);
	ASSERT_NE(h, nullptr);
	EXPECT_EQ(h->pos.bdev, ksim_disk_bdev("sda1"));
	EXPECT_EQ(std::string(h->path), path.substr(0, 255));
	EXPECT_EQ(strlen(h->path), 255u);
	io.close(h, 0);
	EXPECT_EQ(openers("sda1"), 0);
}

TEST_F(IoHandleTest, SetposCopiesDeviceAndLeavesHandleAlone)
{
	qxs_io_handle *h = open_dev("/dev/sda", 1);
	ASSERT_NE(h, nullptr);
	io_pos pos{};
	EXPECT_EQ(io.setpos(h, 4096, &pos), &pos);
	EXPECT_EQ(pos.bdev, h->pos.bdev);
	EXPECT_EQ(pos.sector, 4096u);
	EXPECT_EQ(pos.size, 0ul);
	EXPECT_EQ(h->pos.sector, 0u);
	io.close(h, 0);
}

TEST_F(IoHandleTest, Intersection)
{
	const u64 top = ~0ULL;
	struct Case {
		sect_coverage a, b, want;
	} cases[] = {
	    {{10, 10}, {20, 10}, {20, 0}},	     // adjacent
	    {{0, 100}, {50, 10}, {50, 10}},	     // contained
	    {{5, 0}, {0, 100}, {5, 0}},		     // empty first
	    {{0, 100}, {5, 0}, {5, 0}},		     // empty second
	    {{30, 10}, {0, 8}, {30, 0}},	     // disjoint, second below
	    {{10, 10}, {15, 10}, {15, 5}},	     // overlap
	    {{15, 10}, {10, 10}, {15, 5}},	     // the same, swapped
	    {{7, 1}, {7, 1}, {7, 1}},		     // one sector
	    {{top - 9, 10}, {0, top}, {top - 9, 9}}, // ends at the top of the range, no wrap
	    {{top - 9, 10}, {top, 1}, {top, 1}},
	};
	for (const Case &c : cases) {
		sect_coverage r = io.intersect(c.a, c.b);
		EXPECT_EQ(r.start_sect, c.want.start_sect)
		    << c.a.start_sect << "+" << c.a.nr_sects << " ^ " << c.b.start_sect << "+"
		    << c.b.nr_sects;
		EXPECT_EQ(r.nr_sects, c.want.nr_sects)
		    << c.a.start_sect << "+" << c.a.nr_sects << " ^ " << c.b.start_sect << "+"
		    << c.b.nr_sects;
	}
}

TEST_F(IoHandleTest, Geometry)
{
	qxs_io_handle *disk = open_dev("/dev/sda", 1);
	qxs_io_handle *part = open_dev("/dev/sda1", 1);
	ASSERT_NE(disk, nullptr);
	ASSERT_NE(part, nullptr);
	EXPECT_EQ(io.start_sect(disk->pos.bdev), 0u);
	EXPECT_EQ(io.capacity(disk->pos.bdev), 2048u);
	EXPECT_EQ(io.start_sect(part->pos.bdev), 100u);
	EXPECT_EQ(io.capacity(part->pos.bdev), 1003u);
	EXPECT_EQ(io.capacity(nullptr), 0u);
	io.close(part, 0);
	io.close(disk, 0);
}

} // namespace
