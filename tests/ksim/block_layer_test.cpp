/*
 * generic_make_request() and the completion path: partition remapping, the
 * request function read at each call, nested submissions, bounds, and the
 * per-disk fault, hold and delay controls as a completion sees them.
 */
#include "dev_test_util.h"

#include <string.h>

#include <thread>

namespace
{

/* What a request function installed by the test saw. */
std::atomic<int> seen_calls;
std::atomic<struct block_device *> seen_bdev;
std::atomic<sector_t> seen_sector;
// Non-null while a test has replaced the request function of sda's queue. TearDown() takes it as
// the sign that something must be put back, so a test that restores the function itself also
// clears this.
make_request_fn *saved_fn;

// Notes what arrived and passes the bio on, so the I/O still takes place. The fields are read
// before the call because the bio is saved_fn's to change or finish from then on.
int recording_fn(struct request_queue *q, struct bio *bio)
{
	seen_calls++;
	seen_bdev = bio->bi_bdev;
	seen_sector = bio->bi_sector;
	return saved_fn(q, bio);
}

class BlockLayer : public DevTest
{
      protected:
	// The disk has 8192 sectors and partition 1 covers 2048..6143 of them. Later tests derive
	// their sector numbers from this layout.
	void SetUp() override
	{
		ASSERT_EQ(0, ksim_disk_create("sda", 8192));
		ASSERT_EQ(1, ksim_part_create("sda", 0, 2048, 4096));
		sda = ksim_disk_bdev("sda");
		sda1 = ksim_disk_bdev("sda1");
		q = bdev_get_queue(sda);
		seen_calls = 0;
	}
	void TearDown() override
	{
		// Also covers a test that left early through a failed ASSERT. The function goes back
		// before the base class cleans up, while q can still be used.
		if (saved_fn)
			q->make_request_fn = saved_fn;
		saved_fn = nullptr;
		DevTest::TearDown();
	}
	struct block_device *sda, *sda1;
	struct request_queue *q;
};

TEST_F(BlockLayer, PartitionBioReachesDiskAtRemappedSector)
{
	EXPECT_EQ(sda, sda1->bd_contains);
	EXPECT_EQ(sda, sda->bd_contains);
	EXPECT_EQ(2048u, sda1->bd_part->start_sect);
	EXPECT_EQ(4096u, sda1->bd_part->nr_sects);
	EXPECT_EQ(q, bdev_get_queue(sda1));

	saved_fn = q->make_request_fn;
	q->make_request_fn = recording_fn;

	// The bio carries 4096 bytes, which is 8 sectors, when no size is given.
	test_bio w(sda1, 16, true);
	memset(w.data(), 0x5a, 4096);
	EXPECT_EQ(0, w.run());
	EXPECT_EQ(1, seen_calls.load());
	EXPECT_EQ(sda, seen_bdev.load());
	// Partition sector 16 has become disk sector 2064, and the device has become the whole disk,
	// before the request function is called.
	EXPECT_EQ(2048u + 16, seen_sector.load());

	/* The data sits at the remapped place of the disk. */
	unsigned char buf[4096];
	ASSERT_EQ(0, ksim_disk_peek("sda", 2048 + 16, buf, sizeof(buf)));
	EXPECT_EQ(0x5a, buf[0]);
	EXPECT_EQ(0x5a, buf[4095]);
	ASSERT_EQ(0, ksim_disk_peek("sda1", 16, buf, sizeof(buf)));
	EXPECT_EQ(0x5a, buf[0]);
}

TEST_F(BlockLayer, StoreIntoMakeRequestFnReroutesTheNextBio)
{
	{
		test_bio r(sda, 0, false);
		EXPECT_EQ(0, r.run());
		EXPECT_EQ(0, seen_calls.load());
	}
	saved_fn = q->make_request_fn;
	q->make_request_fn = recording_fn;
	EXPECT_TRUE(q->make_request_fn == recording_fn);
	{
		test_bio r(sda, 8, false);
		EXPECT_EQ(0, r.run());
		EXPECT_EQ(1, seen_calls.load());
		EXPECT_EQ(8u, seen_sector.load());
	}
	// From here the count must stay at 1, which shows that the pointer is looked up again for each
	// bio and not remembered from the last one.
	q->make_request_fn = saved_fn;
	saved_fn = nullptr;
	{
		test_bio r(sda, 8, false);
		EXPECT_EQ(0, r.run());
		EXPECT_EQ(1, seen_calls.load());
	}
}

TEST_F(BlockLayer, CompletionsRunInInterruptContextNotInTheSubmitter)
{
	test_bio w(sda, 0, true);
	// The submitting thread is checked first, so that the flag recorded in the completion can't
	// simply be the submitter's own state.
	EXPECT_FALSE(in_interrupt());
	EXPECT_EQ(0, w.run());
	EXPECT_EQ(1, w.in_irq.load());
}

TEST_F(BlockLayer, InjectedErrorsReachTheCompletion)
{
	// The second case pairs a write rule with a read bio: the direction doesn't match, so the read
	// succeeds although its sectors overlap the rule.
	struct {
		int dir, error;
		bool write, hit;
	} cases[] = {
	    {KSIM_IO_WRITE, -ENOSPC, true, true},
	    {KSIM_IO_WRITE, -ENOSPC, false, false},
	    {KSIM_IO_READ, -EIO, false, true},
	    {KSIM_IO_RW, -EPERM, true, true},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.error);
		// The rule is given in sectors of the partition, not of the disk. One overlapping sector
		// is enough to fail the whole bio.
		ASSERT_EQ(0, ksim_disk_fail("sda1", 100, 8, c.dir, c.error));
		/* Sectors 96..103 of the partition overlap the rule's 100..107. */
		test_bio b(sda1, 96, c.write);
		int err = b.run();
		EXPECT_EQ(c.hit ? c.error : 0, err);
		EXPECT_EQ(c.hit ? 0 : 1, b.uptodate.load());
		/* Next to the range the disk works. */
		test_bio ok(sda1, 108, c.write);
		EXPECT_EQ(0, ok.run());
		// Earlier rules must be gone before the next case. A -ENOSPC write rule left behind could
		// answer the last case's write instead of -EPERM. Clearing through the disk also removes
		// rules set through its partition.
		ASSERT_EQ(0, ksim_disk_clear_faults("sda"));
	}
}

TEST_F(BlockLayer, FailedWriteLeavesTheDataAlone)
{
	unsigned char buf[4096];
	memset(buf, 0x11, sizeof(buf));
	ASSERT_EQ(0, ksim_disk_poke("sda", 0, buf, sizeof(buf)));
	// The rule covers sector 0 alone, yet the byte checked at the end, 4095, lies in sector 7. It
	// must still be 0x11, so a failing write stores nothing, not even its sectors outside the
	// rule.
	ASSERT_EQ(0, ksim_disk_fail("sda", 0, 1, KSIM_IO_WRITE, -EIO));
	test_bio w(sda, 0, true);
	memset(w.data(), 0x22, 4096);
	EXPECT_EQ(-EIO, w.run());
	ASSERT_EQ(0, ksim_disk_peek("sda", 0, buf, sizeof(buf)));
	EXPECT_EQ(0x11, buf[4095]);
}

TEST_F(BlockLayer, HeldCompletionIsReleasedOnDemand)
{
	ASSERT_EQ(0, ksim_disk_hold("sda", 1));
	test_bio a(sda1, 0, true), b(sda1, 8, false);
	a.submit();
	b.submit();
	// Submitting doesn't mean that a bio has already reached the held state, so the test waits for
	// both before it looks at the counts.
	ASSERT_EQ(0, ksim_disk_wait_held("sda", 2, 10000));
	EXPECT_EQ(2, ksim_disk_held("sda"));
	EXPECT_EQ(2, ksim_io_in_flight());
	// A held bio still counts as in flight, so the idle wait has to time out here.
	EXPECT_EQ(-ETIMEDOUT, ksim_wait_io_idle(20));
	EXPECT_EQ(0, a.done.load());

	// Completions are let go in the order of submission: a ends and b stays held.
	EXPECT_EQ(1, ksim_disk_release("sda", 1));
	// The release may return before the completion has run, hence the loop on the flag.
	while (!a.done)
		std::this_thread::yield();
	EXPECT_EQ(0, b.done.load());
	EXPECT_EQ(1, ksim_disk_held("sda"));

	ASSERT_EQ(0, ksim_disk_hold("sda", 0)); /* releases the rest */
	EXPECT_EQ(0, ksim_wait_io_idle(10000));
	EXPECT_EQ(1, b.done.load());
	EXPECT_EQ(0, a.error.load());
	EXPECT_EQ(0, b.error.load());
}

// A hold turned on while a bio waits out its delay or its service time keeps its
// completion back; one released while the hold stays on ends after its delay.
TEST_F(BlockLayer, HoldTurnedOnWhileABioWaitsKeepsItsCompletionBack)
{
	// long enough that the hold is surely on before the wait ends
	const unsigned usec = 500000;
	// Both ways of keeping a bio busy go through one setter, and passing 0 turns either off. The
	// lambdas capture nothing, which lets them convert to plain function pointers.
	struct {
		const char *name;
		int (*set)(unsigned usec);
	} cases[] = {
	    {"delay", [](unsigned u) { return ksim_disk_set_delay("sda", u); }},
	    {"service", [](unsigned u) { return ksim_disk_set_service("sda", u, u ? 1 : 0); }},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_EQ(0, c.set(usec));
		test_bio a(sda1, 0, true);
		a.submit();
		// The order matters: the bio is submitted with no hold in place and is still in its 500 ms
		// wait when the hold comes on.
		ASSERT_EQ(0, ksim_disk_hold("sda", 1));
		ASSERT_EQ(0, ksim_disk_wait_held("sda", 1, 10000));
		EXPECT_EQ(0, a.done.load());
		EXPECT_EQ(1, ksim_io_in_flight());

		ASSERT_EQ(0, ksim_disk_set_delay("sda", 1000));
		EXPECT_EQ(1, ksim_disk_release("sda", 1));
		EXPECT_EQ(0, ksim_wait_io_idle(10000));
		EXPECT_EQ(1, a.done.load());
		EXPECT_EQ(0, a.error.load());
		// The hold is still on at this point, so a count of 0 shows that the released bio was not
		// caught a second time after its delay.
		EXPECT_EQ(0, ksim_disk_held("sda"));
		ASSERT_EQ(0, ksim_disk_hold("sda", 0));
		ASSERT_EQ(0, c.set(0));
		// Needed besides c.set(0), because the service case was also given a delay above.
		ASSERT_EQ(0, ksim_disk_set_delay("sda", 0));
	}
}

TEST_F(BlockLayer, DelayedCompletionsAreAwaitedByTheIdleWait)
{
	ASSERT_EQ(0, ksim_disk_set_delay("sda", 20000));
	test_bio b(sda, 0, false);
	// Taken before the submission, so the measured time includes the full delay of 20000 us, or 20
	// ms.
	auto t0 = std::chrono::steady_clock::now();
	b.submit();
	EXPECT_EQ(0, b.done.load());
	EXPECT_EQ(0, ksim_wait_io_idle(10000));
	EXPECT_EQ(1, b.done.load());
	EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(20));
	ASSERT_EQ(0, ksim_disk_set_delay("sda", 0));
}

TEST_F(BlockLayer, BioBeyondTheEndFailsWithEio)
{
	// Each bio is 8 sectors long. Starting at 4092 it covers partition sectors 4092..4099, which
	// would be 6140..6147 on the disk and well inside its 8192. It must fail all the same, so the
	// limit is the partition's end and not the disk's.
	struct {
		struct block_device **bdev;
		sector_t sector;
		int error;
	} cases[] = {
	    {&sda1, 4096 - 8, 0},    /* the partition's last page */
	    {&sda1, 4096 - 4, -EIO}, /* half beyond the partition: the disk is not reached */
	    {&sda, 8192 - 8, 0},
	    {&sda, 8192, -EIO},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.sector);
		saved_fn = q->make_request_fn;
		q->make_request_fn = recording_fn;
		seen_calls = 0;
		test_bio b(*c.bdev, c.sector, false);
		EXPECT_EQ(c.error, b.run());
		// A rejected bio doesn't get as far as the request function, so the count stays at 0.
		EXPECT_EQ(c.error ? 0 : 1, seen_calls.load());
		q->make_request_fn = saved_fn;
		saved_fn = nullptr;
	}
}

/* A request function that submits a second bio while it runs. */
std::atomic<int> depth, max_depth, order;
// Value of order when the inner bio's request function ran: 1 if the outer call had already got
// past its submit(), 0 if the inner one ran within it, -1 if it didn't run.
std::atomic<int> inner_order;
test_bio *inner;

// Were the inner bio handled at once, depth would reach 2 and inner_order would be 0. Queued until
// the outer call returns, it finds depth back at 0, raises it to 1 and reads order as 1.
int nesting_fn(struct request_queue *q, struct bio *bio)
{
	int d = ++depth;
	if (d > max_depth)
		max_depth = d;
	// Tells the two bios apart. Without the comparison the inner bio would submit itself again.
	if (inner && bio != inner->bio) {
		inner->submit(); /* kept until this function has returned */
		order = 1;
	} else if (inner) {
		inner_order = order.load();
	}
	int r = saved_fn(q, bio);
	--depth;
	return r;
}

TEST_F(BlockLayer, BiosSubmittedInsideARequestFunctionRunAfterIt)
{
	saved_fn = q->make_request_fn;
	q->make_request_fn = nesting_fn;
	test_bio outer(sda, 0, false);
	test_bio in(sda, 8, false);
	inner = &in;
	depth = max_depth = order = 0;
	inner_order = -1;
	outer.submit();
	// Both bios are locals that the request function reaches through a pointer, so they must be
	// finished before the pointer is cleared and the test returns.
	EXPECT_EQ(0, ksim_wait_io_idle(10000));
	inner = nullptr;
	EXPECT_EQ(1, max_depth.load());
	EXPECT_EQ(1, inner_order.load());
	EXPECT_EQ(1, outer.done.load());
	EXPECT_EQ(1, in.done.load());
}

/* A stacking driver that remaps to another disk and asks for resubmission. */
struct block_device *remap_to;

// Neither completes the bio nor passes it on. The non-zero result tells the caller to submit it
// again to the device now stored in it.
int remapping_fn(struct request_queue *q, struct bio *bio)
{
	seen_calls++;
	bio->bi_bdev = remap_to;
	bio->bi_sector += 8;
	return 1;
}

TEST_F(BlockLayer, NonZeroResultResubmitsTheBio)
{
	ASSERT_EQ(0, ksim_disk_create("sdb", 1024));
	struct block_device *sdb = ksim_disk_bdev("sdb");
	struct request_queue *qb = bdev_get_queue(sdb);
	// Kept in a local and not in saved_fn, because TearDown() would write saved_fn into sda's
	// queue, and this function belongs to sdb's.
	make_request_fn *orig = qb->make_request_fn;
	qb->make_request_fn = remapping_fn;
	remap_to = sda1;

	test_bio w(sdb, 0, true);
	memset(w.data(), 0x77, 4096);
	EXPECT_EQ(0, w.run());
	qb->make_request_fn = orig;
	// One call means that the resubmitted bio went to the queue of its new device and didn't come
	// back to sdb's function.
	EXPECT_EQ(1, seen_calls.load());
	unsigned char buf[512];
	// Sector 0 of sdb becomes sector 8 of sda1, and the partition's start adds 2048, giving 2056
	// on sda.
	ASSERT_EQ(0, ksim_disk_peek("sda", 2048 + 8, buf, sizeof(buf)));
	EXPECT_EQ(0x77, buf[0]);
}

TEST_F(BlockLayer, CountersShowWhichDeviceWasTouched)
{
	// Begins where the first partition ends, 2048 + 4096 = 6144, and fills the rest of the disk.
	ASSERT_EQ(2, ksim_part_create("sda", 0, 6144, 2048));
	ASSERT_EQ(0, ksim_disk_reset_stats("sda"));
	{
		// The write has the default 4096 bytes, 8 sectors, and the read 2048 bytes, 4 sectors.
		// Different sizes keep the two sector counters from being confused.
		test_bio w(sda1, 0, true), r(sda1, 0, false, 2048);
		EXPECT_EQ(0, w.run());
		EXPECT_EQ(0, r.run());
	}
	struct ksim_io_stats s1, s2, d;
	ASSERT_EQ(0, ksim_disk_stats("sda1", &s1));
	ASSERT_EQ(0, ksim_disk_stats("sda2", &s2));
	ASSERT_EQ(0, ksim_disk_stats("sda", &d));
	EXPECT_EQ(1u, s1.write_bios);
	EXPECT_EQ(8u, s1.write_sectors);
	EXPECT_EQ(1u, s1.read_bios);
	EXPECT_EQ(4u, s1.read_sectors);
	EXPECT_EQ(0u, s2.read_bios + s2.write_bios);
	// The disk's own counters include the bios that were sent through its partition.
	EXPECT_EQ(2u, d.read_bios + d.write_bios);
}

} // namespace
