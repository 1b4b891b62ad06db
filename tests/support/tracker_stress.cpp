// the standard headers first: the kernel's __init must not meet <numeric>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "tracker_stress.h"

#include <ksim/disk.h>
#include <ksim/dm.h>
#include <ksim/syscalls.h>
#include <linux/rwsem.h>

#include "run_seed.h"
namespace
{

// A device the writers use. A null name means it is written but not tracked, so it has no plane to
// check; an exclude region of 0 sectors means none.
struct Dev {
	const char *part;   // disk name of the partition
	const char *path;   // its node
	const char *name;   // tracker name
	uint64_t sectors;   // capacity
	uint64_t span;	    // writes land in [0, span)
	sect_coverage excl; // its exclude region
};

// One finished write to a tracked device, kept so that the check after the run can work out which
// windows it may have fallen in.
struct Write {
	int dev;
	uint64_t sector, len;
	uint64_t e0, e1; // switch epoch before the submission and after the completion
	bool excluded;
};

// The copy callback for read_bitmap: the destination is plain memory here, so it copies everything
// and returns the full count.
ssize_t copy_out(char *dst, const char *src, size_t n)
{
	memcpy(dst, src, n);
	return (ssize_t)n;
}

// Gives each window its own valid uuid: k = 3 yields 00007703-0000-4000-8000-000000001003. The 36
// characters and the NUL fit in buf.
std::string window_uuid(int k)
{
	char buf[40];
	snprintf(buf, sizeof(buf), "%08x-0000-4000-8000-%012x", 0x7700 + k, 0x1000 + k);
	return buf;
}

} // namespace

// Writers log each write with the switch epoch around it, while this thread switches planes and
// reads out each window as it closes. When all have stopped, the logs are compared with the planes
// both ways: each logged chunk must be marked, and each marked chunk must have been written.
void TrackerStressTest::run(TrackerStressParams p)
{
	// The seed fixes what each writer draws, not how the threads interleave, so a rerun repeats
	// the writes but not necessarily the timing.
	const uint64_t seed = zs_run_seed(p.seed, "tracker stress");

	const char *bitmap_dev = "sdb";
	// Replaces the fixture's plain sdb with one of twice the size, so that the bitmap and a
	// snapshot's origin share a disk.
	if (p.snapshot_beside_bitmap) {
		ASSERT_EQ(ksim_disk_remove("sdb"), 0);
		ASSERT_NO_FATAL_FAILURE(make_disks({
		    {"sdb",
		     2 * kBitmapSectors,
		     {{0, kBitmapSectors}, {kBitmapSectors, kBitmapSectors}}},
		}));
		bitmap_dev = "sdb1";
	}
	if (p.bitmap_delay_us) {
		ASSERT_EQ(ksim_disk_set_delay("sdb", p.bitmap_delay_us), 0);
	}

	// Writes to the two large partitions stay in their first 16384 sectors, or 2048 chunks, so
	// that they often meet. Each exclude region starts and ends on a chunk edge (4096 + 64 is
	// chunks 512 to 519); otherwise a write inside it could share a chunk with one outside.
	std::vector<Dev> devs = {
	    {"sda1", "/dev/sda1", "alpha", kPart1Sectors, 16384, {4096, 64}},
	    {"sda2", "/dev/sda2", "beta", kPart2Sectors, 16384, {8000, 40}},
	    {"sda3", "/dev/sda3", "gamma", kPart3Sectors, kPart3Sectors, {1024, 24}},
	};
	ASSERT_NO_FATAL_FAILURE(
	    write_header(0, 3, {{"alpha", 64, 8}, {"beta", 128, 16}, {"gamma", 192, 8}}, {},
			 TRACKER_SIGNATURE, TRACKER_VERSION, bitmap_dev));
	ASSERT_NO_FATAL_FAILURE(load_tracking({}, std::string("/dev/") + bitmap_dev));
	auto read_bitmap = ZS_SYM(read_bitmap);

	std::string u0 = window_uuid(0);
	for (const Dev &d : devs) {
		ASSERT_EQ(enable(d.name, d.path, u0.c_str()), "0") << d.name;
		m.qxs_add_exclude_region(d.path, d.excl);
		ASSERT_EQ(std::string(cmd_error).substr(0, 1), "0") << cmd_error;
	}
	if (p.snapshot_beside_bitmap) {
		std::string table = zs_snap_table(kBitmapSectors, "s", "/dev/sdb2", "/dev/sdc");
		ASSERT_EQ(create("snap", table), 0);
		// Appended last, so the tracked devices keep indexes 0 to 2 and planes[k][d] still belongs
		// to devs[d].
		devs.push_back(
		    {"sdb2", "/dev/sdb2", nullptr, kBitmapSectors, kBitmapSectors, {0, 0}});
	}

	// commands are serialised as the control device serialises them
	std::mutex cmd_mu;
	// Raised once before and once after each switch: 2k while window k is open, 2k - 1 while the
	// switch to window k is under way.
	std::atomic<uint64_t> epoch{0};
	std::atomic<bool> writers_done{false};
	// One log per writer, so they need no lock; they are read only after the join.
	std::vector<std::vector<Write>> logs(p.writers);
	// planes[k][d]: the read-out of window k's plane of tracked device d
	std::vector<std::vector<std::vector<uint8_t>>> planes(p.switches + 1);

	auto read_plane = [&](const Dev &d) {
		// Both divisions round up: sda2's 261121 sectors make 32641 chunks and 4081 bytes.
		uint64_t chunks = (d.sectors + 7) / 8;
		std::vector<uint8_t> out((chunks + 7) / 8);
		loff_t pos = 0;
		size_t got = 0;
		// A call may return less than asked, so it goes on until the buffer is full. An early end
		// or an error leaves zeros and fails the size check below.
		while (got < out.size()) {
			ssize_t n = read_bitmap(d.name, (char *)out.data() + got, out.size() - got,
						&pos, copy_out);
			if (n <= 0)
				break;
			got += (size_t)n;
		}
		EXPECT_EQ(got, out.size()) << d.name;
		return out;
	};

	std::vector<std::thread> threads;
	for (int w = 0; w < p.writers; w++) {
		threads.emplace_back([&, w] {
			std::mt19937_64 rng(seed * 1000003 + (uint64_t)w);
			std::vector<int> fds;
			for (const Dev &d : devs)
				fds.push_back(ksim_open(d.path, KSIM_O_RDWR));
			std::vector<uint8_t> buf(p.max_write_sectors * 512);
			for (int i = 0; i < p.writes_per_writer; i++) {
				Write wr{};
				wr.dev = (int)(rng() % devs.size());
				const Dev &d = devs[wr.dev];
				wr.len = 1 + rng() % p.max_write_sectors;
				// About one draw in eight aims wholly inside the exclude region. The + 1 lets the
				// write end on the region's last sector: 64 sectors and a length of 10 give
				// offsets 0 to 54.
				if (d.excl.nr_sects > wr.len && rng() % 8 == 0) {
					wr.sector = d.excl.start_sect +
						    rng() % (d.excl.nr_sects - wr.len + 1);
				} else {
					wr.sector = rng() % (d.span - wr.len);
				}
				// Worked out from the position, as the other branch can land inside the region by
				// chance.
				wr.excluded =
				    d.excl.nr_sects && wr.sector >= d.excl.start_sect &&
				    wr.sector + wr.len <= d.excl.start_sect + d.excl.nr_sects;
				memset(buf.data(), (int)(rng() & 0xff), wr.len * 512);
				// Loaded before the submission and again after the completion, so the window that
				// captured the write lies between the two values.
				wr.e0 = epoch.load();
				ssize_t n = ksim_pwrite(fds[wr.dev], buf.data(), wr.len * 512,
							(int64_t)(wr.sector * 512));
				wr.e1 = epoch.load();
				EXPECT_EQ(n, (ssize_t)(wr.len * 512)) << d.path;
				if (d.name)
					logs[w].push_back(wr);
			}
			for (int fd : fds)
				ksim_close(fd);
		});
	}

	std::thread cleaner;
	std::atomic<int> cleans{0};
	if (p.snapshot_beside_bitmap) {
		cleaner = std::thread([&] {
			while (!writers_done.load()) {
				{
					std::lock_guard<std::mutex> g(cmd_mu);
					t.qxs_clear_dirtyflag();
				}
				cleans++;
				// leaves the command lock to the switches now and then
				std::this_thread::sleep_for(std::chrono::microseconds(200));
			}
		});
	}

	std::mt19937_64 srng(seed ^ 0x5a5a5a5a);
	auto trc_queue = trc;
	for (int k = 1; k <= p.switches; k++) {
		std::this_thread::sleep_for(std::chrono::microseconds(200 + srng() % 3000));
		std::string uk = window_uuid(k);
		uuid_t uu;
		ASSERT_EQ(m.uuid_parse(uk.c_str(), uu), 0);
		{
			std::lock_guard<std::mutex> g(cmd_mu);
			// Raised before the lock is taken and again after it is released, so a write that
			// overlaps any part of the switch sees an odd or a changed value. All tracked devices
			// switch under one hold of the lock, which lets one epoch serve them all.
			epoch++;
			down_write(hookups_lock);
			for (const Dev &d : devs) {
				if (!d.name)
					continue;
				t.qxs_switch_plane(d.name, uu);
				EXPECT_STREQ(cmd_error, "0") << d.name;
			}
			up_write(hookups_lock);
			epoch++;
		}
		// every write captured before the switch has its bits in its page now
		m.flush_qxsworkqueue(trc_queue);
		// With 0 the read-out gives the plane just switched away from, stored as window k - 1; the
		// last window never closes and is read with 1 further down.
		__atomic_store_n(&vars()->dump_current, 0, __ATOMIC_RELAXED);
		for (const Dev &d : devs)
			if (d.name)
				planes[k - 1].push_back(read_plane(d));
	}
	for (std::thread &th : threads)
		th.join();
	// Set only after the join, so the cleaner runs beside the writers to their end; it must stop
	// before the last drain and read-out.
	writers_done = true;
	if (cleaner.joinable())
		cleaner.join();
	drain();
	__atomic_store_n(&vars()->dump_current, 1, __ATOMIC_RELAXED);
	for (const Dev &d : devs)
		if (d.name)
			planes[p.switches].push_back(read_plane(d));

	// Chunks that a window's plane may hold: those of every intercepted write
	// that lay in the window; and those of the writes wholly inside an exclude
	// region, which none may hold unless an intercepted write reached it too.
	std::vector<std::vector<std::set<uint64_t>>> may(p.switches + 1), excl(p.switches + 1);
	for (int k = 0; k <= p.switches; k++) {
		may[k].resize(devs.size());
		excl[k].resize(devs.size());
	}
	uint64_t checked = 0, missed = 0, strict = 0;
	for (const auto &log : logs) {
		for (const Write &wr : log) {
			// Epochs 4 and 4 give window 2 alone; 2 and 3, a write that met the switch to window
			// 2, give windows 1 to 2. The highest epoch, 2 * switches, gives the last index.
			uint64_t w_lo = wr.e0 / 2, w_hi = (wr.e1 + 1) / 2;
			// A chunk is 8 sectors and the last one is included: sector 6 with length 3 touches
			// chunks 0 and 1.
			for (uint64_t c = wr.sector >> 3; c <= (wr.sector + wr.len - 1) >> 3; c++)
				for (uint64_t w = w_lo; w <= w_hi; w++)
					(wr.excluded ? excl : may)[w][wr.dev].insert(c);
			if (wr.excluded)
				continue;
			if (wr.e0 == wr.e1)
				strict++;
			for (uint64_t c = wr.sector >> 3; c <= (wr.sector + wr.len - 1) >> 3; c++) {
				bool found = false;
				// Bits count from the lowest in each byte: chunk 13 is bit 5 of byte 1. One window
				// of the range is enough.
				for (uint64_t w = w_lo; w <= w_hi && !found; w++)
					found = (planes[w][wr.dev][c >> 3] >> (c & 7)) & 1;
				checked++;
				// The count goes on past 10, but only the first 10 are reported one by one.
				if (!found && missed++ < 10)
					ADD_FAILURE()
					    << "missed chunk " << c << " of " << devs[wr.dev].name
					    << " (write at " << wr.sector << "+" << wr.len
					    << ", windows " << w_lo << ".." << w_hi << ", seed "
					    << seed << ")";
			}
		}
	}
	uint64_t extra = 0, excluded_marks = 0;
	for (int k = 0; k <= p.switches; k++) {
		for (size_t d = 0; d < planes[k].size(); d++) {
			const std::vector<uint8_t> &bits = planes[k][d];
			// bits past the device's last chunk are the page's own
			for (uint64_t c = 0; c < (devs[d].sectors + 7) / 8; c++) {
				if (!((bits[c >> 3] >> (c & 7)) & 1) || may[k][d].count(c))
					continue;
				// An excluded write alone does not justify a mark, so such a chunk is counted
				// apart from one nobody wrote in this window.
				bool in_excl = excl[k][d].count(c) != 0;
				(in_excl ? excluded_marks : extra)++;
				if (extra + excluded_marks <= 10)
					ADD_FAILURE()
					    << "chunk " << c << " of " << devs[d].name
					    << " marked in window " << k << " but "
					    << (in_excl ? "written only inside its exclude region"
							: "never written in it")
					    << " (seed " << seed << ")";
			}
		}
	}
	printf("tracker stress: %llu chunks checked (%llu writes inside one window), %llu "
	       "missed, %llu marked but never written, %llu marked inside exclude regions, %d "
	       "clear_dirtyflag runs\n",
	       (unsigned long long)checked, (unsigned long long)strict, (unsigned long long)missed,
	       (unsigned long long)extra, (unsigned long long)excluded_marks, cleans.load());
	EXPECT_EQ(missed, 0u) << "seed " << seed;
	EXPECT_EQ(extra, 0u) << "seed " << seed;
	EXPECT_EQ(excluded_marks, 0u) << "seed " << seed;
	// Keeps a run that logged no tracked write from passing with nothing compared.
	EXPECT_GT(checked, 0u);
	if (p.snapshot_beside_bitmap) {
		EXPECT_GT(cleans.load(), 0);
	}
	EXPECT_EQ(vars()->emergency_stop, 0);

	if (p.snapshot_beside_bitmap) {
		ASSERT_EQ(remove_dm("snap"), 0);
	}
}
