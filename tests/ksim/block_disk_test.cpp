/*
 * Disks as the module and the host meet them: names and numbers, opening by
 * path and by number, RAM and image-file contents through the block nodes,
 * removal while in use, and the freeze record.
 */
#include "dev_test_util.h"

#include <linux/err.h>
#include <linux/fs.h>
#include <linux/major.h>
#include <linux/sched.h>

#include <ksim/sched.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{

std::string tmp_image(const char *tag)
{
	const char *dir = getenv("TMPDIR");
	return std::string(dir ? dir : "/tmp") + "/ksim-disk-" + std::to_string(getpid()) + "-" +
	       tag + ".img";
}

TEST_F(DevTest, NamesAndNumbersAreTheKernels)
{
	struct {
		const char *name;
		unsigned int major, minor;
		const char *part1;
	} cases[] = {
	    {"sda", SCSI_DISK0_MAJOR, 0, "sda1"}, {"sdc", SCSI_DISK0_MAJOR, 32, "sdc1"},
	    {"sdq", SCSI_DISK1_MAJOR, 0, "sdq1"}, {"loop0", LOOP_MAJOR, 0, "loop0p1"},
	    {"loop3", LOOP_MAJOR, 48, "loop3p1"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_EQ(0, ksim_disk_create(c.name, 64));
		ASSERT_EQ(1, ksim_part_create(c.name, 0, 8, 8));
		struct ksim_disk_info info;
		ASSERT_EQ(0, ksim_disk_info(c.part1, &info));
		EXPECT_EQ(c.major, info.major);
		EXPECT_EQ(c.minor + 1, info.minor);
		EXPECT_STREQ(c.name, info.disk);
		char b[BDEVNAME_SIZE];
		EXPECT_STREQ(c.name, bdevname(ksim_disk_bdev(c.name), b));
		EXPECT_STREQ(c.part1, bdevname(ksim_disk_bdev(c.part1), b));
		struct ksim_stat st;
		ASSERT_EQ(0, ksim_stat((std::string("/dev/") + c.part1).c_str(), &st));
		EXPECT_EQ((unsigned)KSIM_S_IFBLK, st.mode & KSIM_S_IFMT);
		EXPECT_EQ(KSIM_MKDEV(c.major, c.minor + 1), st.rdev);
		EXPECT_EQ(8 * 512, st.size);
	}
	EXPECT_EQ(-EEXIST, ksim_disk_create("sda", 8));
	for (const char *bad : {"sda1", "Sda", "dm-0", "", "sd", "loop01", "a/b"})
		EXPECT_EQ(-EINVAL, ksim_disk_create(bad, 8)) << bad;
	EXPECT_EQ(-ENOSPC, ksim_part_create("sda", 0, 60, 8));
	EXPECT_EQ(-EBUSY, ksim_part_create("sda", 0, 12, 8));
	EXPECT_EQ(-EBUSY, ksim_part_create("sda", 1, 40, 8));
}

TEST_F(DevTest, LookupAndOpenFailTheKernelsWay)
{
	ASSERT_EQ(0, ksim_disk_create("sda", 64));
	ASSERT_EQ(0, ksim_disk_create("loop0", 0));
	const char *made[] = {"/tmp/disk-link", "/tmp/nodisk", "/tmp/plain"};
	for (const char *p : made)
		ksim_unlink(p);
	ASSERT_EQ(0, ksim_symlink("/dev/sda", "/tmp/disk-link"));
	ASSERT_EQ(0, ksim_mknod("/tmp/nodisk", KSIM_S_IFBLK | 0600, KSIM_MKDEV(8, 240)));
	ASSERT_EQ(0, ksim_mknod("/tmp/plain", KSIM_S_IFREG | 0600, 0));

#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 19)
	EXPECT_EQ(-ENOENT, PTR_ERR(lookup_bdev("/dev/sdz")));
	EXPECT_EQ(-ENOTBLK, PTR_ERR(lookup_bdev("/tmp/plain")));
	EXPECT_EQ(-ENOTBLK, PTR_ERR(lookup_bdev("/dev")));

	struct block_device *b = lookup_bdev("/tmp/disk-link");
	ASSERT_FALSE(IS_ERR(b));
	EXPECT_EQ(ksim_disk_bdev("sda"), b);
	ASSERT_EQ(0, blkdev_get(b, FMODE_READ | FMODE_WRITE, NULL));
	struct ksim_disk_info info;
	ASSERT_EQ(0, ksim_disk_info("sda", &info));
	EXPECT_EQ(1, info.openers);
	EXPECT_EQ(-EBUSY, ksim_disk_remove("sda"));
	EXPECT_EQ(0, blkdev_put(b, FMODE_READ | FMODE_WRITE));

	/* A number without a disk: the lookup works, the open does not. */
	b = lookup_bdev("/tmp/nodisk");
	ASSERT_FALSE(IS_ERR(b));
	EXPECT_EQ(-ENXIO, blkdev_get(b, FMODE_READ, NULL));

	ASSERT_EQ(0, ksim_disk_set_readonly("sda", 1));
	b = lookup_bdev("/dev/sda");
	EXPECT_EQ(-EACCES, blkdev_get(b, FMODE_WRITE, NULL));
	b = lookup_bdev("/dev/sda");
	ASSERT_EQ(0, blkdev_get(b, FMODE_READ, NULL));
	EXPECT_EQ(0, blkdev_put(b, FMODE_READ));

	/* An exclusive open keeps other holders out. */
	int h1, h2;
	b = lookup_bdev("/dev/sda");
	ASSERT_EQ(0, blkdev_get(b, FMODE_READ | FMODE_EXCL, &h1));
	struct block_device *b2 = lookup_bdev("/dev/sda");
	EXPECT_EQ(-EBUSY, blkdev_get(b2, FMODE_READ | FMODE_EXCL, &h2));
	EXPECT_EQ(0, blkdev_put(b, FMODE_READ | FMODE_EXCL));

	/* A device of 0 sectors opens; its partition record says 0. */
	b = lookup_bdev("/dev/loop0");
	ASSERT_EQ(0, blkdev_get(b, FMODE_READ, NULL));
	ASSERT_NE(nullptr, b->bd_part);
	EXPECT_EQ(0u, b->bd_part->nr_sects);
	EXPECT_EQ(0, blkdev_put(b, FMODE_READ));
#else
	struct block_device *b = open_by_devnum(KSIM_MKDEV(8, 240), FMODE_READ);
	EXPECT_EQ(-ENXIO, PTR_ERR(b));
	b = open_by_devnum(KSIM_MKDEV(8, 0), FMODE_READ);
	ASSERT_FALSE(IS_ERR(b));
	EXPECT_EQ(ksim_disk_bdev("sda"), b);
	EXPECT_EQ(0, blkdev_put(b, FMODE_READ));
#endif
	EXPECT_EQ(0, ksim_disk_remove("sda"));
	EXPECT_EQ(-ENOENT, ksim_disk_remove("sda"));
	struct ksim_stat st;
	EXPECT_EQ(-ENOENT, ksim_stat("/dev/sda", &st));
	for (const char *p : made)
		EXPECT_EQ(0, ksim_unlink(p));
}

/* Writes a pattern through the node of name, reads it back, and checks it there. */
void round_trip(const char *name, int64_t off, size_t len)
{
	std::string path = std::string("/dev/") + name;
	int fd = ksim_open(path.c_str(), KSIM_O_RDWR);
	ASSERT_GE(fd, 0);
	std::vector<unsigned char> out(len), in(len);
	for (size_t i = 0; i < len; i++)
		out[i] = (unsigned char)(i * 7 + off);
	EXPECT_EQ((long)len, ksim_pwrite(fd, out.data(), len, off));
	EXPECT_EQ((long)len, ksim_pread(fd, in.data(), len, off));
	EXPECT_EQ(out, in);
	std::vector<unsigned char> raw(len);
	ASSERT_EQ(0, ksim_disk_peek(name, (uint64_t)off / 512, raw.data(), len));
	EXPECT_EQ(out, raw);
	EXPECT_EQ(0, ksim_close(fd));
}

TEST_F(DevTest, BlockNodesMoveDataInWholeSectors)
{
	ASSERT_EQ(0, ksim_disk_create("sda", 8192));
	ASSERT_EQ(1, ksim_part_create("sda", 0, 1000, 3000));
	round_trip("sda", 0, 4096);
	round_trip("sda", 512 * 3, 3 * 1024 * 1024 + 512); /* several batches, odd sectors */
	round_trip("sda1", 512 * 2999, 512);

	int fd = ksim_open("/dev/sda1", KSIM_O_RDWR);
	ASSERT_GE(fd, 0);
	char buf[2048] = {};
	EXPECT_EQ(-EINVAL, ksim_pread(fd, buf, 100, 0));
	EXPECT_EQ(-EINVAL, ksim_pwrite(fd, buf, 512, 100));
	EXPECT_EQ(3000 * 512, ksim_lseek(fd, 0, KSIM_SEEK_END));
	/* At the end: reads end, writes find no space; across it, both are cut. */
	EXPECT_EQ(0, ksim_read(fd, buf, 512));
	EXPECT_EQ(-ENOSPC, ksim_write(fd, buf, 512));
	EXPECT_EQ(1024, ksim_pread(fd, buf, 2048, 2999 * 512 - 512));
	EXPECT_EQ(512, ksim_pwrite(fd, buf, 2048, 2999 * 512));
	EXPECT_EQ(0, ksim_close(fd));

	/* A failing bio ends the transfer: what came before it counts, else the error. */
	ASSERT_EQ(0, ksim_disk_fail("sda", 3000, 1, KSIM_IO_READ, -EIO));
	fd = ksim_open("/dev/sda", KSIM_O_RDONLY);
	std::vector<char> big(4 << 20);
	EXPECT_EQ(-EIO, ksim_pread(fd, big.data(), 4096, 3000 * 512));
	EXPECT_EQ(1 << 20, ksim_pread(fd, big.data(), big.size(), 0));
	EXPECT_EQ(100 * 512, ksim_pread(fd, big.data(), 100 * 512, 0));
	EXPECT_EQ(-EBADF, ksim_write(fd, buf, 512));
	EXPECT_EQ(0, ksim_close(fd));
}

TEST_F(DevTest, UserBufferFaultsStopTheTransfer)
{
	ASSERT_EQ(0, ksim_disk_create("sda", 64));
	int fd = ksim_open("/dev/sda", KSIM_O_RDWR);
	std::vector<char> buf(8192, 1);
	ksim_uaccess_poison(buf.data() + 4096, 16);
	EXPECT_EQ(4096, ksim_pwrite(fd, buf.data(), buf.size(), 0));
	EXPECT_EQ(-EFAULT, ksim_pwrite(fd, buf.data() + 4096, 512, 0));
	ksim_uaccess_unpoison_all();
	ksim_uaccess_fail_next(1);
	EXPECT_EQ(-EFAULT, ksim_pread(fd, buf.data(), 512, 0));
	EXPECT_EQ(512, ksim_pread(fd, buf.data(), 512, 0));
	EXPECT_EQ(0, ksim_close(fd));
}

TEST_F(DevTest, ImageFileDiskKeepsItsDataAcrossARecreation)
{
	std::string img = tmp_image("keep");
	unlink(img.c_str());
	ASSERT_EQ(0, ksim_disk_create_file("sdb", img.c_str(), 4096));
	ASSERT_EQ(1, ksim_part_create("sdb", 0, 2048, 2048));
	round_trip("sdb1", 0, 65536);
	round_trip("sdb", 4095 * 512, 512);
	struct ksim_disk_info info;
	ASSERT_EQ(0, ksim_disk_info("sdb", &info));
	EXPECT_TRUE(info.is_file);
	EXPECT_EQ(0, ksim_disk_remove("sdb"));

	ASSERT_EQ(0, ksim_disk_create_file("sdb", img.c_str(), KSIM_SIZE_OF_FILE));
	ASSERT_EQ(0, ksim_disk_info("sdb", &info));
	EXPECT_EQ(4096u, info.nr_sects);
	unsigned char buf[512];
	ASSERT_EQ(0, ksim_disk_peek("sdb", 2048, buf, sizeof(buf)));
	EXPECT_EQ((unsigned char)(1 * 7), buf[1]);

	/* The file disk ends a bio with its range consumed, as a request-based disk does. */
	test_bio r(ksim_disk_bdev("sdb"), 2048, false);
	EXPECT_EQ(0, r.run());
	EXPECT_EQ((unsigned char)(1 * 7), r.data()[1]);
	EXPECT_EQ(0, ksim_disk_remove("sdb"));
	unlink(img.c_str());
}

TEST_F(DevTest, FileDiskFaultsAndHoldsWorkAsOnRam)
{
	std::string img = tmp_image("faults");
	unlink(img.c_str());
	ASSERT_EQ(0, ksim_disk_create_file("loop1", img.c_str(), 1024));
	struct block_device *b = ksim_disk_bdev("loop1");
	ASSERT_EQ(0, ksim_disk_fail("loop1", 0, 8, KSIM_IO_WRITE, -EPERM));
	{
		test_bio w(b, 0, true);
		EXPECT_EQ(-EPERM, w.run());
		EXPECT_EQ(1, w.in_irq.load());
	}
	ASSERT_EQ(0, ksim_disk_hold("loop1", 1));
	test_bio r(b, 8, false);
	r.submit();
	ASSERT_EQ(0, ksim_disk_wait_held("loop1", 1, 10000));
	EXPECT_EQ(0, r.done.load());
	EXPECT_EQ(1, ksim_disk_release("loop1", -1));
	EXPECT_EQ(0, ksim_wait_io_idle(10000));
	EXPECT_EQ(0, r.error.load());
	ASSERT_EQ(0, ksim_disk_hold("loop1", 0));
	EXPECT_EQ(0, ksim_disk_remove("loop1"));
	unlink(img.c_str());
}

/* A reader is woken only once its disk no longer counts the bio: a removal right after succeeds. */
TEST_F(DevTest, RemoveRightAfterAReadFindsNothingInFlight)
{
	unsigned char in[4096];
	for (int round = 0; round < 300; round++) {
		SCOPED_TRACE(round);
		ASSERT_EQ(0, ksim_disk_create("sdb", 64));
		ASSERT_EQ(0, ksim_disk_set_delay("sdb", 1));
		int fd = ksim_open("/dev/sdb", KSIM_O_RDONLY);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(4096, ksim_pread(fd, in, sizeof(in), 0));
		ASSERT_EQ(0, ksim_close(fd));
		ASSERT_EQ(0, ksim_disk_remove("sdb"));
	}
}

// A RAM disk ends a bio in the submitting task, in interrupt context, without
// handing it to another thread; held, delayed or threaded completions run on the
// completion threads.
TEST_F(DevTest, RamDiskEndsABioInItsSubmitterUnlessAskedOtherwise)
{
	ASSERT_EQ(0, ksim_disk_create("sdc", 1024));
	struct block_device *b = ksim_disk_bdev("sdc");
	struct ksim_handoffs h0, h1;
	{
		test_bio w(b, 0, true);
		ksim_handoffs_read(&h0);
		w.submit();
		ksim_handoffs_read(&h1);
		EXPECT_EQ(1, w.done.load()) << "ended before generic_make_request returned";
		EXPECT_EQ(get_current(), w.ended_by.load());
		EXPECT_EQ(1, w.in_irq.load());
		EXPECT_EQ(h0.same_cpu + h0.cross_cpu, h1.same_cpu + h1.cross_cpu);
	}
	EXPECT_EQ(0, in_interrupt()) << "the submitter leaves interrupt context again";

	struct Case {
		const char *what;
		int (*set)(int on);
	} cases[] = {
	    {"threaded", [](int on) { return ksim_disk_set_threaded("sdc", on); }},
	    {"delayed", [](int on) { return ksim_disk_set_delay("sdc", on ? 10 : 0); }},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		ASSERT_EQ(0, c.set(1));
		test_bio r(b, 8, false);
		ksim_handoffs_read(&h0);
		EXPECT_EQ(0, r.run());
		ksim_handoffs_read(&h1);
		EXPECT_NE(get_current(), r.ended_by.load());
		EXPECT_EQ(1, r.in_irq.load());
		EXPECT_GE(h1.same_cpu + h1.cross_cpu, h0.same_cpu + h0.cross_cpu + 1);
		ASSERT_EQ(0, c.set(0));
	}
	EXPECT_EQ(-ENOENT, ksim_disk_set_threaded("nosuch", 1));
	EXPECT_EQ(0, ksim_disk_remove("sdc"));
}

// The service model: every bio ends no sooner than its place among the channels
// allows (service time per 4 KiB moved), on another thread in interrupt context,
// with its data moved.
TEST_F(DevTest, ServiceModelEndsEachBioAfterItsServiceTime)
{
	const unsigned usec = 20000, parallel = 2;
	ASSERT_EQ(0, ksim_disk_create("sdd", 1024));
	EXPECT_EQ(-EINVAL, ksim_disk_set_service("sdd", usec, 0));
	ASSERT_EQ(0, ksim_disk_set_service("sdd", usec, parallel));
	struct block_device *b = ksim_disk_bdev("sdd");
	std::vector<std::unique_ptr<test_bio>> bios;
	for (int i = 0; i < 5; i++) {
		bios.emplace_back(new test_bio(b, 8 * i, true));
		memset(bios.back()->data(), 0x30 + i, 4096);
	}
	auto t0 = std::chrono::steady_clock::now();
	for (auto &t : bios)
		t->submit();
	ASSERT_EQ(0, ksim_wait_io_idle(10000));
	auto t1 = std::chrono::steady_clock::now();
	// five bios on two channels: the last starts after two services on its channel
	EXPECT_GE(t1 - t0, std::chrono::microseconds(3 * usec));
	for (auto &t : bios) {
		EXPECT_EQ(1, t->done.load());
		EXPECT_EQ(0, t->error.load());
		EXPECT_EQ(1, t->in_irq.load());
		EXPECT_NE(get_current(), t->ended_by.load());
	}
	unsigned char back[4096];
	ASSERT_EQ(0, ksim_disk_peek("sdd", 8 * 4, back, sizeof(back)));
	EXPECT_EQ(0x34, back[4095]);

	// off again: the bio ends in its submitter
	ASSERT_EQ(0, ksim_disk_set_service("sdd", 0, 0));
	test_bio r(b, 0, false);
	r.submit();
	EXPECT_EQ(1, r.done.load());
	EXPECT_EQ(0x30, r.data()[0]);
	EXPECT_EQ(0, ksim_disk_remove("sdd"));
}

// A disk with a service model moves the data as a bio ends, as a device's DMA does,
// not on the submitter's CPU: a write whose end is held has not reached the disk,
// and reaches it when released; a read's page is filled as it ends.
TEST_F(DevTest, ServiceModelMovesTheDataAsTheBioEnds)
{
	ASSERT_EQ(0, ksim_disk_create("sde", 64));
	ASSERT_EQ(0, ksim_disk_set_service("sde", 100000, 1));
	struct block_device *b = ksim_disk_bdev("sde");
	test_bio w(b, 8, true);
	memset(w.data(), 0x41, 4096);
	w.submit();
	// long before its 100 ms of service end
	ASSERT_EQ(0, ksim_disk_hold("sde", 1));
	ASSERT_EQ(0, ksim_disk_wait_held("sde", 1, 10000));
	unsigned char back[4096];
	ASSERT_EQ(0, ksim_disk_peek("sde", 8, back, sizeof(back)));
	EXPECT_EQ(0, back[0]);
	EXPECT_EQ(0, w.done.load());
	EXPECT_EQ(1, ksim_disk_release("sde", -1));
	ASSERT_EQ(0, ksim_wait_io_idle(10000));
	EXPECT_EQ(1, w.done.load());
	EXPECT_EQ(0, w.error.load());
	ASSERT_EQ(0, ksim_disk_peek("sde", 8, back, sizeof(back)));
	EXPECT_EQ(0x41, back[0]);
	EXPECT_EQ(0x41, back[4095]);

	ASSERT_EQ(0, ksim_disk_hold("sde", 0));
	ASSERT_EQ(0, ksim_disk_set_service("sde", 1000, 1));
	test_bio r(b, 8, false);
	memset(r.data(), 0, 4096);
	r.submit();
	ASSERT_EQ(0, ksim_wait_io_idle(10000));
	EXPECT_EQ(1, r.done.load());
	EXPECT_EQ(0x41, r.data()[0]);
	EXPECT_EQ(0x41, r.data()[4095]);
	EXPECT_EQ(0, ksim_disk_remove("sde"));
}

TEST_F(DevTest, FreezeAndThawAreRecordedInOrder)
{
	ASSERT_EQ(0, ksim_disk_create("sda", 64));
	ASSERT_EQ(1, ksim_part_create("sda", 0, 0, 32));
	ksim_freeze_record_clear();
	struct block_device *a = ksim_disk_bdev("sda1"), *b = ksim_disk_bdev("sda");
	struct super_block *sa = freeze_bdev(a);
	struct super_block *sb = freeze_bdev(b);
	EXPECT_FALSE(IS_ERR(sa));
	EXPECT_EQ(0, thaw_bdev(b, sb));
	EXPECT_EQ(0, thaw_bdev(a, sa));
	EXPECT_EQ(-EINVAL, thaw_bdev(a, sa));
	char rec[256];
	ASSERT_GT(ksim_freeze_record(rec, sizeof(rec)), 0);
	EXPECT_STREQ("freeze sda1\nfreeze sda\nthaw sda\nthaw sda1\nthaw sda1 (not frozen)\n", rec);
	EXPECT_EQ(-ENOSPC, ksim_freeze_record(rec, 8));
}

TEST_F(DevTest, ConcurrentTransfersKeepTheirDataWhileCompletionsAreHeldAndReleased)
{
	std::string img = tmp_image("conc");
	unlink(img.c_str());
	ASSERT_EQ(0, ksim_disk_create("sda", 8 * 2048));
	ASSERT_EQ(0, ksim_disk_create_file("sdb", img.c_str(), 8 * 2048));
	ASSERT_EQ(1, ksim_part_create("sda", 0, 2048, 4 * 2048));
	std::atomic<bool> stop{false};
	std::thread toggler([&] {
		/* Holds and releases the RAM disk's completions under the writers' feet. */
		for (int i = 0; !stop; i++) {
			ksim_disk_hold("sda", i & 1);
			ksim_disk_release("sda", 1);
			std::this_thread::yield();
		}
		ksim_disk_hold("sda", 0);
	});
	std::vector<std::thread> workers;
	std::atomic<int> bad{0};
	for (int w = 0; w < 8; w++) {
		workers.emplace_back([&, w] {
			const char *dev = w & 1 ? "/dev/sdb" : "/dev/sda1";
			int fd = ksim_open(dev, KSIM_O_RDWR);
			std::vector<unsigned char> out(16384), in(16384);
			for (int i = 0; i < 40; i++) {
				size_t len = 512 * (1 + (i * 7 + w) % 32);
				int64_t off = (int64_t)(w / 2) * 1024 * 1024 + (i % 8) * 65536;
				for (size_t k = 0; k < len; k++)
					out[k] = (unsigned char)(w * 31 + i + k);
				if (ksim_pwrite(fd, out.data(), len, off) != (long)len ||
				    ksim_pread(fd, in.data(), len, off) != (long)len ||
				    memcmp(out.data(), in.data(), len))
					bad++;
			}
			ksim_close(fd);
		});
	}
	for (auto &t : workers)
		t.join();
	stop = true;
	toggler.join();
	EXPECT_EQ(0, bad.load());
	EXPECT_EQ(0, ksim_wait_io_idle(10000));
	EXPECT_EQ(0, ksim_disk_remove("sdb"));
	unlink(img.c_str());
}

} // namespace
