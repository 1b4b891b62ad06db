// Write interception: what the dispatcher captures, holds and passes on.
#include "hookup_fixture.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <ksim/clock.h>
#include <ksim/disk.h>
#include <ksim/faults.h>
#include <ksim/memory.h>
#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/completion.h>
#include <linux/errno.h>
#include <linux/gfp.h>
#include <linux/mm.h>

namespace
{

const char *U1 = "11111111-2222-3333-4444-555555555555";

// Stands in front of the RAM disk's request function before a disk is hooked,
// so it is what the hookups save and what every bio finally reaches.
struct Spy {
	MAKE_REQUEST_FN next = nullptr;
	std::atomic<int> writes{0};
	std::atomic<int> bad{0};
	std::function<bool(bio *)> check; // false: the write went down too early
};
Spy g_spy;

int spy_fn(request_queue *q, bio *b)
{
	if (bio_data_dir(b) == WRITE) {
		g_spy.writes++;
		if (g_spy.check && !g_spy.check(b))
			g_spy.bad++;
	}
	return g_spy.next(q, b);
}

// One bio of len bytes (0 allowed) submitted and waited for in this task.
int submit(const char *dev, uint64_t sector, size_t len, unsigned long rw)
{
	struct Done {
		completion c;
		int err;
	} done;
	init_completion(&done.c);
	bio *b = bio_alloc(GFP_NOIO, 1);
	page *pg = alloc_page(GFP_NOIO | __GFP_ZERO);
	b->bi_bdev = ksim_disk_bdev(dev);
	b->bi_sector = sector;
	b->bi_rw = rw;
	if (len)
		bio_add_page(b, pg, (unsigned)len, 0);
	b->bi_private = &done;
	b->bi_end_io = [](bio *bb, int err) {
		Done *d = (Done *)bb->bi_private;
		d->err = err;
		complete(&d->c);
	};
	generic_make_request(b);
	wait_for_completion(&done.c);
	bio_put(b);
	__free_page(pg);
	return done.err;
}

class HookupDispatchTest : public HookupTest
{
      protected:
	void SetUp() override
	{
		HookupTest::SetUp();
		g_spy.writes = 0;
		g_spy.bad = 0;
		g_spy.check = nullptr;
		ASSERT_NO_FATAL_FAILURE(make_disks({
		    {"sda", 45056, {{2048, 20480}, {22528, 20480}}},
		    {"sdb", 65600, {{0, 20480 + 16}}}, // COW devices
		    {"sdc", 8192},		       // tracking bitmaps
		    {"sdd", 20000},
		}));
		ASSERT_NO_FATAL_FAILURE(pre_ = fill("sda", 0, 45056 * 512ul, 0x5a));
		queue_ = bdev_get_queue(ksim_disk_bdev("sda"));
		g_spy.next = queue_->make_request_fn;
		queue_->make_request_fn = spy_fn;
	}
	void TearDown() override
	{
		g_spy.check = nullptr;
		unhook_all();
		if (queue_)
			queue_->make_request_fn = g_spy.next;
		HookupTest::TearDown();
	}

	void hook_all()
	{
		ASSERT_NO_FATAL_FAILURE(open_bitmap("/dev/sdc"));
		ASSERT_EQ(add_tracker("trk", "/dev/sda1", 0, U1, &trk_), 0);
		ASSERT_EQ(add_snapshot("snap", "/dev/sda1", "/dev/sdb1", &snap_), 0);
	}

	// The chunk's pre-image is in the COW device's cache entry and the chunk is marked.
	bool saved(hookup_device *snap, pagechunk_t k)
	{
		io_pos pos;
		m.qxs_setpos(snap->cow, k * 8, &pos);
		qxs_cache *c = m.qxs_find_iocache(&pos);
		if (!c || !marked(snap, k))
			return false;
		uint64_t disk_sector = snap->o_sc.start_sect + k * 8;
		return memcmp(m.qxs_buffer_addr(c), &pre_[disk_sector * 512], 4096) == 0;
	}

	std::vector<uint8_t> pre_;
	request_queue *queue_ = nullptr;
	hookup_device *trk_ = nullptr, *snap_ = nullptr;
};

TEST_F(HookupDispatchTest, WriteWithSnapshotAndTrackerGoesDownOnceAfterTheCopy)
{
	ASSERT_NO_FATAL_FAILURE(load_hookups({"debug_flags=5"}));
	ASSERT_NO_FATAL_FAILURE(hook_all());
	g_spy.check = [this](bio *b) {
		// sectors of sda1 in chunks 3 and 4
		return b->bi_sector == 2048 + 28 && saved(snap_, 3) && saved(snap_, 4);
	};
	mark();
	dev_write("sda1", 28, zs_pattern(4096, 1));
	EXPECT_EQ(g_spy.writes, 1);
	EXPECT_EQ(g_spy.bad, 0);
	drain();
	EXPECT_EQ(peek("sda1", 28, 4096), zs_pattern(4096, 1));
	EXPECT_TRUE(marked(trk_, 3));
	EXPECT_TRUE(marked(trk_, 4));
	EXPECT_FALSE(marked(trk_, 5));
	EXPECT_EQ(peek("sdb1", 24, 8192),
		  std::vector<uint8_t>(&pre_[(2048 + 24) * 512], &pre_[(2048 + 40) * 512]));
	// both captured it, the newer hookup first
	EXPECT_EQ(count("catch write I/O to /dev/sda1 sector=1c size=8"), 2);
	EXPECT_EQ(count(" task="), 2);
}

TEST_F(HookupDispatchTest, WriteMeetingTwoSnapshotsWaitsForBoth)
{
	ASSERT_NO_FATAL_FAILURE(load_hookups());
	hookup_device *whole, *part;
	ASSERT_GT(ksim_part_create("sdb", 2, 20496, 45072), 0);
	ASSERT_EQ(add_snapshot("whole", "/dev/sda", "/dev/sdb2", &whole), 0);
	ASSERT_EQ(add_snapshot("part", "/dev/sda1", "/dev/sdb1", &part), 0);
	// disk sectors 2040..2055: chunk 255 and 256 of sda, chunk 0 of sda1
	g_spy.check = [&](bio *) {
		return saved(whole, 255) && saved(whole, 256) && saved(part, 0);
	};
	dev_write("sda", 2040, zs_pattern(8192, 2));
	EXPECT_EQ(g_spy.writes, 1);
	EXPECT_EQ(g_spy.bad, 0);
	g_spy.check = [&](bio *) { return saved(whole, 256 + 5) && saved(part, 5); };
	dev_write("sda1", 40, zs_pattern(4096, 3));
	EXPECT_EQ(g_spy.writes, 2);
	EXPECT_EQ(g_spy.bad, 0);
	drain();
	EXPECT_EQ(peek("sda", 2040, 8192), zs_pattern(8192, 2));
	EXPECT_FALSE(marked(part, 1));
}

TEST_F(HookupDispatchTest, WhatIsNotCapturedGoesDownAtOnce)
{
	ASSERT_NO_FATAL_FAILURE(load_hookups({"debug_flags=5"}));
	ASSERT_NO_FATAL_FAILURE(hook_all());
	uint64_t cow_w = write_bios("sdb"), trk_w = write_bios("sdc"), reads = read_bios("sda");
	mark();

	// reads inside both ranges, a flush of size 0, the other partition
	EXPECT_EQ(dev_read("sda1", 0, 8192),
		  std::vector<uint8_t>(&pre_[2048 * 512], &pre_[(2048 + 16) * 512]));
	EXPECT_EQ(submit("sda1", 16, 0, WRITE | REQ_FLUSH), 0);
	dev_write("sda2", 0, zs_pattern(4096, 4));
	drain();
	EXPECT_EQ(count("catch write"), 0);
	EXPECT_EQ(write_bios("sdb"), cow_w);
	EXPECT_EQ(write_bios("sdc"), trk_w);
	EXPECT_EQ(read_bios("sda") - reads, 1u); // only the test's own read
	EXPECT_EQ(g_spy.writes, 2);
	EXPECT_FALSE(marked(trk_, 0));
	EXPECT_FALSE(marked(trk_, 2));
	EXPECT_EQ(peek("sda2", 0, 4096), zs_pattern(4096, 4));
}

TEST_F(HookupDispatchTest, DeactivatedSnapshotsLeaveTheTrackerAlone)
{
	ASSERT_NO_FATAL_FAILURE(load_hookups());
	ASSERT_NO_FATAL_FAILURE(hook_all());
	vars()->snapshot_deactivated = 1;
	uint64_t reads = read_bios("sda");
	dev_write("sda1", 80, zs_pattern(4096, 5));
	drain();
	vars()->snapshot_deactivated = 0;
	EXPECT_EQ(read_bios("sda"), reads); // nothing pre-read
	EXPECT_EQ(write_bios("sdb"), 0u);
	EXPECT_FALSE(marked(snap_, 10));
	EXPECT_TRUE(marked(trk_, 10));
	EXPECT_EQ(g_spy.writes, 1);
}

// The tracking-bitmap device lies on a disk whose whole-disk device has a
// snapshot: the tracker's own page write is held for that snapshot's
// copy-on-write, which tests bits of the same bitmap lock.
TEST_F(HookupDispatchTest, TrackerPageWriteHeldByASnapshotOfItsDiskGoesDown)
{
	ASSERT_NO_FATAL_FAILURE(load_hookups());
	ASSERT_NO_FATAL_FAILURE(open_bitmap("/dev/sda2"));
	hookup_device *whole;
	ASSERT_EQ(add_tracker("trk", "/dev/sda1", 0, U1, &trk_), 0);
	ASSERT_EQ(add_snapshot("whole", "/dev/sda", "/dev/sdb", &whole), 0);

	std::mutex mu;
	std::condition_variable cv;
	bool done = false;
	std::thread writer([&] {
		dev_write("sda1", 40, zs_pattern(4096, 15));
		drain();
		std::lock_guard<std::mutex> g(mu);
		done = true;
		cv.notify_all();
	});
	{
		std::unique_lock<std::mutex> g(mu);
		if (!cv.wait_for(g, std::chrono::seconds(60), [&] { return done; })) {
			ADD_FAILURE() << "the write or the tracker's page write never completed";
			fflush(stdout);
			std::abort(); // the module's threads are stuck: nothing can be cleaned up
		}
	}
	writer.join();
	EXPECT_EQ(g_spy.writes, 2); // the write and the bitmap page, once each
	EXPECT_TRUE(marked(trk_, 5));
	EXPECT_TRUE(saved(whole, (2048 + 40) / 8));
	EXPECT_TRUE(saved(whole, 22528 / 8)); // the bitmap page's old contents
	EXPECT_EQ(vars()->emergency_stop, 0);
}

TEST_F(HookupDispatchTest, ExcludedWritesAreNeitherCopiedNorTracked)
{
	ASSERT_NO_FATAL_FAILURE(load_hookups({"debug_flags=5"}));
	ASSERT_NO_FATAL_FAILURE(hook_all());
	// two adjacent regions of sda1: sectors 64..127 and 128..191
	m.qxs_add_exclude_region("/dev/sda1", {64, 64});
	m.qxs_add_exclude_region("/dev/sda1", {128, 64});
	mark();
	dev_write("sda1", 64, zs_pattern(64 * 512, 6)); // wholly inside the first
	drain();
	EXPECT_EQ(write_bios("sdb"), 0u);
	EXPECT_FALSE(marked(trk_, 8));
	EXPECT_FALSE(marked(snap_, 8));
	EXPECT_EQ(count("excluded /dev/sda1 sector=40 size=40"), 2);
	EXPECT_EQ(count("catch write"), 0);

	struct {
		uint64_t sector;
		size_t len;
		pagechunk_t chunk;
	} captured[] = {
	    {120, 16 * 512, 15}, // across both regions
	    {184, 16 * 512, 23}, // across the end of the second
	    {56, 16 * 512, 7},	 // across the start of the first
	};
	for (auto &c : captured) {
		dev_write("sda1", c.sector, zs_pattern(c.len, 7));
		drain();
		EXPECT_TRUE(marked(trk_, c.chunk)) << c.sector;
		EXPECT_TRUE(marked(snap_, c.chunk)) << c.sector;
	}
	EXPECT_EQ(g_spy.writes, 4);
}

TEST_F(HookupDispatchTest, ErrorThresholdStopsCopyOnWriteForGood)
{
	ASSERT_NO_FATAL_FAILURE(load_hookups({"io_error_threshold=3"}));
	ASSERT_NO_FATAL_FAILURE(hook_all());
	unsigned long flags;
	spinlock_t *vl = ZS_SYM(qxs_vars_lock);

	spin_lock_irqsave(vl, flags);
	vars()->recent_write_error = 3;
	spin_unlock_irqrestore(vl, flags);
	dev_write("sda1", 0, zs_pattern(4096, 8));
	drain();
	EXPECT_EQ(vars()->emergency_stop, 0);
	EXPECT_TRUE(marked(snap_, 0));

	spin_lock_irqsave(vl, flags);
	vars()->recent_write_error = 4;
	spin_unlock_irqrestore(vl, flags);
	mark();
	dev_write("sda1", 8, zs_pattern(4096, 9));
	dev_write("sda1", 16, zs_pattern(4096, 9));
	drain();
	EXPECT_EQ(vars()->emergency_stop, 1);
	EXPECT_TRUE(logged_in_order(
	    {"<3>zelsnap: Too many I/O error found, read=0 write=4", "<3>zelsnap: Stop snapshot"}));
	EXPECT_EQ(count("Too many"), 1);
	EXPECT_FALSE(marked(snap_, 1));
	EXPECT_FALSE(marked(snap_, 2));
	EXPECT_FALSE(marked(trk_, 2));
	EXPECT_EQ(peek("sda1", 16, 4096), zs_pattern(4096, 9));
	EXPECT_EQ(g_spy.writes, 3);
}

TEST_F(HookupDispatchTest, BioForADiskWithoutHookupsIsPassedOnWithANote)
{
	ASSERT_NO_FATAL_FAILURE(load_hookups());
	ASSERT_NO_FATAL_FAILURE(hook_all());
	_hook_entry *table = ZS_SYM(hook_table);
	int slot = m.find_by_orig(spy_fn);
	ASSERT_GE(slot, 0);
	// sdd's queue was made to run the trampoline without any hookup on sdd
	request_queue *q = bdev_get_queue(ksim_disk_bdev("sdd"));
	MAKE_REQUEST_FN ram = q->make_request_fn;
	ASSERT_EQ(ram, g_spy.next); // one driver, one request function
	q->make_request_fn = table[slot].hook;

	mark();
	dev_write("sdd", 0, zs_pattern(4096, 10));
	std::string first = "<6>zelsnap: hook" + std::to_string(slot) +
			    ": received bio for sdd.  pass it to the underlaying device";
	EXPECT_TRUE(has_line(first));
	EXPECT_EQ(count("<6>zelsnap: (bio="), 1);
	EXPECT_EQ(count("sector=0, flags="), 1);
	EXPECT_EQ(count("size=1000)"), 1);
	dev_write("sdd", 8, zs_pattern(4096, 11));
	EXPECT_EQ(count("received bio"), 1);
	ksim_clock_advance_seconds(86401);
	dev_write("sdd", 16, zs_pattern(4096, 12));
	EXPECT_EQ(count("received bio"), 2);
	EXPECT_EQ(count("<6>zelsnap: (bio="), 2);
	EXPECT_EQ(peek("sdd", 0, 4096), zs_pattern(4096, 10));
	EXPECT_EQ(peek("sdd", 16, 4096), zs_pattern(4096, 12));
	q->make_request_fn = ram;
}

// An allocation that fails while a write is captured: the write still goes down
// and nothing of that capture stays allocated.
struct AllocFailure {
	const char *what;
	unsigned skip; // module allocations that pass before the failing one
	bool ei;       // through the module's own fault injection
	const char *extra_line;
};

class HookupCaptureFailureTest : public HookupDispatchTest,
				 public ::testing::WithParamInterface<AllocFailure>
{
};

TEST_P(HookupCaptureFailureTest, EmergencyStopAndTheWriteStillGoesDown)
{
	const AllocFailure &p = GetParam();
	ASSERT_NO_FATAL_FAILURE(load_hookups());
	ASSERT_NO_FATAL_FAILURE(hook_all()); // the snapshot is newest: captured first
	struct ksim_mem_counts before {
	}, after{};
	ASSERT_EQ(ksim_module_mem_counts(ZS_MODULE, &before), 0);
	mark();
	if (p.ei) {
		ASSERT_EQ(set_param("ei_kmalloc_rate", "-1"), 0);
		ASSERT_EQ(set_param("ei_kmalloc_enabled", "1"), 0);
	} else {
		ksim_fault_inject(KSIM_FAULT_KMALLOC, p.skip, 1, 0);
	}
	dev_write("sda1", 8, zs_pattern(4096, 13));
	ksim_fault_clear_all();
	drain();
	EXPECT_EQ(vars()->emergency_stop, 1);
	EXPECT_TRUE(logged_in_order({"<2>zelsnap: unrecoverable error in qxs_make_request()",
				     "<2>zelsnap:  target=snap, sector=808, size=4096"}));
	if (p.extra_line) {
		EXPECT_TRUE(has_line(p.extra_line));
	}
	ASSERT_EQ(ksim_module_mem_counts(ZS_MODULE, &after), 0);
	EXPECT_EQ(after.objects, before.objects);
	EXPECT_EQ(after.bytes, before.bytes);
	EXPECT_EQ(after.pages, before.pages);
	EXPECT_EQ(g_spy.writes, 1);
	EXPECT_EQ(peek("sda1", 8, 4096), zs_pattern(4096, 13));
	// the walk ended at the failure: the older tracker did not capture it
	EXPECT_FALSE(marked(trk_, 1));
	EXPECT_EQ(write_bios("sdb"), 0u);
	// from now on everything passes through
	dev_write("sda1", 16, zs_pattern(4096, 14));
	drain();
	EXPECT_FALSE(marked(trk_, 2));
	EXPECT_EQ(g_spy.writes, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Allocations, HookupCaptureFailureTest,
    ::testing::Values(
	AllocFailure{"context", 0, false, nullptr},
	AllocFailure{"handle", 1, false, "<3>zelsnap: create_bitmap_io_handle: kmalloc failed"},
	AllocFailure{"work", 2, false, "<3>zelsnap: __setup_work_on_endio: kmalloc failed"},
	AllocFailure{"ei_kmalloc", 0, true, nullptr}),
    [](const ::testing::TestParamInfo<AllocFailure> &i) { return std::string(i.param.what); });

} // namespace
