/*
 * Runs a workload once per fault: sweep() counts the calls that a fault-free run makes to each
 * fault point, then hands run_case() one fault at a time. run_case() arms the fault, runs the
 * workload on a thread with a time limit, disarms it, checks that nothing was left behind and
 * tries a later load. The cases share the same disks, so the content of sda1 is put back after a
 * case; the next one builds its expected data from pre1_.
 */
#include "fault_sweep.h"

#include <ksim/block.h>
#include <ksim/disk.h>
#include <ksim/dm.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <linux/errno.h>

namespace
{

// A run that does not end within this much host time counts as a hang.
constexpr int kHangSeconds = 60;

// Runs fn on its own thread; a run that does not end in time aborts the
// program, naming the case (the thread cannot be taken back).
template <typename F> void bounded(const std::string &what, F fn)
{
	std::mutex mu;
	std::condition_variable cv;
	bool done = false;
	std::thread t([&] {
		fn();
		std::lock_guard<std::mutex> g(mu);
		done = true;
		cv.notify_all();
	});
	{
		std::unique_lock<std::mutex> g(mu);
		// The flag is set under mu and tested by the wait itself, so a run that ends before the
		// wait begins is not missed and a spurious wake-up does not count as an end.
		if (!cv.wait_for(g, std::chrono::seconds(kHangSeconds), [&] { return done; })) {
			fprintf(stderr, "fault sweep: %s hangs (no end after %d s)\n", what.c_str(),
				kHangSeconds);
			fflush(stderr);
			abort();
		}
	}
	t.join();
}

// Lets held completions of a disk go, over and over, until stopped.
struct Releaser {
	std::atomic<bool> stop{false};
	std::thread t;
	explicit Releaser(const char *disk)
	{
		// The thread captures this, so the object must stay where it is until the destructor has
		// joined.
		t = std::thread([this, disk] {
			while (!stop.load()) {
				ksim_disk_release(disk, -1);
				std::this_thread::sleep_for(std::chrono::microseconds(200));
			}
		});
	}
	~Releaser()
	{
		// Must come before the join, or the loop would never end.
		stop = true;
		t.join();
	}
};

// The writes of the workload: chunk ranges of sda1, the second overlapping the first.
struct SweepWrite {
	uint64_t sector;
	size_t len;
};
// The second write starts in mid-chunk: sectors 51 to 74, so chunks 7 and 8 whole and chunks 6 and
// 9 in part. The third repeats the range of the first. All of them stay below chunk 16, the end of
// the range that the workload compares.
const SweepWrite kWrites[] = {{3 * 8, 4096}, {6 * 8 + 3, 3 * 4096}, {3 * 8, 4096}, {12 * 8, 8192}};

} // namespace

std::string sweep_workload_name(const ::testing::TestParamInfo<SweepWorkload> &info)
{
	return info.param == SweepWorkload::kTracker ? "Tracker" : "Snapshot";
}

void PrintTo(SweepWorkload w, std::ostream *os)
{
	*os << (w == SweepWorkload::kTracker ? "the tracker workload" : "the snapshot workload");
}

void FaultSweepTest::SetUp()
{
	tracker_ = GetParam() == SweepWorkload::kTracker;
	SnapshotTest::SetUp();
	if (HasFatalFailure())
		return;
	// Each run loads the module itself, so it must be out before the first one.
	ASSERT_EQ(unload(), 0);
	base_ = zs_baseline();
}

void FaultSweepTest::workload(const SweepFault &f)
{
	if (tracker_) {
		tracker_workload(f);
		return;
	}
	if (load() != 0)
		return; // a failed load must leave nothing: checked by the caller
	// Creation may fail under the fault. The writes must reach the original all the same; only the
	// snapshot reads and the removal depend on it.
	bool live = create_snap("snap", "s1", "/dev/sda1", "/dev/sdb") == 0;

	// The expected content of the original: the starting image with each write laid over it in
	// order.
	std::vector<uint8_t> now = pre1_;
	ksim_io_stats before = stats("sda");
	for (size_t i = 0; i < sizeof(kWrites) / sizeof(kWrites[0]); i++) {
		const SweepWrite &w = kWrites[i];
		// The seed changes with i, so the third write brings other data than the first to the same
		// range.
		std::vector<uint8_t> d = zs_random_bytes(w.len, 1000 + i);
		EXPECT_EQ(zs_write_dev("/dev/sda1", w.sector, d.data(), d.size()), 0)
		    << f.what << ": write " << i << " to the original";
		std::copy(d.begin(), d.end(), now.begin() + w.sector * 512);
	}
	// each write one bio, gone down once
	EXPECT_EQ(stats("sda").write_bios - before.write_bios, sizeof(kWrites) / sizeof(kWrites[0]))
	    << f.what;
	std::vector<uint8_t> landed(16 * 4096);
	ASSERT_EQ(ksim_disk_peek("sda1", 0, landed.data(), landed.size()), 0);
	EXPECT_TRUE(std::equal(landed.begin(), landed.end(), now.begin()))
	    << f.what << ": the original holds other data than was written";

	if (live) {
		for (uint64_t c = 0; c < 16; c += 2) {
			std::vector<uint8_t> buf(2 * 4096);
			int r = zs_read_dev("/dev/mapper/snap", c * 8, buf.data(), buf.size());
			if (r == 0) {
				EXPECT_EQ(buf, pre1(c * 8, buf.size()))
				    << f.what << ": snapshot read of chunks " << c
				    << "+2 succeeded with other data than the creation image";
			}
		}
		EXPECT_EQ(ksim_wait_io_idle(20000), 0) << f.what;
		EXPECT_EQ(remove_dm("snap"), 0) << f.what << ": removal of an idle snapshot";
	}
	// Disarmed here so that an injected failure still waiting for its call cannot hit the unload.
	ksim_fault_clear_all();
	EXPECT_EQ(ksim_wait_io_idle(20000), 0) << f.what;
	EXPECT_EQ(unload(), 0) << f.what << ": rmmod";
}

void FaultSweepTest::run_case(const SweepFault &f)
{
	SCOPED_TRACE(f.what);
	ZsBaseline base = zs_baseline();
	ksim_fault_clear_all();
	if (f.fail_disk) {
		ASSERT_EQ(ksim_disk_fail(f.fail_disk, f.fail_start, f.fail_nr, f.fail_dir, -EIO),
			  0);
	}
	if (f.delay_disk) {
		ASSERT_EQ(ksim_disk_set_delay(f.delay_disk, f.delay_us), 0);
	}
	if (f.hold_disk) {
		ASSERT_EQ(ksim_disk_hold(f.hold_disk, 1), 0);
	}
	{
		// Lives for this block only. Without it the held completions would not come and the
		// workload would run into the hang limit.
		std::unique_ptr<Releaser> rel(f.hold_disk ? new Releaser(f.hold_disk) : nullptr);
		// Armed last, so that the skip count is used up by the workload's calls and not by the
		// setup above: a skip of 4 fails the fifth call.
		if (f.point >= 0)
			ksim_fault_inject((enum ksim_fault_point)f.point, f.skip, 1, 0);
		bounded(f.what, [&] { workload(f); });
		ksim_fault_clear_all();
	}
	if (f.hold_disk)
		ksim_disk_hold(f.hold_disk, 0);
	if (f.delay_disk)
		ksim_disk_set_delay(f.delay_disk, 0);
	if (f.fail_disk)
		ksim_disk_clear_faults(f.fail_disk);
	// A workload that left early at a failed ASSERT can leave the module and its devices behind;
	// they are removed here so that the next case can load again.
	if (loaded()) {
		ksim_dm_remove_all();
		EXPECT_EQ(unload(), 0);
	}
	ksim_wait_io_idle(20000);
	zs_expect_clean(base, f.what.c_str());

	if (tracker_)
		bounded(f.what + ", later enable", [&] { later_enable(f.what); });
	else
		bounded(f.what + ", later create", [&] { later_create(f.what); });
	ksim_wait_io_idle(20000);
	zs_expect_clean(base, (f.what + ", later use").c_str());
	ASSERT_EQ(ksim_disk_poke("sda1", 0, pre1_.data(), pre1_.size()), 0);
}

// A later load and create work, and the new snapshot holds the original as it is.
void FaultSweepTest::later_create(const std::string &what)
{
	ASSERT_EQ(load(), 0) << what;
	ASSERT_EQ(create_snap("again", "s2", "/dev/sda1", "/dev/sdb"), 0) << what;
	std::vector<uint8_t> want(4096), got(4096);
	// The disk still holds the writes of the case, so the expected data is peeked from it and not
	// taken from pre1_.
	ASSERT_EQ(ksim_disk_peek("sda1", 6 * 8, want.data(), want.size()), 0);
	EXPECT_EQ(zs_read_dev("/dev/mapper/again", 6 * 8, got.data(), got.size()), 0);
	EXPECT_EQ(got, want) << what;
	EXPECT_EQ(ksim_wait_io_idle(20000), 0);
	EXPECT_EQ(remove_dm("again"), 0) << what;
	EXPECT_EQ(unload(), 0) << what;
}

unsigned long FaultSweepTest::calls_of(enum ksim_fault_point point)
{
	// The counter runs on from earlier runs, so the calls of this run are the difference.
	unsigned long before = ksim_fault_calls(point);
	SweepFault none;
	none.what = "no fault";
	bounded(none.what, [&] { workload(none); });
	ksim_wait_io_idle(20000);
	ksim_disk_poke("sda1", 0, pre1_.data(), pre1_.size());
	return ksim_fault_calls(point) - before;
}

SweepFigures FaultSweepTest::sweep_rounds(int rounds)
{
	SweepFigures all;
	for (int round = 0; round < rounds; round++) {
		SweepFigures fig = sweep(1);
		all.cases += fig.cases;
		all.failures += fig.failures;
	}
	return all;
}

SweepFigures FaultSweepTest::sweep(unsigned int stride)
{
	SweepFigures fig;
	auto one = [&](const SweepFault &f) {
		// The number of recorded test parts grows with each failed expectation. Comparing it
		// before and after counts a case as one failure, however many expectations it broke.
		int before = ::testing::UnitTest::GetInstance()
				 ->current_test_info()
				 ->result()
				 ->total_part_count();
		run_case(f);
		fig.cases++;
		if (::testing::UnitTest::GetInstance()
			->current_test_info()
			->result()
			->total_part_count() != before)
			fig.failures++;
	};

	const enum ksim_fault_point points[] = {KSIM_FAULT_KMALLOC, KSIM_FAULT_ALLOC_PAGE,
						KSIM_FAULT_BIOSET_CREATE,
						KSIM_FAULT_KTHREAD_CREATE};
	for (enum ksim_fault_point p : points) {
		unsigned long n = calls_of(p);
		printf("fault sweep: %s: %lu calls in a run\n", ksim_fault_name(p), n);
		// With n = 5 and a stride of 1, i runs from 0 to 5, and the last case lets all five
		// counted calls pass. A stride of 2 tries skips 0, 2 and 4 for the two allocation points,
		// while the others still try each call. A stride of 0 would never end.
		for (unsigned long i = 0; i < n + 1;
		     i += (p == KSIM_FAULT_KMALLOC || p == KSIM_FAULT_ALLOC_PAGE) ? stride : 1) {
			SweepFault f;
			f.what = std::string(ksim_fault_name(p)) + " call " +
				 std::to_string(i + 1) + " of " + std::to_string(n);
			f.point = p;
			f.skip = (unsigned int)i;
			one(f);
		}
	}

	// I/O errors: pre-reads and snapshot reads of the original, COW reads and writes,
	// the COW bitmap area; one chunk the writes touch, or all of them. With the
	// tracker: its header and pages, and the tracked device.
	struct IoCase {
		const char *disk;
		uint64_t start, nr;
		int dir;
		const char *what;
		bool tracker;
	};
	// Ranges are in sectors, eight to a chunk: chunk 7 is sectors 56 to 63, which lie wholly
	// inside the second write of the snapshot workload.
	const IoCase io[] = {
	    {"sda1", 3 * 8, 8, KSIM_IO_READ, "original read error on chunk 3", false},
	    {"sda1", 7 * 8, 8, KSIM_IO_READ, "original read error on chunk 7", false},
	    {"sda1", 0, 16 * 8, KSIM_IO_READ, "original read errors on chunks 0-15", false},
	    {"sdb", 3 * 8, 8, KSIM_IO_WRITE, "COW write error on chunk 3", false},
	    {"sdb", 0, 16 * 8, KSIM_IO_RW, "COW read and write errors on chunks 0-15", false},
	    {"sdb", kPartSectors, 64, KSIM_IO_RW, "COW bitmap area errors", false},
	    {"sdc", 0, 8, KSIM_IO_WRITE, "bitmap device header write errors", true},
	    {"sdc", 0, 8, KSIM_IO_READ, "bitmap device header read errors", true},
	    {"sdc", 8, 16, KSIM_IO_WRITE, "bitmap device page write errors", true},
	    {"sdc", 8, 16, KSIM_IO_READ, "bitmap device page read errors", true},
	    {"sda2", 0, 8192, KSIM_IO_READ, "tracked device read errors", true},
	    {"sda2", 0, 8192, KSIM_IO_WRITE, "tracked device write errors", true},
	};
	for (const IoCase &e : io) {
		// Each workload runs only the rules marked as its own.
		if (e.tracker != tracker_)
			continue;
		SweepFault f;
		f.what = e.what;
		f.fail_disk = e.disk;
		f.fail_start = e.start;
		f.fail_nr = e.nr;
		f.fail_dir = e.dir;
		one(f);
	}

	// Timing: slow and held completions on each device.
	for (const char *d : {"sda", "sdb", "sdc"}) {
		// These cases are not filtered by workload: both get a delayed and a held case for each
		// disk.
		SweepFault f;
		f.what = std::string("completions of ") + d + " delayed 300 us";
		f.delay_disk = d;
		f.delay_us = 300;
		one(f);
		SweepFault h;
		h.what = std::string("completions of ") + d + " held and let go";
		h.hold_disk = d;
		one(h);
	}
	return fig;
}
