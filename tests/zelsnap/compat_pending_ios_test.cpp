// The releases before 1.0.2: the registry of started I/O contexts, the dump of
// pending I/O and how the stop of the I/O module waits for both.
#include "zs_iomod.h"

#include <linux/version.h>

#if ZELSNAP_RELEASE_CODE < KERNEL_VERSION(1, 0, 2)

#include <atomic>
#include <cstdio>
#include <thread>

#include "core/cache_internal.h"

namespace
{

// Gives each test a patterned 256-sector disk sda, the loaded I/O module and an open handle h. The
// tests put contexts from their own stack into the module's registry and then look at it directly,
// through the dump or through the module's stop.
class CompatPendingIoTest : public ZsIoTest
{
      protected:
	void SetUp() override
	{
		ZsIoTest::SetUp();
		ASSERT_NO_FATAL_FAILURE(make_disk("sda", 256, 5));
		ASSERT_NO_FATAL_FAILURE(load_io());
		ASSERT_NO_FATAL_FAILURE(open_h());
	}

	void TearDown() override
	{
		// A test that ends early at a failed assertion may leave reads held. They are let go
		// before the base class tears down, because the stop of the module waits for I/O in
		// flight.
		ksim_disk_hold("sda", 0);
		ZsIoTest::TearDown();
	}

	void dump()
	{
		ZS_SYM(print_all_pending_ios)();
	}

	// The registered contexts, newest first.
	std::vector<qxs_io_context *> registered()
	{
		// The list belongs to the module, so it is walked under the module's own lock. Only the
		// pointers are copied out; they stay usable because the contexts live in the calling test.
		auto head = ZS_SYM(qxs_all_iocontexts);
		auto lock = ZS_SYM(qxs_all_iocontexts_lock);
		std::vector<qxs_io_context *> v;
		qxs_io_context *ctx;
		spin_lock(lock);
		list_for_each_entry(ctx, head, aic_list)
		{
			v.push_back(ctx);
		}
		spin_unlock(lock);
		return v;
	}

	// Reads the pid out of the context, so ctx must still exist when the expected line is built.
	static std::string pending_line(int n, qxs_io_context *ctx)
	{
		char b[160];
		snprintf(b, sizeof(b), "<6>zelsnap:  %d I/O pending (context:%p pid:%d)", n,
			 (void *)ctx, (int)ctx->pid);
		return b;
	}

	// The sector is printed in hex without a prefix and the flags in decimal: sector 24 appears as
	// 18.
	static std::string cache_line(qxs_cache *c, unsigned long long sector, unsigned long flags)
	{
		char b[160];
		snprintf(b, sizeof(b),
			 "<6>zelsnap:   qxs_cache = %p sector = %llx flags = %lu on sda", (void *)c,
			 sector, flags);
		return b;
	}

	static std::string context_line(qxs_io_context *ctx)
	{
		char b[96];
		snprintf(b, sizeof(b), "<6>zelsnap:     context = %p", (void *)ctx);
		return b;
	}
};

TEST_F(CompatPendingIoTest, ContextsAreListedFromStartUntilTheirSubmitterEndsThem)
{
	// The registry links these stack objects themselves, so each must be ended before the test
	// returns.
	qxs_io_context a{}, b{}, c{};
	for (qxs_io_context *ctx : {&a, &b, &c}) {
		io.start(ctx);
		io.setup_woe(nullptr, ctx, nullptr, nullptr, nullptr);
	}
	EXPECT_EQ(registered(), (std::vector<qxs_io_context *>{&c, &b, &a}));
	// Ending the middle one first shows that a context leaves the list from any place and the
	// others keep their order.
	io.end(&b);
	EXPECT_EQ(registered(), (std::vector<qxs_io_context *>{&c, &a}));
	io.end_wait(&a);
	io.end_wait(&c);
	EXPECT_TRUE(registered().empty());

	// a completed context started again is listed again
	io.start(&b);
	EXPECT_EQ(registered(), (std::vector<qxs_io_context *>{&b}));
	io.end(&b);
	EXPECT_TRUE(registered().empty());
}

TEST_F(CompatPendingIoTest, DumpWithoutContextsListsEveryEntryMostRecentFirst)
{
	// c8 is never read and so still carries CACHE_INVALID, while c0 has been read and shows flags
	// 0. c8 is also put back last, which places it first in the dump.
	qxs_cache *c0 = must_get(0);
	qxs_cache *c8 = must_get(8);
	sync_read(c0);
	io.put(c0);
	io.put(c8);

	mark();
	dump();
	std::vector<std::string> want = {
	    "<6>zelsnap: scanning all I/O contexts...",
	    "<6>zelsnap: scanning all I/O caches...",
	    cache_line(c8, 8, CACHE_INVALID),
	    cache_line(c0, 0, 0),
	};
	EXPECT_EQ(log_lines(), want) << "an entry without I/O in flight has no context line";
}

TEST_F(CompatPendingIoTest, DumpShowsEachContextAndTheEntriesItsIoIsInFlightOn)
{
	qxs_cache *c16 = must_get(16);
	qxs_cache *c24 = must_get(24);
	// Must come before the reads: with the disk on hold they stay in flight, so the dump has
	// something to show.
	ASSERT_EQ(ksim_disk_hold("sda", 1), 0);
	qxs_io_context busy{}, idle{};
	io.start(&busy);
	io.setup_woe(nullptr, &busy, nullptr, nullptr, nullptr);
	io.aread(c16, &busy);
	io.aread(c24, &busy);
	io.start(&idle);
	io.setup_woe(nullptr, &idle, nullptr, nullptr, nullptr);
	// Wait until both reads have arrived at the disk, so that the counts in the dump are settled.
	ASSERT_EQ(ksim_disk_wait_held("sda", 2, 10000), 0);

	mark();
	dump();
	// idle was started last and is listed first, with 0 pending; busy has 2, one for each entry.
	// In the second part each entry with a read in flight is followed by the context of that read.
	std::vector<std::string> want = {
	    "<6>zelsnap: scanning all I/O contexts...",
	    pending_line(0, &idle),
	    pending_line(2, &busy),
	    "<6>zelsnap: scanning all I/O caches...",
	    cache_line(c24, 0x18, CACHE_INVALID),
	    context_line(&busy),
	    cache_line(c16, 0x10, CACHE_INVALID),
	    context_line(&busy),
	};
	EXPECT_EQ(log_lines(), want);

	io.end(&idle);
	// The hold has to end before end_wait(&busy), which would otherwise wait for reads that cannot
	// complete.
	ASSERT_EQ(ksim_disk_hold("sda", 0), 0);
	io.end_wait(&busy);
	EXPECT_TRUE(registered().empty());
	EXPECT_EQ(zs_cache_error(c16), 0);
	// 5 is the pattern given to make_disk in SetUp; the 8 sectors from 24 on must hold it.
	EXPECT_TRUE(has_pattern(io.buffer(c24), 5, 24, 8));
	io.put(c16);
	io.put(c24);
}

// A context that its submitter never ends holds the stop for 100 s at most; then
// the stop reports it with the dump and frees the cache all the same.
TEST_F(CompatPendingIoTest, StopGivesUpOnAContextNeverEndedAfter100Seconds)
{
	qxs_cache *c = must_get(32);
	sync_read(c);
	io.put(c);
	io.close(h, 0);
	h = nullptr;
	qxs_io_context lost{};
	io.start(&lost);

	// 1 stands for "not returned yet"; unload overwrites it from the other thread, hence the
	// atomic.
	std::atomic<int> rc{1};
	std::thread t([&] { rc = unload(); });
	const char *waiting = "<4>zelsnap: waiting for pending I/O completed";
	ASSERT_TRUE(wait_for(waiting)) << log();
	// Taken after the waiting message, so the next wait sees newer lines only. At 60 s, below the
	// limit of 100, no further line may appear.
	unsigned long long seq = ksim_dmesg_seq();
	ksim_clock_advance_seconds(60);
	EXPECT_EQ(ksim_dmesg_wait_for(seq, "zelsnap: ", 300), 0) << log();
	EXPECT_EQ(count(waiting), 1);
	EXPECT_EQ(rc, 1) << "the stop waits for the context";

	// 60 + 41 = 101 seconds, just past the limit.
	ksim_clock_advance_seconds(41);
	t.join();
	EXPECT_EQ(rc, 0);
	// The stop has freed the entry by now. cache_line merely prints the address of c and must not
	// read through it; lost is still alive on this stack, so its pid can be read.
	EXPECT_TRUE(
	    logged_in_order({"<3>zelsnap: I/O timeout.  kernel memory may leak...",
			     "<6>zelsnap: scanning all I/O contexts...", pending_line(0, &lost),
			     "<6>zelsnap: scanning all I/O caches...", cache_line(c, 0x20, 0)}))
	    << log();
	EXPECT_EQ(count("failed to free some cache entries"), 0) << "nothing was held";
}

// An I/O still on its way completes into the module's code: the stop waits for it
// even when its context was ended and is no longer listed.
TEST_F(CompatPendingIoTest, StopWaitsForIoInFlightOfAnEndedContext)
{
	qxs_cache *c = must_get(40);
	ASSERT_EQ(ksim_disk_hold("sda", 1), 0);
	qxs_io_context ctx{};
	io.start(&ctx);
	io.setup_woe(nullptr, &ctx, nullptr, nullptr, nullptr);
	io.aread(c, &ctx);
	// Takes the context off the list while its read is still held at the disk, so the list alone
	// no longer tells the stop that there is something to wait for.
	io.end(&ctx); // nobody waits: the stop has to
	io.put(c);
	io.close(h, 0);
	h = nullptr;
	ASSERT_EQ(ksim_disk_wait_held("sda", 1, 10000), 0);

	std::atomic<int> rc{1};
	std::thread t([&] { rc = unload(); });
	ASSERT_TRUE(wait_for("<4>zelsnap: waiting for pending I/O completed")) << log();
	unsigned long long seq = ksim_dmesg_seq();
	// Well past the 100 seconds after which a context that was never ended is given up: that limit
	// must not apply to I/O in flight, since its completion would run code that is gone.
	ksim_clock_advance_seconds(250);
	EXPECT_EQ(ksim_dmesg_wait_for(seq, "kernel memory may leak", 300), 0) << log();
	EXPECT_EQ(rc, 1) << "the stop must wait for the read";

	// Lets the read complete, which is what the stop in the other thread is waiting for; joining
	// before this would hang.
	ASSERT_EQ(ksim_disk_hold("sda", 0), 0);
	t.join();
	EXPECT_EQ(rc, 0);
	EXPECT_EQ(count("kernel memory may leak"), 0) << log();
}

} // namespace

#endif
