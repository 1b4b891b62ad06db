// The kernel series without lookup_bdev: a device node's number by its path
// (lookup_dev_t), and how qxs_open reports a failed lookup or a failed open.
#include "zs_iomod.h"

#include "compat/compat.h"

#include <linux/version.h>

#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 19)

#include <ksim/syscalls.h>
#include <linux/kdev_t.h>

namespace
{

// Puts one node of each kind under /tmp/c1 (plain file, links, a dangling link, a character node,
// a block node without a disk) before the module is loaded, then fetches lookup_dev_t from it by
// symbol. TearDown unlinks by a fixed list of names, so a node added to SetUp has to be added
// there too, or ksim_rmdir finds the directory still in use.
class CompatLookupTest : public ZsIoTest
{
      protected:
	decltype(&lookup_dev_t) lookup = nullptr;
	dev_t sda1 = 0;

	void SetUp() override
	{
		ZsIoTest::SetUp();
		ASSERT_NO_FATAL_FAILURE(make_disks({
		    {"sda", 2048, {{100, 1000}}},
		}));
		struct ksim_disk_info info {
		};
		ASSERT_EQ(ksim_disk_info("sda1", &info), 0);
		sda1 = MKDEV((dev_t)info.major, (dev_t)info.minor);

		ASSERT_EQ(ksim_mkdir_p("/tmp/c1", 0755), 0);
		int fd = ksim_open("/tmp/c1/plain", KSIM_O_CREAT | KSIM_O_RDWR);
		ASSERT_GE(fd, 0);
		ksim_close(fd);
		ASSERT_EQ(ksim_symlink("/dev/sda1", "/tmp/c1/part"), 0);
		ASSERT_EQ(ksim_symlink("/tmp/c1/part", "/tmp/c1/part-again"), 0);
		// /tmp/c1/none is never created, so following this link ends in -ENOENT.
		ASSERT_EQ(ksim_symlink("/tmp/c1/none", "/tmp/c1/dangling"), 0);
		ASSERT_EQ(ksim_symlink("/tmp/c1/plain", "/tmp/c1/to-plain"), 0);
		// the number of a block device behind a character node is no block device
		ASSERT_EQ(ksim_mknod("/tmp/c1/chr", KSIM_S_IFCHR | 0600, (uint32_t)sda1), 0);
		// a block node of a number that no disk has
		ASSERT_EQ(ksim_mknod("/tmp/c1/ghost", KSIM_S_IFBLK | 0600, KSIM_MKDEV(8, 240)), 0);

		ASSERT_NO_FATAL_FAILURE(load_io());
		lookup = ZS_SYM(lookup_dev_t);
	}

	void TearDown() override
	{
		for (const char *p :
		     {"/tmp/c1/plain", "/tmp/c1/part", "/tmp/c1/part-again", "/tmp/c1/dangling",
		      "/tmp/c1/to-plain", "/tmp/c1/chr", "/tmp/c1/ghost"})
			ksim_unlink(p);
		ksim_rmdir("/tmp/c1");
		ZsIoTest::TearDown();
	}

	// Objects the module holds at this moment; a test compares the count before and after a call
	// to find what the call left behind.
	long module_objects()
	{
		struct ksim_mem_counts c {
		};
		EXPECT_EQ(ksim_module_mem_counts(ZS_MODULE, &c), 0);
		return c.objects;
	}
};

TEST_F(CompatLookupTest, NumberOfTheNodeOrAnErrorWithTheNumberUntouched)
{
	// Each case starts from this number, so a write to *dev on a failing path shows up in the
	// comparison.
	const dev_t untouched = MKDEV((dev_t)1, (dev_t)2);
	struct Case {
		const char *path;
		int err;
	} cases[] = {
	    {nullptr, -EINVAL},
	    {"", -EINVAL},
	    {"/tmp/c1/plain", -ENOTBLK},
	    {"/tmp/c1/to-plain", -ENOTBLK},
	    {"/tmp/c1", -ENOTBLK},
	    {"/tmp/c1/chr", -ENOTBLK},
	    {"/dev/nothing", -ENOENT},
	    {"/tmp/c1/dangling", -ENOENT},
	    {"/tmp/c1/plain/below", -ENOTDIR},
	    {"/dev/sda1", 0},
	    {"/tmp/c1/part", 0},
	    {"/tmp/c1/part-again", 0},
	    {"/tmp/c1/ghost", 0}, // a number without a disk is still the node's number
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.path ? c.path : "(null)");
		dev_t dev = untouched;
		EXPECT_EQ(lookup(c.path, &dev), c.err);
		if (c.err)
			EXPECT_EQ(dev, untouched);
		else if (!strcmp(c.path, "/tmp/c1/ghost"))
			EXPECT_EQ(dev, (dev_t)KSIM_MKDEV(8, 240));
		else
			EXPECT_EQ(dev, sda1);
	}
}

TEST_F(CompatLookupTest, OpenReportsTheLookupOrTheOpenThatFailed)
{
	// The number in brackets is the positive errno. The first three paths fail in the lookup;
	// ghost has a number, so it passes the lookup and fails in the open, with another message.
	struct Case {
		const char *path;
		int err;
		const char *line;
	} cases[] = {
	    {"/dev/nothing", -ENOENT, "<3>zelsnap: failed while looking up dev_t /dev/nothing (2)"},
	    {"", -EINVAL, "<3>zelsnap: failed while looking up dev_t  (22)"},
	    {"/tmp/c1/plain", -ENOTBLK,
	     "<3>zelsnap: failed while looking up dev_t /tmp/c1/plain (15)"},
	    {"/tmp/c1/ghost", -ENXIO, "<3>zelsnap: open_by_devnum failed /tmp/c1/ghost (6)"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.path);
		mark();
		long objects = module_objects();
		// open gets a writable char pointer while the cases hold literals, hence the copy. For the
		// empty path &p[0] points at the terminator, so the module sees "" and not null.
		std::string p = c.path;
		qxs_io_handle *h = io.open(&p[0], 1, 1);
		ASSERT_TRUE(IS_ERR(h));
		EXPECT_EQ(PTR_ERR(h), c.err);
		EXPECT_TRUE(has_line(c.line)) << log();
		// One error line per failure: a failed lookup must not be followed by a report of a failed
		// open.
		EXPECT_EQ(count("<3>zelsnap: "), 1) << log();
		EXPECT_EQ(module_objects(), objects) << "the handle is freed again";
	}
}

TEST_F(CompatLookupTest, OpenThroughALinkKeepsTheLinkPathAndOpensTheNode)
{
	qxs_io_handle *h = open_dev("/tmp/c1/part-again", 1, 1);
	ASSERT_NE(h, nullptr);
	// The path goes through two links, part-again to part to /dev/sda1. The handle holds the
	// device at the end, yet its path stays as the caller gave it.
	EXPECT_EQ(h->pos.bdev, ksim_disk_bdev("sda1"));
	EXPECT_STREQ(h->path, "/tmp/c1/part-again");
	EXPECT_EQ(h->mode, 1);
	// The partition's size from SetUp, not the 2048 sectors of the whole disk.
	EXPECT_EQ(io.capacity(h->pos.bdev), 1000u);
	struct ksim_disk_info info {
	};
	ASSERT_EQ(ksim_disk_info("sda1", &info), 0);
	EXPECT_EQ(info.openers, 1);
	io.close(h, 1);
	ASSERT_EQ(ksim_disk_info("sda1", &info), 0);
	EXPECT_EQ(info.openers, 0) << "closed with the mode it was opened with";
}

} // namespace

#endif
