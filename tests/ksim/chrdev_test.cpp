/*
 * Character devices through the test module's "ksimtest" device: number
 * regions, opening a node, copies that fault, and the module an open node
 * holds.
 */
#include "dev_test_util.h"

#include <ksim/faults.h>

#include <linux/cdev.h>
#include <linux/fs.h>
#include <linux/kdev_t.h>

#include <stdlib.h>
#include <string.h>

namespace
{

class ChrdevTest : public DevTest
{
      protected:
	void SetUp() override
	{
		std::string ko = dev_test_module_path();
		ASSERT_EQ(0, ksim_insmod(ko.c_str(), 0, nullptr));
		char buf[32];
		// The major number is read back from the loaded module's parameter, as the node below has
		// to be made with that same number.
		ASSERT_GT(ksim_param_get("ksim_dev_test", "major", buf, sizeof(buf)), 0);
		major = atoi(buf);
		ASSERT_GT(major, 0);
		// The result is ignored because there may be no such node. One left from an earlier run
		// could carry another major number and would make the mknod fail.
		ksim_unlink("/dev/ksimtest");
		ASSERT_EQ(0,
			  ksim_mknod("/dev/ksimtest", KSIM_S_IFCHR | 0600, KSIM_MKDEV(major, 0)));
	}
	void TearDown() override
	{
		ksim_unlink("/dev/ksimtest");
		DevTest::TearDown();
	}
	int major = 0;
};

// The five bytes written are followed by position: the first read stops at 5, seeking to 1 leaves
// 4 to read, and three bytes from offset 2 are "llo".
TEST_F(ChrdevTest, WriteAndReadReachTheDriver)
{
	int fd = ksim_open("/dev/ksimtest", KSIM_O_RDWR);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(5, ksim_write(fd, "hello", 5));
	char buf[16] = {};
	EXPECT_EQ(5, ksim_read(fd, buf, sizeof(buf)));
	EXPECT_STREQ("hello", buf);
	EXPECT_EQ(0, ksim_read(fd, buf, sizeof(buf)));	/* the read moved the position */
	EXPECT_EQ(1, ksim_lseek(fd, 1, KSIM_SEEK_SET)); /* no llseek of its own: the default one */
	EXPECT_EQ(4, ksim_read(fd, buf, sizeof(buf)));
	EXPECT_EQ(3, ksim_pread(fd, buf, 3, 2));
	EXPECT_EQ(0, memcmp(buf, "llo", 3));
	EXPECT_EQ(0, ksim_close(fd));
}

TEST_F(ChrdevTest, CopiesThroughAFaultingBufferGiveEfault)
{
	int fd = ksim_open("/dev/ksimtest", KSIM_O_RDWR);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(3, ksim_write(fd, "abc", 3));
	char bad[64];
	memset(bad, 'x', sizeof(bad));
	// Only index 10 faults. The 20-byte write runs across it, the 10-byte write ends at index 9,
	// and the read into bad + 8 would store to indexes 8..11.
	ksim_uaccess_poison(bad + 10, 1);
	EXPECT_EQ(-EFAULT, ksim_write(fd, bad, 20));
	EXPECT_EQ(10, ksim_write(fd, bad, 10)); /* the bytes before the fault are fine */
	EXPECT_EQ(-EFAULT, ksim_pread(fd, bad + 8, 4, 0));
	// The poison belongs to an address on the stack, so it is lifted before other code can use
	// that memory. The null pointer must fault without it.
	ksim_uaccess_unpoison_all();
	EXPECT_EQ(-EFAULT, ksim_write(fd, nullptr, 4));
	// Makes the next copy fail even though its buffer is good.
	ksim_uaccess_fail_next(1);
	EXPECT_EQ(-EFAULT, ksim_write(fd, "zz", 2));
	char buf[16] = {};
	EXPECT_EQ(10,
		  ksim_pread(fd, buf, sizeof(buf), 0)); /* the faulting writes changed nothing */
	// Just the ten x's come back, so the successful write replaced "abc" and was not added after
	// it.
	EXPECT_EQ(0, memcmp(buf, "xxxxxxxxxx", 10));
	EXPECT_EQ(0, ksim_close(fd));
}

TEST_F(ChrdevTest, AnOpenNodeHoldsTheModule)
{
	int fd = ksim_open("/dev/ksimtest", KSIM_O_RDONLY);
	ASSERT_GE(fd, 0);
	// The open descriptor keeps the module loaded; once it is closed the same call succeeds. The
	// node itself outlives the module, so opening it then finds no driver and gives -ENXIO.
	EXPECT_EQ(-EBUSY, ksim_rmmod("ksim_dev_test"));
	EXPECT_EQ(-EBADF, ksim_write(fd, "a", 1));
	EXPECT_EQ(0, ksim_close(fd));
	EXPECT_EQ(0, ksim_rmmod("ksim_dev_test"));
	EXPECT_EQ(-ENXIO, ksim_open("/dev/ksimtest", KSIM_O_RDONLY));
	EXPECT_EQ(-EBADF, ksim_close(fd));
}

TEST_F(ChrdevTest, RegistrationFaultsFailTheModuleLoad)
{
	// SetUp() has loaded the module, and it must be out before a failing load can be tried.
	ASSERT_EQ(0, ksim_rmmod("ksim_dev_test"));
	std::string ko = dev_test_module_path();
	for (enum ksim_fault_point p : {KSIM_FAULT_ALLOC_CHRDEV_REGION, KSIM_FAULT_CDEV_ADD}) {
		ksim_fault_inject(p, 0, 1, -ENOMEM);
		// The injected error has to come out of the load unchanged, whichever of the two
		// registration steps failed.
		EXPECT_EQ(-ENOMEM, ksim_insmod(ko.c_str(), 0, nullptr));
		EXPECT_FALSE(ksim_module_loaded("ksim_dev_test"));
	}
	/* Nothing was left registered: the load works again. */
	EXPECT_EQ(0, ksim_insmod(ko.c_str(), 0, nullptr));
}

TEST(Chrdev, RegionsDoNotOverlap)
{
	dev_t a, b;
	// This region holds minors 5 and 6. A request for 6 therefore collides, while 7 under the same
	// major is free.
	ASSERT_EQ(0, alloc_chrdev_region(&a, 5, 2, "one"));
	EXPECT_EQ(5u, MINOR(a));
	ASSERT_EQ(0, alloc_chrdev_region(&b, 0, 1, "two"));
	EXPECT_NE(MAJOR(a), MAJOR(b));
	EXPECT_EQ(-EBUSY, register_chrdev_region(MKDEV(MAJOR(a), 6), 1, "three"));
	EXPECT_EQ(0, register_chrdev_region(MKDEV(MAJOR(a), 7), 1, "three"));
	unregister_chrdev_region(MKDEV(MAJOR(a), 7), 1);
	unregister_chrdev_region(a, 2);
	unregister_chrdev_region(b, 1);
	// Registering the same numbers again shows that the unregister calls really freed them.
	EXPECT_EQ(0, register_chrdev_region(a, 2, "again"));
	unregister_chrdev_region(a, 2);
}

TEST(Chrdev, NodeWithoutDriverAndTheMemoryDevices)
{
	// Making a node needs no driver behind its number; the missing driver shows when the node is
	// opened.
	ASSERT_EQ(0, ksim_mknod("/tmp/nodrv", KSIM_S_IFCHR | 0600, KSIM_MKDEV(200, 9)));
	EXPECT_EQ(-ENXIO, ksim_open("/tmp/nodrv", KSIM_O_RDONLY));
	EXPECT_EQ(0, ksim_unlink("/tmp/nodrv"));

	int z = ksim_open("/dev/zero", KSIM_O_RDONLY), n = ksim_open("/dev/null", KSIM_O_RDWR);
	ASSERT_GE(z, 0);
	ASSERT_GE(n, 0);
	// Larger than a 4096-byte page and filled with ones, so a zero in the last byte shows that the
	// read went through to the end.
	char buf[10000];
	memset(buf, 1, sizeof(buf));
	EXPECT_EQ((long)sizeof(buf), ksim_read(z, buf, sizeof(buf)));
	EXPECT_EQ(0, buf[9999]);
	EXPECT_EQ(0, ksim_read(n, buf, sizeof(buf)));
	EXPECT_EQ(7, ksim_write(n, buf, 7));
	EXPECT_EQ(0, ksim_close(z));
	EXPECT_EQ(0, ksim_close(n));
}

} // namespace
