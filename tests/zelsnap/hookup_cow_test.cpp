// Copy-on-write work items: which chunks are saved, once, where, and what every failure
// path still does: submit the held write, drop every reference.
#include <atomic>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hookup_fixture.h"

#include <ksim/disk.h>
#include <ksim/faults.h>
#include <linux/completion.h>
#include <linux/errno.h>
#include <linux/workqueue.h>

namespace
{

const char *U1 = "11111111-2222-3333-4444-555555555555";
const char *U2 = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

// sda1 has a partial last chunk: 20483 sectors = 2560 chunks and 3 sectors
const uint64_t P1 = 2048, P1_LEN = 20483;

class HookupCowTest : public HookupTest
{
      protected:
	void SetUp() override
	{
		HookupTest::SetUp();
		ASSERT_NO_FATAL_FAILURE(make_disks({
		    {"sda", 24576, {{P1, P1_LEN}}},
		    {"sdb", 20496}, // the COW device, as small as allowed
		    {"sdc", 1024},  // tracking bitmaps
		}));
		ASSERT_NO_FATAL_FAILURE(pre_ = fill("sda", 0, 24576 * 512ul, 0x33));
		ASSERT_NO_FATAL_FAILURE(load_hookups());
		ASSERT_NO_FATAL_FAILURE(open_bitmap("/dev/sdc"));
	}

	// the pre-image of chunk k of sda1, and what the COW device holds there
	std::vector<uint8_t> pre(pagechunk_t k, size_t sectors = 8)
	{
		const uint8_t *p = &pre_[(P1 + k * 8) * 512];
		return std::vector<uint8_t>(p, p + sectors * 512);
	}
	std::vector<uint8_t> cow(pagechunk_t k, size_t sectors = 8)
	{
		return peek("sdb", k * 8, sectors * 512);
	}
	void write_chunk(pagechunk_t k, uint8_t seed)
	{
		dev_write("sda1", k * 8, zs_pattern(4096, seed));
	}
	int active_caches()
	{
		return __atomic_load_n(&vars()->num_active_caches, __ATOMIC_RELAXED);
	}

	std::vector<uint8_t> pre_;
	hookup_device *snap_ = nullptr;
};

TEST_F(HookupCowTest, ChunksOfAWriteAreSavedAtTheirOwnSectors)
{
	struct {
		const char *dev;
		uint64_t sector;
		size_t bytes;
		std::set<pagechunk_t> chunks;
	} cases[] = {
	    {"sda1", 7, 512, {0}},
	    {"sda1", 8, 512, {1}},
	    {"sda1", 7, 1024, {0, 1}},
	    {"sda", P1 - 8, 8192, {0}}, // only partly on sda1
	    {"sda1", 2000, 3 * 4096, {250, 251, 252}},
	    {"sda1", P1_LEN - 1, 512, {2560}}, // the partial last chunk
	};
	for (auto &c : cases) {
		SCOPED_TRACE(std::string(c.dev) + " at " + std::to_string(c.sector));
		ASSERT_EQ(add_snapshot("snap", "/dev/sda1", "/dev/sdb", &snap_), 0);
		ksim_disk_reset_stats("sdb");
		poke("sdb", 0, std::vector<uint8_t>(20496 * 512, 0));
		std::vector<uint8_t> data = zs_pattern(c.bytes, 1);
		dev_write(c.dev, c.sector, data);
		drain();
		EXPECT_EQ(peek(c.dev, c.sector, c.bytes), data);
		ksim_io_stats st{};
		ASSERT_EQ(ksim_disk_stats("sdb", &st), 0);
		EXPECT_EQ(st.write_bios, c.chunks.size());
		EXPECT_EQ(st.write_sectors, 8 * c.chunks.size()); // whole chunks, also the last
		for (pagechunk_t k : {0, 1, 2, 249, 250, 251, 252, 253, 2559, 2560})
			EXPECT_EQ(marked(snap_, k), c.chunks.count(k) == 1) << k;
		for (pagechunk_t k : c.chunks) {
			size_t n = k == 2560 ? 3 : 8;
			EXPECT_EQ(cow(k, n), pre(k, n)) << k;
		}
		// the copy's tail lies before the COW bitmap, which memory-only pages never write
		EXPECT_EQ(peek("sdb", 20488, 4096), std::vector<uint8_t>(4096, 0));
		ASSERT_TRUE(remove(snap_));
		poke("sda", 0, pre_);
	}
}

// The partial last chunk is read into a page that held another chunk (the cache
// reuses entries without clearing them): what was not read is saved as zeros.
TEST_F(HookupCowTest, PartialLastChunkSavesZerosPastTheDeviceEnd)
{
	ASSERT_EQ(add_snapshot("snap", "/dev/sda1", "/dev/sdb", &snap_), 0);
	poke("sdb", 0, std::vector<uint8_t>(20496 * 512, 0));
	write_chunk(5, 1); // its original and COW entries end free for reuse
	drain();
	int *limit = ZS_SYM(dynamic_cache_limit);
	*limit = vars()->current_cache_size;
	vars()->max_cache_limit = *limit;

	dev_write("sda1", P1_LEN - 1, zs_pattern(512, 2));
	drain();
	EXPECT_EQ(vars()->emergency_stop, 0) << log();
	ASSERT_TRUE(marked(snap_, 2560));
	EXPECT_EQ(cow(2560, 3), pre(2560, 3));
	EXPECT_EQ(peek("sdb", 2560 * 8 + 3, 5 * 512), std::vector<uint8_t>(5 * 512, 0));
}

TEST_F(HookupCowTest, SavedChunksCostNoIoAgain)
{
	ASSERT_EQ(add_snapshot("snap", "/dev/sda1", "/dev/sdb", &snap_), 0);
	write_chunk(5, 1);
	drain();
	ksim_disk_reset_stats("sda");
	ksim_disk_reset_stats("sdb");
	write_chunk(5, 2); // saved already: no read, no copy
	drain();
	EXPECT_EQ(read_bios("sda"), 0u);
	EXPECT_EQ(write_bios("sdb"), 0u);
	dev_write("sda1", 44, zs_pattern(4096, 3)); // chunks 5 and 6: only 6 is read and saved
	drain();
	EXPECT_EQ(read_bios("sda"), 1u);
	EXPECT_EQ(write_bios("sdb"), 1u);
	EXPECT_EQ(write_bios("sda"), 2u);
	EXPECT_EQ(cow(5), pre(5));
	EXPECT_EQ(cow(6), pre(6));
	EXPECT_EQ(active_caches(), 0);
}

// The zeros a failed read left are not saved: the COW device keeps what it
// held, and the chunk is marked so that it is never copied from changed data.
TEST_F(HookupCowTest, FailedPreReadIsMarkedButNotCopied)
{
	ASSERT_EQ(add_snapshot("snap", "/dev/sda1", "/dev/sdb", &snap_), 0);
	poke("sdb", 80, zs_pattern(4096, 9));
	ksim_disk_fail("sda", P1 + 80, 8, KSIM_IO_READ, -EIO);
	mark();
	write_chunk(10, 4);
	drain();
	EXPECT_TRUE(has_line("<4>zelsnap: I/O error found while reading original.  snap might be "
			     "damaged"));
	EXPECT_EQ(cow(10), zs_pattern(4096, 9));
	EXPECT_EQ(write_bios("sdb"), 0u);
	EXPECT_TRUE(marked(snap_, 10));
	EXPECT_EQ(peek("sda1", 80, 4096), zs_pattern(4096, 4));
	EXPECT_EQ(vars()->emergency_stop, 0);
}

TEST_F(HookupCowTest, EmergencyStopBetweenThePhasesSubmitsUncopied)
{
	ASSERT_EQ(add_snapshot("snap", "/dev/sda1", "/dev/sdb", &snap_), 0);
	ksim_disk_hold("sda", 1);
	std::thread writer([&] { write_chunk(12, 5); });
	ASSERT_EQ(ksim_disk_wait_held("sda", 1, 20000), 0); // the pre-read is done, not completed
	vars()->emergency_stop = 1;
	ksim_disk_hold("sda", 0);
	writer.join();
	drain();
	EXPECT_EQ(write_bios("sdb"), 0u);
	EXPECT_EQ(peek("sda1", 96, 4096), zs_pattern(4096, 5));
	EXPECT_EQ(active_caches(), 0); // the pre-read's reference went
	EXPECT_FALSE(marked(snap_, 12));
}

TEST_F(HookupCowTest, UnregisteredSnapshotLivesUntilItsWorkEnds)
{
	ASSERT_EQ(add_snapshot("snap", "/dev/sda1", "/dev/sdb", &snap_), 0);
	ksim_disk_hold("sda", 1);
	std::thread writer([&] { write_chunk(14, 6); });
	ASSERT_EQ(ksim_disk_wait_held("sda", 1, 20000), 0);
	mark();
	ASSERT_TRUE(remove(snap_));
	EXPECT_EQ(count("closing"), 0);
	ksim_disk_hold("sda", 0);
	writer.join();
	drain();
	EXPECT_TRUE(logged_in_order({"<6>zelsnap: closing original device /dev/sda1",
				     "<6>zelsnap: closing backing device /dev/sdb"}));
	EXPECT_EQ(cow(14), pre(14));
	EXPECT_EQ(peek("sda1", 112, 4096), zs_pattern(4096, 6));
}

// The cache is made full of entries that cannot be reused, so that the next new
// entry (an original chunk, or the COW chunk after it) cannot be had.
class HookupCowCacheTest : public HookupCowTest
{
      protected:
	void fill_cache(int spare)
	{
		ASSERT_EQ(add_snapshot("snap", "/dev/sda1", "/dev/sdb", &snap_), 0);
		write_chunk(20, 7); // makes the bitmap page, original and COW entries
		drain();
		io_pos pos;
		m.qxs_setpos(snap_->orig, 20 * 8, &pos);
		held_[0] = m.qxs_get_iocache(&pos);
		m.qxs_setpos(snap_->cow, 20 * 8, &pos);
		held_[1] = m.qxs_get_iocache(&pos);
		ASSERT_TRUE(held_[0] && held_[1]);
		int *limit = ZS_SYM(dynamic_cache_limit);
		*limit = vars()->current_cache_size + spare;
		vars()->max_cache_limit = *limit;
	}
	void TearDown() override
	{
		for (qxs_cache *c : held_)
			if (c)
				m.qxs_put_iocache(c);
		HookupCowTest::TearDown();
	}
	qxs_cache *held_[2] = {nullptr, nullptr};
};

TEST_F(HookupCowCacheTest, NoEntryForAnOriginalChunk)
{
	ASSERT_NO_FATAL_FAILURE(fill_cache(0));
	mark();
	write_chunk(21, 8);
	drain();
	EXPECT_EQ(vars()->emergency_stop, 1);
	EXPECT_TRUE(logged_in_order({"<2>zelsnap: unrecoverable error in read_original()",
				     "<2>zelsnap:  target=snap, secotr=8a8, size=4096"}));
	EXPECT_EQ(count("unrecoverable error in save_cow()"), 0);
	EXPECT_EQ(peek("sda1", 168, 4096), zs_pattern(4096, 8));
	EXPECT_FALSE(marked(snap_, 21));
	EXPECT_EQ(active_caches(), 2); // the test's own two
}

TEST_F(HookupCowCacheTest, NoCowEntryInPhaseTwo)
{
	ASSERT_NO_FATAL_FAILURE(fill_cache(1));
	uint64_t cow_writes = write_bios("sdb");
	mark();
	write_chunk(21, 8);
	drain();
	EXPECT_EQ(vars()->emergency_stop, 1);
	EXPECT_TRUE(logged_in_order({"<2>zelsnap: unrecoverable error in save_cow()",
				     "<2>zelsnap:  target=snap, secotr=8a8, size=4096"}));
	EXPECT_EQ(count("unrecoverable error in read_original()"), 0);
	EXPECT_EQ(peek("sda1", 168, 4096), zs_pattern(4096, 8));
	EXPECT_EQ(write_bios("sdb"), cow_writes);
	EXPECT_EQ(active_caches(), 2);
}

TEST_F(HookupCowTest, PhaseTwoItemThatCannotBeMadeStillSubmits)
{
	ASSERT_EQ(add_snapshot("snap", "/dev/sda1", "/dev/sdb", &snap_), 0);
	mark();
	// the dispatcher's context, handle and item pass; read_original's item fails
	ksim_fault_inject(KSIM_FAULT_KMALLOC, 3, 1, 0);
	write_chunk(22, 9);
	ksim_fault_clear_all();
	drain();
	EXPECT_EQ(vars()->emergency_stop, 1);
	EXPECT_TRUE(logged_in_order({"<3>zelsnap: __setup_work_on_endio: kmalloc failed",
				     "<2>zelsnap: unrecoverable error in read_original()",
				     "<2>zelsnap:  target=snap, secotr=8b0, size=4096"}));
	EXPECT_EQ(peek("sda1", 176, 4096), zs_pattern(4096, 9));
	EXPECT_EQ(write_bios("sdb"), 0u);
	EXPECT_EQ(active_caches(), 0);
}

TEST_F(HookupCowTest, TraceLinesNameTheWorkFunctionOfTheirStep)
{
	ASSERT_EQ(add_snapshot("snap", "/dev/sda1", "/dev/sdb", &snap_), 0);
	write_chunk(24, 1); // saved: the second write finds it marked
	drain();
	ASSERT_EQ(set_param("debug_flags", "5"), 0);
	mark();
	dev_write("sda1", 24 * 8, zs_pattern(8192, 2)); // chunks 24 and 25
	drain();
	ASSERT_EQ(set_param("debug_flags", "3"), 0);
	struct {
		const char *func, *text;
	} lines[] = {
	    {"read_original", "track chunk=18\n"}, {"read_original", "already tracked chunk=18\n"},
	    {"read_original", "track chunk=19\n"}, {"save_cow", "already tracked chunk=18\n"},
	    {"save_cow", "phase2 of chunk=19\n"},  {"save_cow", "read chunk=19\n"},
	    {"save_cow", "write chunk=19\n"},
	};
	std::string text = log();
	for (auto &l : lines) {
		std::string head = std::string("<7>zelsnap!") + l.func + "(";
		size_t at = 0;
		bool found = false;
		while (!found && (at = text.find(head, at)) != std::string::npos) {
			size_t colon = text.find("): ", at);
			found = colon != std::string::npos &&
				text.compare(colon + 3, strlen(l.text), l.text) == 0;
			at++;
		}
		EXPECT_TRUE(found) << head << "...): " << l.text;
	}
}

struct Gate {
	work_struct w;
	completion open;
};

TEST_F(HookupCowTest, TrackerMarksThePlaneOfTheMomentOfInterception)
{
	hookup_device *trk;
	ASSERT_EQ(add_tracker("trk", "/dev/sda1", 0, U1, &trk), 0);
	auto queue = ZS_SYM(queue_qxswork);

	// the tracker's thread is kept busy until the writes have completed
	Gate gate;
	init_completion(&gate.open);
	QXS_INIT_WORK(
	    &gate.w, +[](work_struct *w) { wait_for_completion(&((Gate *)w)->open); });
	queue(trc, &gate.w);
	write_chunk(3, 10);
	switch_plane(trk, 64, U2);
	write_chunk(4, 11);
	EXPECT_EQ(peek("sda1", 24, 4096), zs_pattern(4096, 10)); // both went down already
	EXPECT_EQ(peek("sda1", 32, 4096), zs_pattern(4096, 11));
	complete(&gate.open);
	drain();

	ioh_bitmap first = plane_handle(0, U1), second = plane_handle(64, U2);
	EXPECT_TRUE(m.__is_tracked(3, &first));
	EXPECT_FALSE(m.__is_tracked(4, &first));
	EXPECT_TRUE(m.__is_tracked(4, &second));
	EXPECT_FALSE(m.__is_tracked(3, &second));
}

// Completions of the original and the COW device arrive late (delayed), or in
// batches in whatever order a releaser lets them go (held).
class HookupCowConcurrencyTest : public HookupCowTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P(HookupCowConcurrencyTest, ManyTasksOnOverlappingChunksCopyEachOnceFromBeforeAll)
{
	const bool held = GetParam();
	hookup_device *trk;
	ASSERT_EQ(add_tracker("trk", "/dev/sda1", 0, U1, &trk), 0);
	ASSERT_EQ(add_snapshot("snap", "/dev/sda1", "/dev/sdb", &snap_), 0);
	ksim_disk_reset_stats("sda");
	if (held) {
		ksim_disk_hold("sda", 1);
		ksim_disk_hold("sdb", 1);
	} else {
		ksim_disk_set_delay("sda", 50);
		ksim_disk_set_delay("sdb", 30);
	}

	const int tasks = 8, writes = 40;
	std::atomic<int> running{tasks};
	std::vector<std::set<pagechunk_t>> touched(tasks);
	std::vector<std::thread> th;
	for (int t = 0; t < tasks; t++)
		th.emplace_back([&, t] {
			std::mt19937 rng(1234 + t);
			for (int i = 0; i < writes; i++) {
				uint64_t sector = rng() % 512;
				size_t sectors = 1 + rng() % 24;
				dev_write("sda1", sector,
					  zs_pattern(sectors * 512, (uint8_t)(t * 50 + i)));
				for (uint64_t k = sector / 8; k <= (sector + sectors - 1) / 8; k++)
					touched[t].insert(k);
			}
			running--;
		});
	if (held) {
		// lets a few completions of each disk go at a time, the COW device's more slowly
		while (running > 0) {
			ksim_disk_release("sda", 3);
			ksim_disk_release("sdb", 1);
			std::this_thread::yield();
		}
		ksim_disk_hold("sda", 0);
		ksim_disk_hold("sdb", 0);
	}
	for (auto &x : th)
		x.join();
	ksim_disk_set_delay("sda", 0);
	ksim_disk_set_delay("sdb", 0);
	drain();

	std::set<pagechunk_t> all;
	for (auto &s : touched)
		all.insert(s.begin(), s.end());
	EXPECT_EQ(write_bios("sda"), (uint64_t)(tasks * writes)); // each write once
	EXPECT_EQ(write_bios("sdb"), all.size());		  // each chunk copied once
	for (pagechunk_t k = 0; k < 70; k++) {
		bool w = all.count(k) == 1;
		EXPECT_EQ(marked(snap_, k), w) << k;
		EXPECT_EQ(marked(trk, k), w) << k;
		if (w) {
			EXPECT_EQ(cow(k), pre(k)) << k;
		}
	}
	EXPECT_EQ(active_caches(), 0);
}

INSTANTIATE_TEST_SUITE_P(Completions, HookupCowConcurrencyTest, ::testing::Values(false, true),
			 [](const ::testing::TestParamInfo<bool> &i) {
				 return std::string(i.param ? "held" : "delayed");
			 });

} // namespace
