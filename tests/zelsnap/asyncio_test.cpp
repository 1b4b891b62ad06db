// Asynchronous I/O of cache entries: hits, memory-only entries, failed and injected
// I/O with the statistics, error windows and no-space reports, link and bio allocation
// failures, I/O contexts with their work items, and the time-out of a context wait.
#include "zs_iomod.h"
#include <algorithm>

#include <linux/bio.h>
#include <linux/jiffies.h>
#include <linux/slab.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

namespace
{

// What the test work function saw: it runs on a worker thread (or inline).
struct WorkLog {
	std::atomic<int> runs{0};
	std::atomic<int> err{1};
	std::atomic<bool> in_caller{false};
};
WorkLog g_work;
std::atomic<pid_t> g_caller_tid{0};

extern "C" void test_work(work_struct *w)
{
	auto *item = reinterpret_cast<qxs_work_on_endio_struct *>(w);
	g_work.err = item->err;
	g_work.in_caller = (pid_t)syscall(SYS_gettid) == g_caller_tid.load();
	g_work.runs++;
	kfree(item);
}

template <typename P> bool wait_until(P pred, int timeout_ms = 10000)
{
	auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	while (!pred()) {
		if (std::chrono::steady_clock::now() > end)
			return false;
		std::this_thread::yield();
	}
	return true;
}

// Whether host thread tid is blocked (in the kernel's sense: state S).
bool thread_sleeping(pid_t tid)
{
	std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
	std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
	size_t p = stat.rfind(')');
	return p != std::string::npos && p + 2 < stat.size() && stat[p + 2] == 'S';
}

// Whether tid is asleep in a wait on ctx: queued on its wait queue (under the queue's
// lock) and blocked. Nothing else blocks between queuing and the timed sleep, so the
// sleep's deadline is fixed by then.
bool in_context_wait(qxs_io_context &ctx, pid_t tid)
{
	spin_lock(&ctx.completed.lock);
	bool queued = !list_empty(&ctx.completed.task_list);
	spin_unlock(&ctx.completed.lock);
	return queued && thread_sleeping(tid);
}

class AsyncIoTest : public ZsIoTest
{
      protected:
	void start(const std::vector<std::string> &args = {}, const char *disk = "sda")
	{
		ASSERT_NO_FATAL_FAILURE(make_disk(disk, 256, 3));
		ASSERT_NO_FATAL_FAILURE(load_io(args));
		ASSERT_NO_FATAL_FAILURE(open_h(disk));
		g_work.runs = 0;
		g_work.err = 1;
		g_caller_tid = (pid_t)syscall(SYS_gettid);
	}

	int pending(qxs_io_context &ctx)
	{
		return __atomic_load_n(&ctx.num_pending_io_plus1.counter, __ATOMIC_ACQUIRE);
	}
};

TEST_F(AsyncIoTest, ReadMissThenHitsWithTheStatistics)
{
	ASSERT_NO_FATAL_FAILURE(start());
	qxs_cache *c = must_get(8);
	ksim_disk_reset_stats("sda");
	sync_read(c);
	EXPECT_EQ(zs_cache_error(c), 0);
	EXPECT_EQ(zs_cache_flags(c), 0ul);
	EXPECT_TRUE(has_pattern(io.buffer(c), 3, 8, 8));
	ksim_io_stats st = stats("sda");
	EXPECT_EQ(st.read_bios, 1u);
	EXPECT_EQ(st.read_sectors, 8u);
	EXPECT_EQ(stat(&qxs_vars_struct::ct_read), 1);
	EXPECT_EQ(stat(&qxs_vars_struct::ct_cache_hit), 0);

	// valid, and also valid and dirty: both are hits
	sync_read(c);
	io.set_flags(c, CACHE_DIRTY);
	sync_read(c);
	EXPECT_EQ(stats("sda").read_bios, 1u);
	EXPECT_EQ(stat(&qxs_vars_struct::ct_read), 3);
	EXPECT_EQ(stat(&qxs_vars_struct::ct_cache_hit), 2);
	EXPECT_EQ(zs_cache_refs(c), 1) << "the I/O's own references are given back";

	// a write goes to the device every time and ends clean
	memset(io.buffer(c), 0xc3, 4096);
	sync_write(c);
	sync_write(c);
	EXPECT_EQ(stats("sda").write_bios, 2u);
	EXPECT_EQ(zs_cache_flags(c), 0ul);
	EXPECT_EQ(stat(&qxs_vars_struct::ct_write), 2);
	std::vector<unsigned char> disk(4096);
	ASSERT_EQ(ksim_disk_peek("sda", 8, disk.data(), disk.size()), 0);
	EXPECT_EQ(memcmp(disk.data(), io.buffer(c), 4096), 0);
	io.put(c);
}

TEST_F(AsyncIoTest, MemoryOnlyEntryNeverTouchesTheDevice)
{
	ASSERT_NO_FATAL_FAILURE(start());
	qxs_cache *c = must_get(0);
	io.set_flags(c, CACHE_ON_MEMORY);
	memset(io.buffer(c), 0x77, 4096);
	ksim_disk_reset_stats("sda");
	sync_read(c);
	EXPECT_TRUE(all_zero(io.buffer(c), 4096));
	EXPECT_EQ(zs_cache_flags(c), (unsigned long)CACHE_ON_MEMORY);
	EXPECT_EQ(stat(&qxs_vars_struct::ct_read), 1);
	EXPECT_EQ(stat(&qxs_vars_struct::ct_cache_hit), 1);

	memset(io.buffer(c), 0x11, 4096);
	sync_write(c);
	EXPECT_EQ(zs_cache_flags(c), (unsigned long)(CACHE_ON_MEMORY | CACHE_DIRTY));
	EXPECT_EQ(zs_cache_error(c), 0);
	EXPECT_EQ(stat(&qxs_vars_struct::ct_write), 1);
	sync_read(c);
	EXPECT_EQ((unsigned char)io.buffer(c)[100], 0x11) << "a later read keeps the data";
	ksim_io_stats st = stats("sda");
	EXPECT_EQ(st.read_bios + st.write_bios, 0u);
	io.put(c);
	// dropped again by the invalidation of a close
	io.close(h, 1);
	h = nullptr;
	EXPECT_EQ(zs_cache_flags(c), (unsigned long)CACHE_INVALID);
}

TEST_F(AsyncIoTest, FailedReadIsZeroedAndRetriedFailedWriteStaysDirty)
{
	ASSERT_NO_FATAL_FAILURE(start());
	ASSERT_EQ(ksim_disk_fail("sda", 16, 8, KSIM_IO_RW, -EIO), 0);
	qxs_cache *c = must_get(16);
	memset(io.buffer(c), 0xaa, 4096);
	sync_read(c);
	EXPECT_EQ(zs_cache_error(c), -EIO);
	EXPECT_EQ(zs_cache_flags(c), (unsigned long)(CACHE_INVALID | CACHE_ERROR));
	EXPECT_TRUE(all_zero(io.buffer(c), 4096));
	EXPECT_TRUE(has_line("<3>zelsnap: zelsnap: Read error (5) on sda sector=10")) << log();
	EXPECT_EQ(stat(&qxs_vars_struct::ct_read_error), 1);
	EXPECT_EQ(stat(&qxs_vars_struct::recent_read_error), 1);

	// the next read goes to the device again, and succeeds once the fault is gone
	ASSERT_EQ(ksim_disk_clear_faults("sda"), 0);
	ksim_disk_reset_stats("sda");
	sync_read(c);
	EXPECT_EQ(stats("sda").read_bios, 1u);
	EXPECT_EQ(zs_cache_error(c), 0);
	EXPECT_EQ(zs_cache_flags(c), 0ul);
	EXPECT_TRUE(has_pattern(io.buffer(c), 3, 16, 8));

	ASSERT_EQ(ksim_disk_fail("sda", 16, 8, KSIM_IO_WRITE, -EIO), 0);
	sync_write(c);
	EXPECT_EQ(zs_cache_error(c), -EIO);
	EXPECT_EQ(zs_cache_flags(c), (unsigned long)(CACHE_DIRTY | CACHE_ERROR));
	EXPECT_TRUE(has_line("<3>zelsnap: zelsnap: Write error (5) on sda sector=10")) << log();
	EXPECT_EQ(stat(&qxs_vars_struct::ct_write_error), 1);
	EXPECT_EQ(stat(&qxs_vars_struct::recent_write_error), 1);
	EXPECT_EQ(stat(&qxs_vars_struct::recent_read_error), 1);
	// a failed entry is neither recycled nor freed until an I/O on it succeeds
	ASSERT_EQ(ksim_disk_clear_faults("sda"), 0);
	sync_write(c);
	EXPECT_EQ(zs_cache_flags(c), 0ul);
	io.put(c);
}

// A driver of an older kind: it fails every bio by clearing BIO_UPTODATE and
// completing it with 0, after advancing the bio as a partial transfer would.
int fail_silently(struct request_queue *, struct bio *bio)
{
	bio->bi_flags &= ~(1UL << BIO_UPTODATE);
	bio->bi_sector += 2;
	bio->bi_size -= 1024;
	bio->bi_end_io(bio, 0);
	return 0;
}

TEST_F(AsyncIoTest, ErrorLineNamesTheFailedChunkAndTheStoredError)
{
	ASSERT_NO_FATAL_FAILURE(start({}, "sdc"));
	ASSERT_EQ(ksim_part_create("sdc", 1, 0x40, 0x80), 1);
	qxs_io_handle *part = open_dev("/dev/sdc1", 3);
	ASSERT_NE(part, nullptr);
	qxs_cache *c = chunk(part, 0x10);
	ASSERT_NE(c, nullptr);

	// chunk 0x10 of sdc1 lies at 0x50 of sdc: the line names the partition's sector
	ASSERT_EQ(ksim_disk_fail("sdc1", 0x10, 8, KSIM_IO_READ, -EIO), 0);
	sync_read(c);
	EXPECT_TRUE(has_line("<3>zelsnap: zelsnap: Read error (5) on sdc1 sector=10")) << log();
	ASSERT_EQ(ksim_disk_clear_faults("sdc1"), 0);

	// a failure completed with 0 is stored and logged as -EIO
	struct request_queue *q = bdev_get_queue(ksim_disk_bdev("sdc"));
	make_request_fn *ram = q->make_request_fn;
	q->make_request_fn = fail_silently;
	sync_write(c);
	q->make_request_fn = ram;
	EXPECT_EQ(zs_cache_error(c), -EIO);
	EXPECT_TRUE(has_line("<3>zelsnap: zelsnap: Write error (5) on sdc1 sector=10")) << log();
	EXPECT_EQ(count("error (0)"), 0) << log();
	io.put(c);
	io.close(part, 0);
}

TEST_F(AsyncIoTest, ErrorWindowsCountOneHour)
{
	ASSERT_NO_FATAL_FAILURE(start());
	ASSERT_EQ(ksim_disk_fail("sda", 0, 16, KSIM_IO_RW, -EIO), 0);
	// a failed read stays invalid and is read again; a failed write stays dirty
	qxs_cache *r = must_get(0), *w = must_get(8);
	struct Step {
		unsigned advance; // seconds before the error
		bool write;
		long recent_read, recent_write;
	} steps[] = {
	    {0, false, 1, 0},	{1000, false, 2, 0},
	    {0, true, 2, 1},	{2599, false, 3, 1}, // 3599 s after the window opened: still inside
	    {101, false, 1, 1},			     // past 3600 s: a new window
	    {0, true, 1, 2},	// the write window opened at 1000 s: still open
	    {1000, true, 1, 1}, // 3700 s after it opened
	};
	int n = 0;
	for (const Step &s : steps) {
		SCOPED_TRACE("step " + std::to_string(n++));
		ksim_clock_advance_seconds(s.advance);
		if (s.write)
			sync_write(w);
		else
			sync_read(r);
		EXPECT_EQ(stat(&qxs_vars_struct::recent_read_error), s.recent_read);
		EXPECT_EQ(stat(&qxs_vars_struct::recent_write_error), s.recent_write);
	}
	EXPECT_EQ(stat(&qxs_vars_struct::ct_read_error), 4);
	EXPECT_EQ(stat(&qxs_vars_struct::ct_write_error), 3);
	io.put(r);
	io.put(w);
}

TEST_F(AsyncIoTest, NoSpaceIsReportedOncePerHour)
{
	ASSERT_NO_FATAL_FAILURE(make_disk("loop0", 64, 4));
	ASSERT_NO_FATAL_FAILURE(start());
	qxs_io_handle *loop = open_dev("/dev/loop0", 3);
	ASSERT_NE(loop, nullptr);
	ASSERT_EQ(ksim_disk_fail("sda", 0, 8, KSIM_IO_RW, -ENOSPC), 0);
	ASSERT_EQ(ksim_disk_fail("sda", 8, 8, KSIM_IO_RW, -EPERM), 0);
	ASSERT_EQ(ksim_disk_fail("loop0", 0, 8, KSIM_IO_RW, -EPERM), 0);
	qxs_cache *nospc = must_get(0), *perm = must_get(8), *lperm = chunk(loop, 0);
	ASSERT_NE(lperm, nullptr);

	for (int i = 0; i < 100; i++)
		sync_write(nospc);
	EXPECT_EQ(count("<3>zelsnap: zelsnap: sda: No space left"), 1);
	EXPECT_EQ(count("<3>zelsnap: zelsnap: Write error (28) on sda sector=0"), 1);
	EXPECT_EQ(zs_cache_error(nospc), -ENOSPC);
	EXPECT_EQ(stat(&qxs_vars_struct::ct_write_error), 100);

	// -EPERM on a loop device is no space too, and shares the window
	sync_read(lperm);
	EXPECT_EQ(count("No space left"), 1);
	// -EPERM elsewhere is an error like any other, logged every time
	for (int i = 0; i < 3; i++)
		sync_read(perm);
	EXPECT_EQ(count("<3>zelsnap: zelsnap: Read error (1) on sda sector=8"), 3);

	ksim_clock_advance_seconds(3601);
	sync_read(lperm);
	EXPECT_EQ(count("<3>zelsnap: zelsnap: loop0: No space left"), 1) << log();
	EXPECT_EQ(count("<3>zelsnap: zelsnap: Read error (1) on loop0 sector=0"), 1);
	sync_write(nospc);
	EXPECT_EQ(count("No space left"), 2);
	io.put(nospc);
	io.put(perm);
	io.put(lperm);
	io.close(loop, 0);
}

TEST_F(AsyncIoTest, InjectedErrorsFailEveryIo)
{
	ASSERT_NO_FATAL_FAILURE(start());
	qxs_cache *c = must_get(24);
	ASSERT_EQ(set_param("ei_ioerror_rate", "100"), 0);
	ASSERT_EQ(set_param("ei_ioerror_enabled", "1"), 0);
	memset(io.buffer(c), 0x55, 4096);
	for (int i = 0; i < 3; i++) {
		sync_read(c);
		EXPECT_EQ(zs_cache_error(c), -EIO);
		EXPECT_TRUE(all_zero(io.buffer(c), 4096));
	}
	sync_write(c);
	EXPECT_EQ(zs_cache_error(c), -EIO);
	EXPECT_EQ(count("<3>zelsnap: zelsnap: Read error (5) on sda sector=18"), 3);
	EXPECT_EQ(count("<3>zelsnap: zelsnap: Write error (5) on sda sector=18"), 1);

	io.put(c);

	// a negative rate fails exactly the next I/O
	c = must_get(32);
	ASSERT_EQ(set_param("ei_ioerror_rate", "-1"), 0);
	sync_read(c);
	EXPECT_EQ(zs_cache_error(c), -EIO);
	EXPECT_EQ(param("ei_ioerror_enabled"), "0");
	sync_read(c);
	EXPECT_EQ(zs_cache_error(c), 0);
	EXPECT_TRUE(has_pattern(io.buffer(c), 3, 32, 8));
	io.put(c);
}

TEST_F(AsyncIoTest, LinkAllocationFailureEndsWithoutIo)
{
	ASSERT_NO_FATAL_FAILURE(start());
	qxs_cache *c = must_get(32);
	for (bool write : {false, true}) {
		SCOPED_TRACE(write ? "awrite" : "aread");
		mark();
		ksim_disk_reset_stats("sda");
		qxs_io_context ctx{};
		io.start(&ctx);
		io.setup_woe(nullptr, &ctx, nullptr, test_work, nullptr);
		// stale bytes, as a recycled page holds another chunk's data
		memset(io.buffer(c), 0xee, 4096);
		ASSERT_EQ(set_param("ei_kmalloc_rate", "-1"), 0);
		ASSERT_EQ(set_param("ei_kmalloc_enabled", "1"), 0);
		if (write)
			io.awrite(c, &ctx);
		else
			io.aread(c, &ctx);
		EXPECT_EQ(pending(ctx), 1) << "the context does not count it";
		const unsigned char *buf = (const unsigned char *)io.buffer(c);
		if (write) {
			EXPECT_EQ(buf[0], 0xee) << "a failed write keeps its data";
		} else {
			EXPECT_TRUE(std::all_of(buf, buf + 4096, [](unsigned char b) {
				return b == 0;
			})) << "a failed read leaves zeros";
		}
		EXPECT_TRUE(has_line(write ? "<3>zelsnap: awrite: kmalloc failed"
					   : "<3>zelsnap: aread: kmalloc failed"))
		    << log();
		EXPECT_EQ(zs_cache_error(c), -EIO);
		EXPECT_NE(zs_cache_flags(c) & CACHE_ERROR, 0ul);
		if (write) {
			EXPECT_NE(zs_cache_flags(c) & CACHE_DIRTY, 0ul);
		}
		EXPECT_EQ(zs_cache_refs(c), 1);
		io.end_wait(&ctx); // the work item runs at once, in the caller (qxsw_imm)
		EXPECT_EQ(g_work.runs, write ? 2 : 1);
		EXPECT_TRUE(g_work.in_caller);
		EXPECT_EQ(g_work.err, 0) << "no I/O ended in the context";
		ksim_io_stats st = stats("sda");
		EXPECT_EQ(st.read_bios + st.write_bios, 0u);
	}
	// the entry's lock was released: it can be read again
	sync_read(c);
	EXPECT_EQ(zs_cache_error(c), 0);
	io.put(c);
}

TEST_F(AsyncIoTest, BioPoolOf16AndAFailedAllocationEndsAsAFailedIo)
{
	ASSERT_NO_FATAL_FAILURE(start());
	std::vector<qxs_cache *> e;
	for (int i = 0; i < 18; i++)
		e.push_back(must_get(8 * i));
	ASSERT_EQ(ksim_disk_hold("sda", 1), 0);
	ksim_bio_memory_short(1);
	qxs_io_context ctx{};
	io.start(&ctx);
	io.setup_woe(nullptr, &ctx, nullptr, test_work, io.bot);
	for (int i = 0; i < 16; i++)
		io.aread(e[i], &ctx);
	EXPECT_EQ(ksim_disk_wait_held("sda", 16, 10000), 0);
	EXPECT_EQ(pending(ctx), 17);
	memset(io.buffer(e[16]), 0xee, 4096);
	io.aread(e[16], &ctx); // the pool is used up and memory is short
	EXPECT_TRUE(has_line("<3>zelsnap: aread: bio allocation failed")) << log();
	EXPECT_EQ(zs_cache_error(e[16]), -EIO);
	EXPECT_NE(zs_cache_flags(e[16]) & CACHE_ERROR, 0ul);
	EXPECT_TRUE(all_zero(io.buffer(e[16]), 4096));
	EXPECT_EQ(pending(ctx), 17) << "ended at once, as a failed I/O";
	EXPECT_EQ(zs_cache_refs(e[16]), 1);
	io.awrite(e[17], &ctx);
	EXPECT_TRUE(has_line("<3>zelsnap: awrite: bio allocation failed")) << log();
	EXPECT_EQ(stat(&qxs_vars_struct::ct_read_error), 1);
	EXPECT_EQ(stat(&qxs_vars_struct::ct_write_error), 1);
	ksim_bio_memory_short(0);

	io.end(&ctx);
	EXPECT_EQ(g_work.runs, 0);
	ASSERT_EQ(ksim_disk_hold("sda", 0), 0);
	io.flush(io.bot);
	ASSERT_TRUE(wait_until([] { return g_work.runs == 1; }));
	EXPECT_EQ(g_work.err, -EIO) << "the failed I/O is an error of the context";
	for (int i = 0; i < 16; i++)
		EXPECT_TRUE(has_pattern(io.buffer(e[i]), 3, 8 * i, 8)) << i;
	// the failed entries' locks were released
	sync_read(e[16]);
	EXPECT_EQ(zs_cache_error(e[16]), 0);
	for (qxs_cache *c : e)
		io.put(c);
	EXPECT_EQ(ksim_wait_io_idle(10000), 0);
	EXPECT_EQ(ksim_bio_live(), base_.bios);
}

TEST_F(AsyncIoTest, ContextQueuesItsWorkItemOnceWhenTheLastIoEnds)
{
	ASSERT_NO_FATAL_FAILURE(start());
	// started and ended without I/O: queued at once
	{
		qxs_io_context ctx{};
		io.start(&ctx);
		ASSERT_EQ(io.setup_woe(nullptr, &ctx, nullptr, test_work, io.top), 0);
		EXPECT_EQ(ctx.pid, current->pid);
		io.end(&ctx);
		io.flush(io.top);
		EXPECT_EQ(g_work.runs, 1);
		EXPECT_EQ(g_work.err, 0);
	}
	// two reads in flight, the later completion queues it; err is the failed read's
	qxs_cache *a = must_get(40), *b = must_get(48);
	ASSERT_EQ(ksim_disk_fail("sda", 40, 8, KSIM_IO_READ, -EIO), 0);
	ASSERT_EQ(ksim_disk_hold("sda", 1), 0);
	qxs_io_context ctx{};
	io.start(&ctx);
	ASSERT_EQ(io.setup_woe(nullptr, &ctx, nullptr, test_work, io.bot), 0);
	io.aread(a, &ctx);
	io.aread(b, &ctx);
	io.end(&ctx);
	ASSERT_EQ(ksim_disk_wait_held("sda", 2, 10000), 0);
	EXPECT_EQ(pending(ctx), 2);
	ASSERT_EQ(ksim_disk_release("sda", 1), 1); // the failing read of a
	ASSERT_TRUE(wait_until([&] { return pending(ctx) == 1; }));
	io.flush(io.bot);
	EXPECT_EQ(g_work.runs, 1) << "not before the last I/O";
	ASSERT_EQ(ksim_disk_hold("sda", 0), 0);
	ASSERT_TRUE(wait_until([] { return g_work.runs == 2; }));
	EXPECT_EQ(g_work.err, -EIO);
	EXPECT_EQ(zs_cache_error(a), -EIO);
	EXPECT_EQ(zs_cache_error(b), 0);

	// end_io_context_wait on a context whose I/O is done queues before it returns
	io.start(&ctx);
	ASSERT_EQ(io.setup_woe(nullptr, &ctx, nullptr, test_work, nullptr), 0);
	io.aread(b, &ctx); // a hit: nothing in flight
	io.end_wait(&ctx);
	EXPECT_EQ(g_work.runs, 3);
	EXPECT_TRUE(g_work.in_caller);
	// a null work function only clears the item
	io.start(&ctx);
	ASSERT_EQ(io.setup_woe(nullptr, &ctx, nullptr, test_work, io.top), 0);
	qxs_work_on_endio_struct *item = ctx.work_on_endio;
	ASSERT_EQ(io.setup_woe(nullptr, &ctx, nullptr, nullptr, nullptr), 0);
	EXPECT_EQ(ctx.work_on_endio, nullptr);
	io.end_wait(&ctx);
	kfree(item);
	EXPECT_EQ(g_work.runs, 3);
	io.put(a);
	io.put(b);
}

TEST_F(AsyncIoTest, ReadOfAnEntryUnderWriteWaitsAndHits)
{
	ASSERT_NO_FATAL_FAILURE(start());
	qxs_cache *c = must_get(56);
	memset(io.buffer(c), 0x3c, 4096);
	ASSERT_EQ(ksim_disk_hold("sda", 1), 0);
	qxs_io_context wctx{};
	io.start(&wctx);
	io.setup_woe(nullptr, &wctx, nullptr, nullptr, nullptr);
	io.awrite(c, &wctx);
	io.end(&wctx);
	ASSERT_EQ(ksim_disk_wait_held("sda", 1, 10000), 0);

	std::atomic<bool> done{false};
	std::atomic<pid_t> tid{0};
	std::thread t([&] {
		tid = (pid_t)syscall(SYS_gettid);
		sync_read(c);
		done = true;
	});
	ASSERT_TRUE(wait_until([&] { return tid != 0 && thread_sleeping(tid); }));
	EXPECT_FALSE(done);
	ksim_disk_reset_stats("sda");
	ASSERT_EQ(ksim_disk_hold("sda", 0), 0);
	t.join();
	// The reader runs as soon as the write's completion releases the entry, but that
	// completion goes on to end wctx, which lives in this frame: wait until it has
	// returned.
	ASSERT_EQ(ksim_wait_io_idle(10000), 0);
	EXPECT_EQ(stats("sda").read_bios, 0u);
	EXPECT_EQ(stat(&qxs_vars_struct::ct_cache_hit), 1);
	EXPECT_EQ(zs_cache_flags(c), 0ul);
	EXPECT_EQ((unsigned char)io.buffer(c)[9], 0x3c);
	io.put(c);
}

TEST_F(AsyncIoTest, TraceAndDumpLinesFollowDebugFlags)
{
	ASSERT_NO_FATAL_FAILURE(start({"debug_flags=4"}));
	qxs_cache *c = must_get(8);
	sync_read(c);
	EXPECT_EQ(count("<7>zelsnap!"), 0) << "0x4 alone logs nothing\n" << log();

	// the first read's completion has returned: every line below is of the I/Os that follow
	ASSERT_EQ(ksim_wait_io_idle(10000), 0);
	ASSERT_EQ(set_param("debug_flags", "5"), 0);
	io.put(c);
	c = must_get(16);
	char want[160];
	sync_read(c);
	snprintf(want, sizeof(want), "): aread(cache=%p sector=10 dev(8:0), context=", (void *)c);
	EXPECT_EQ(count(want), 1) << log();
	snprintf(want, sizeof(want), ", err=0, dir=Read) cache=%p", (void *)c);
	EXPECT_EQ(count(want), 1) << log();
	sync_write(c);
	snprintf(want, sizeof(want), "): awrite(cache=%p sector=10 dev(8:0), context=", (void *)c);
	EXPECT_EQ(count(want), 1) << log();
	EXPECT_EQ(count(", err=0, dir=Write) cache="), 1);
	EXPECT_EQ(count("): bt_bio_destructor (bio="), 2);
	snprintf(want, sizeof(want), "): getting cache=%p ref_count=1", (void *)c);
	EXPECT_EQ(count(want), 2) << "the reference of each I/O";
	EXPECT_EQ(count("<7>zelsnap!qxs_end_io("), 2);
	EXPECT_EQ(count("dump data"), 0);

	ASSERT_EQ(ksim_wait_io_idle(10000), 0);
	ASSERT_EQ(set_param("debug_flags", "9"), 0);
	mark();
	memset(io.buffer(c), 0, 4096);
	io.buffer(c)[17] = 0x42;
	sync_write(c);
	snprintf(want, sizeof(want), "<7>zelsnap: dump data %p size = 4096", (void *)io.buffer(c));
	EXPECT_TRUE(has_line(want)) << log();
	EXPECT_TRUE(has_line("<7> 0010: 00 42 00 00 00 00 00 00 00 00 00 00 00 00 00 00")) << log();
	EXPECT_EQ(count("<7> "), 1) << "all-zero lines are left out";
	io.put(c);
}

// A bio that is not the driver's own continues on a worker queue.
struct BioResult {
	std::atomic<int> ends{0};
	std::atomic<int> err{1};
};

extern "C" void own_end_io(bio *b, int err)
{
	auto *r = static_cast<BioResult *>(b->bi_private);
	r->err = err;
	r->ends++;
}

std::atomic<qxs_work_on_endio_struct *> g_bio_item{nullptr};

extern "C" void bio_work(work_struct *w)
{
	g_bio_item = reinterpret_cast<qxs_work_on_endio_struct *>(w);
}

TEST_F(AsyncIoTest, WorkItemHungOnABio)
{
	ASSERT_NO_FATAL_FAILURE(start());
	g_bio_item = nullptr;
	ASSERT_EQ(ksim_disk_fail("sda", 64, 8, KSIM_IO_READ, -EIO), 0);
	BioResult r;
	page *pg = alloc_page(GFP_KERNEL);
	bio *b = bio_alloc(GFP_KERNEL, 1);
	ASSERT_NE(b, nullptr);
	b->bi_bdev = h->pos.bdev;
	b->bi_sector = 64;
	ASSERT_EQ(bio_add_page(b, pg, 4096, 0), 4096);
	b->bi_end_io = own_end_io;
	b->bi_private = &r;

	ASSERT_EQ(io.setup_woe(nullptr, nullptr, b, bio_work, io.top), 0);
	EXPECT_EQ((void *)b->bi_end_io, (void *)ZS_SYM(woe_endio));
	generic_make_request(b);
	ASSERT_TRUE(wait_until([] { return g_bio_item.load() != nullptr; }));
	qxs_work_on_endio_struct *item = g_bio_item;
	EXPECT_EQ(item->bio, b);
	EXPECT_EQ(item->context, nullptr);
	EXPECT_EQ(item->err, -EIO);
	EXPECT_EQ(item->bi_orig_sector, 64u);
	EXPECT_EQ(item->bi_orig_size, 4096);
	EXPECT_EQ(item->bi_orig_private, &r);
	EXPECT_EQ((void *)item->bi_orig_end_io, (void *)own_end_io);
	EXPECT_EQ(b->bi_private, &r) << "the bio has its own completion back";
	EXPECT_EQ((void *)b->bi_end_io, (void *)own_end_io);
	EXPECT_EQ(r.ends, 0);
	kfree(item);
	ASSERT_EQ(ksim_wait_io_idle(10000), 0); // the completion has returned
	bio_put(b);
	__free_page(pg);

	// no memory for the item: -ENOMEM, the line, and the bio is left as it was
	bio *b2 = bio_alloc(GFP_KERNEL, 1);
	b2->bi_end_io = own_end_io;
	b2->bi_private = &r;
	qxs_io_context ctx{};
	io.start(&ctx);
	ksim_fault_inject(KSIM_FAULT_KMALLOC, 0, 2, 0);
	EXPECT_EQ(io.setup_woe(nullptr, nullptr, b2, bio_work, io.top), -ENOMEM);
	EXPECT_EQ(io.setup_woe(nullptr, &ctx, nullptr, bio_work, io.top), -ENOMEM);
	ksim_fault_clear_all();
	EXPECT_EQ(count("<3>zelsnap: __setup_work_on_endio: kmalloc failed"), 2);
	EXPECT_EQ(b2->bi_private, &r);
	EXPECT_EQ((void *)b2->bi_end_io, (void *)own_end_io);
	EXPECT_EQ(ctx.work_on_endio, nullptr);
	io.end_wait(&ctx);
	bio_put(b2);
}

// end_io_context_wait: 100 s, then 200 s, 400 s ... each expiry logs the time-out line
// and the waiting task's stack; the doubled time-out stays a valid timed wait.
TEST_F(AsyncIoTest, ContextWaitTimesOutWithDoublingTimeouts)
{
	ASSERT_NO_FATAL_FAILURE(start());
	qxs_cache *c = must_get(72);
	ASSERT_EQ(ksim_disk_hold("sda", 1), 0);
	qxs_io_context ctx{};
	std::atomic<pid_t> tid{0};
	std::atomic<bool> done{false};
	std::thread t([&] {
		io.start(&ctx);
		io.setup_woe(nullptr, &ctx, nullptr, nullptr, nullptr);
		io.aread(c, &ctx);
		tid = (pid_t)syscall(SYS_gettid);
		io.end_wait(&ctx);
		done = true;
	});
	ASSERT_EQ(ksim_disk_wait_held("sda", 1, 10000), 0);
	ASSERT_TRUE(wait_until([&] { return tid != 0 && in_context_wait(ctx, tid); }));

	char ctxline[128];
	snprintf(ctxline, sizeof(ctxline), "<3>zelsnap: I/O timeout occurs on context %p",
		 (void *)&ctx);
	const long hz = HZ;
	long timeout = 100 * hz;
	for (int k = 1; k <= 20; k++) {
		SCOPED_TRACE("time-out " + std::to_string(k));
		unsigned long long seq;
		if (k <= 3) {
			// just before the expiry nothing is logged
			seq = ksim_dmesg_seq();
			ksim_clock_advance_ms((unsigned long long)(timeout - hz) * 1000 / hz);
			EXPECT_EQ(ksim_dmesg_wait_for(seq, "I/O timeout occurs", 200), 0) << log();
			ASSERT_TRUE(wait_until([&] { return in_context_wait(ctx, tid); }));
			seq = ksim_dmesg_seq();
			ksim_clock_advance_ms(1000);
		} else {
			seq = ksim_dmesg_seq();
			ksim_clock_advance_ms((unsigned long long)timeout * 1000 / hz);
		}
		ASSERT_EQ(ksim_dmesg_wait_for(seq, ctxline, 10000), 1) << log();
		ASSERT_TRUE(wait_until([&] { return in_context_wait(ctx, tid); }));
		EXPECT_EQ(count(ctxline), k);
		timeout = timeout <= (LONG_MAX - 1) / 2 ? timeout * 2 : LONG_MAX - 1;
	}
#if ZELSNAP_RELEASE_CODE >= KERNEL_VERSION(1, 0, 2)
	EXPECT_EQ(count("<4>Call Trace:"), 20) << "one stack per time-out";
#else
	// these releases dump the pending I/O instead of the stack
	EXPECT_EQ(count("<6>zelsnap: scanning all I/O contexts..."), 20);
	char pending_line[128];
	snprintf(pending_line, sizeof(pending_line),
		 "<6>zelsnap:  1 I/O pending (context:%p pid:%d)", (void *)&ctx, (int)ctx.pid);
	EXPECT_EQ(count(pending_line), 20) << log();
	snprintf(pending_line, sizeof(pending_line), "<6>zelsnap:     context = %p", (void *)&ctx);
	EXPECT_EQ(count(pending_line), 20) << log();
#endif
	EXPECT_EQ(count("wrong timeout value"), 0);
	EXPECT_FALSE(done);
	ASSERT_EQ(ksim_disk_hold("sda", 0), 0);
	t.join();
	EXPECT_EQ(zs_cache_error(c), 0);
	io.put(c);
}

} // namespace
