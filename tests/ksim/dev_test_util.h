/*
 * Shared pieces of the block, device-mapper, namespace and character device
 * tests: a fixture that leaves no disk or mapped device behind, and a bio
 * submitted and waited for from the test.
 */
#ifndef ZS_TESTS_DEV_TEST_UTIL_H
#define ZS_TESTS_DEV_TEST_UTIL_H

#include <gtest/gtest.h>

#include <ksim/block.h>
#include <ksim/disk.h>
#include <ksim/dm.h>
#include <ksim/module.h>
#include <ksim/syscalls.h>

#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/errno.h>
#include <linux/gfp.h>
#include <linux/hardirq.h>
#include <linux/mm.h>
#include <linux/sched.h>

#include <atomic>
#include <string>
#include <vector>

/* The test module built beside ksim_test_module.ko. */
static inline std::string dev_test_module_path()
{
	std::string p = KSIM_TEST_MODULE_KO;
	return p.substr(0, p.rfind('/')) + "/ksim_dev_test.ko";
}

class DevTest : public ::testing::Test
{
      protected:
	void TearDown() override
	{
		EXPECT_EQ(0, ksim_wait_io_idle(10000));
		EXPECT_EQ(0, ksim_dm_remove_all());
		if (ksim_module_loaded("ksim_dev_test")) {
			EXPECT_EQ(0, ksim_rmmod("ksim_dev_test"));
		}
		EXPECT_EQ(0, ksim_disk_remove_all());
		ksim_uaccess_unpoison_all();
		ksim_bio_memory_short(0);
	}
};

/* One page-sized bio and what its completion saw. */
struct test_bio {
	struct bio *bio = nullptr;
	struct page *page = nullptr;
	std::atomic<int> done{0};
	std::atomic<int> error{1};
	std::atomic<int> in_irq{-1};
	std::atomic<int> uptodate{-1};
	std::atomic<struct task_struct *> ended_by{nullptr}; /* the task that ran the completion */

	static void end_io(struct bio *bio, int err);

	test_bio(struct block_device *bdev, sector_t sector, bool write, unsigned int len = 4096)
	{
		page = alloc_page(GFP_KERNEL);
		bio = bio_alloc(GFP_KERNEL, 1);
		bio->bi_bdev = bdev;
		bio->bi_sector = sector;
		bio->bi_rw = write ? WRITE : READ;
		bio->bi_end_io = end_io;
		bio->bi_private = this;
		/* Filled by hand: the queue's limits are not what these tests look at. */
		bio->bi_io_vec[0].bv_page = page;
		bio->bi_io_vec[0].bv_offset = 0;
		bio->bi_io_vec[0].bv_len = len;
		bio->bi_vcnt = 1;
		bio->bi_size = len;
	}
	~test_bio()
	{
		if (bio && !done)
			bio_put(bio);
		__free_page(page);
	}
	unsigned char *data()
	{
		return (unsigned char *)page_address(page);
	}
	void submit()
	{
		generic_make_request(bio);
	}
	/* Submits and waits until no bio is in flight; the completion's error. */
	int run()
	{
		submit();
		EXPECT_EQ(0, ksim_wait_io_idle(10000));
		EXPECT_EQ(1, done.load());
		return error.load();
	}
};

inline void test_bio::end_io(struct bio *bio, int err)
{
	test_bio *t = (test_bio *)bio->bi_private;
	t->in_irq = in_interrupt() ? 1 : 0;
	t->ended_by = get_current();
	t->uptodate = bio_flagged(bio, BIO_UPTODATE) ? 1 : 0;
	t->error = err;
	bio_put(bio);
	t->done++;
}

#endif
