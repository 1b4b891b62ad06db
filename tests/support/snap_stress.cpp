/*
 * Runs writers on an original partition against readers of its snapshot, then compares both
 * devices, the saved chunks and the module's counters with what the run recorded. Writers own
 * disjoint stripes, so each can update the shared model of the original without a lock, while
 * Findings collects errors from all tasks. Exclude regions are registered before the snapshot is
 * created, and statistics are reset after that. The final checks rely on a fixed order: join the
 * tasks, wait for I/O and queued work, then inspect, and only then remove the device and unload.
 */
#include "snap_stress.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <ksim/disk.h>
#include <ksim/dm.h>
#include <ksim/syscalls.h>

#include "core/qxsnap.h"
#include "core/qxsworker.h"
#include "hookup/hookup.h"

namespace
{

// Writer w owns the sectors of every stripe i with i % writers == w. A stripe is not a
// whole number of chunks, so writers meet in shared chunks.
constexpr uint64_t kStripe = 36;
constexpr uint64_t kPartStart = 2048;
// Eight bytes that check() expects at the start of each segment of a read lying wholly inside a
// region.
constexpr const char *kMark = "ZELXXLEZ";

struct Region {
	uint64_t start, len; // sectors of the original
};

// True only if a single region holds the whole range; one that runs across the border of two
// adjacent regions does not count.
bool inside_one(const std::vector<Region> &regions, uint64_t s, uint64_t n)
{
	for (const Region &r : regions)
		if (s >= r.start && s + n <= r.start + r.len)
			return true;
	return false;
}

bool in_any(const std::vector<Region> &regions, uint64_t s)
{
	for (const Region &r : regions)
		if (s >= r.start && s < r.start + r.len)
			return true;
	return false;
}

// Everything a run found wrong; zero mismatches is the only pass.
struct Findings {
	// Guards mismatches and first while tasks run; the end of the run reads them without it, after
	// the joins.
	std::mutex lock;
	long mismatches = 0;
	std::ostringstream first;

	void add(const std::string &what)
	{
		std::lock_guard<std::mutex> g(lock);
		// Every finding counts, but only the first ten texts are kept, to keep the report short.
		if (mismatches++ < 10)
			first << what << "\n";
	}
};

} // namespace

void SnapStressTest::run(const SnapStressParams &p)
{
	const uint64_t part = p.part_sectors;
	// Chunks round up and stripes round down: 4096 sectors give 512 chunks and 113 stripes, so
	// sectors 4068 to 4095 are read and checked but never written.
	const uint64_t nchunks = (part + 7) / 8;
	const uint64_t nstripes = part / kStripe;
	ASSERT_GE(nstripes, (uint64_t)p.writers * 8)
	    << "the partition is too small for the writers";

	ASSERT_NO_FATAL_FAILURE(make_disks({
	    {"sda", kPartStart + 2 * part, {{kPartStart, part}, {kPartStart + part, part}}},
	    {"sdb", part + 64},
	}));
	std::vector<uint8_t> pre = zs_random_bytes(part * 512, p.seed);
	std::vector<uint8_t> pre2 = zs_random_bytes(part * 512, p.seed + 1);
	ASSERT_EQ(ksim_disk_poke("sda1", 0, pre.data(), pre.size()), 0);
	ASSERT_EQ(ksim_disk_poke("sda2", 0, pre2.data(), pre2.size()), 0);

	ASSERT_NO_FATAL_FAILURE(load_ok());

	// Whole stripes (every write there lies inside), part of a stripe, two adjacent
	// regions, and one of whole chunks.
	uint64_t k = nstripes / 3;
	// With 113 stripes k is 37, and the regions start at sectors 108, 1342, 2664, 2700 and 2048.
	// The mask rounds the last start down to a chunk boundary.
	std::vector<Region> regions = {
	    {3 * kStripe, 3 * kStripe},	      {k * kStripe + 10, 20},	{2 * k * kStripe, kStripe},
	    {(2 * k + 1) * kStripe, kStripe}, {(part / 2) & ~7ull, 64},
	};
	auto exclude = ZS_SYM(qxs_add_exclude_region);
	for (const Region &r : regions) {
		exclude("/dev/sda1", sect_coverage{r.start, r.len});
		ASSERT_STREQ(ZS_SYM(cmd_error), "0");
	}
	// Stripes that share at least one sector with a region, each listed once thanks to the break.
	// Region 1342 to 1361 gives stripe 37 (1332 to 1367); region 2048 to 2111 gives stripes 56, 57
	// and 58.
	std::vector<uint64_t> region_stripes;
	for (uint64_t i = 0; i < nstripes; i++)
		for (const Region &r : regions)
			if (i * kStripe < r.start + r.len && r.start < (i + 1) * kStripe) {
				region_stripes.push_back(i);
				break;
			}

	ASSERT_EQ(create_snap("stress", "stress", "/dev/sda1", "/dev/sdb"), 0);
	// Writes made while the snapshot was created must not count, since the end of the run compares
	// the write statistics with the number of saved chunks.
	ASSERT_EQ(ksim_disk_reset_stats("sdb"), 0);
	if (p.disk_delay_us) {
		ksim_disk_set_delay("sda", p.disk_delay_us);
		ksim_disk_set_delay("sdb", p.disk_delay_us);
	}

	std::vector<uint8_t> model = pre; // writers fill in their own sectors
	// One map per writer, because writers meet in shared chunks; the maps are merged after the
	// joins.
	std::vector<std::vector<uint8_t>> cow_want(p.writers, std::vector<uint8_t>(nchunks, 0));
	// Set to the full number before any task starts, so that a reader cannot take the writers for
	// finished too early.
	std::atomic<int> writers_left{p.writers};
	std::atomic<long> excluded_writes{0}, excluded_reads{0}, reads{0};
	Findings found;

	auto writer = [&](int w) {
		std::mt19937_64 rng(p.seed * 1000 + (uint64_t)w);
		std::vector<uint64_t> mine, mine_in_regions;
		for (uint64_t i = w; i < nstripes; i += p.writers)
			mine.push_back(i);
		for (uint64_t i : region_stripes)
			if (i % p.writers == (uint64_t)w)
				mine_in_regions.push_back(i);
		int fd = ksim_open("/dev/sda1", KSIM_O_RDWR);
		if (fd < 0) {
			found.add("writer cannot open /dev/sda1: " + std::to_string(fd));
			// Without this decrement on the early exit the readers would wait for this writer
			// forever.
			writers_left--;
			return;
		}
		std::vector<uint8_t> buf(kStripe * 512);
		for (int n = 0; n < p.writes_per_writer; n++) {
			// One write in five aims at a stripe that touches a region; the others pick any of the
			// writer's stripes and may hit one too.
			bool near_region = !mine_in_regions.empty() && rng() % 5 == 0;
			uint64_t stripe = near_region
					      ? mine_in_regions[rng() % mine_in_regions.size()]
					      : mine[rng() % mine.size()];
			uint64_t off = rng() % kStripe;
			// The range ends inside the stripe: off = 30 allows 1 to 6 sectors. This keeps writers
			// off each other's sectors.
			uint64_t len = 1 + rng() % (kStripe - off);
			uint64_t s = stripe * kStripe + off;
			for (uint8_t &b : buf)
				b = (uint8_t)rng();
			long r = ksim_pwrite(fd, buf.data(), len * 512, (int64_t)(s * 512));
			if (r != (long)(len * 512)) {
				found.add("write at " + std::to_string(s) +
					  " failed: " + std::to_string(r));
				continue;
			}
			// No other task writes these sectors, so this writer's own order decides which data is
			// last.
			memcpy(&model[s * 512], buf.data(), len * 512);
			// Only a write wholly inside one region expects no save. One that is partly outside
			// marks all the chunks it touches, including those it shares with the region.
			if (inside_one(regions, s, len)) {
				excluded_writes++;
				continue;
			}
			// Both ends are inclusive: sectors 30 to 34 mark chunks 3 and 4.
			for (uint64_t c = s / 8; c <= (s + len - 1) / 8; c++)
				cow_want[w][c] = 1;
		}
		ksim_close(fd);
		writers_left--;
	};

	// A read of [s, s + n) with this data is right when every sector outside the
	// regions holds the pre-image; one wholly inside a region holds zeros and the
	// marker at every segment's start.
	auto check = [&](const char *how, uint64_t s, uint64_t n, const std::vector<uint8_t> &data,
			 const std::vector<ZsSeg> *segs) {
		if (inside_one(regions, s, n)) {
			excluded_reads++;
			std::vector<uint8_t> want(n * 512, 0);
			if (segs) {
				size_t at = 0;
				for (const ZsSeg &sg : *segs) {
					// Segments of 1024 and 512 bytes put markers at bytes 0 and 1024 of the
					// expected data.
					memcpy(&want[at], kMark, std::min<size_t>(8, sg.len));
					at += sg.len;
				}
			} else {
				// segment boundaries unknown: markers only at sector starts, one at
				// 0
				for (size_t at = 0; at < want.size(); at += 512)
					if (!memcmp(&data[at], kMark, 8))
						memcpy(&want[at], kMark, 8);
				// The loop above accepts a marker at any sector start, so the one at byte 0, which
				// must be there, is tested separately.
				if (memcmp(&data[0], kMark, 8))
					found.add(std::string(how) + ": excluded read at " +
						  std::to_string(s) + " without the marker");
			}
			if (data != want)
				found.add(std::string(how) + ": excluded read at " +
					  std::to_string(s) + " is not zeros and markers");
			return;
		}
		for (uint64_t i = 0; i < n; i++) {
			// For a read that only partly overlaps regions, the sectors inside them are not
			// judged.
			if (in_any(regions, s + i))
				continue;
			if (memcmp(&data[i * 512], &pre[(s + i) * 512], 512))
				found.add(std::string(how) + ": sector " + std::to_string(s + i) +
					  " differs from the pre-image (read at " +
					  std::to_string(s) + ", " + std::to_string(n) +
					  " sectors)");
		}
	};

	auto reader = [&](int rdr) {
		std::mt19937_64 rng(p.seed * 7777 + (uint64_t)rdr);
		int fd = ksim_open("/dev/mapper/stress", KSIM_O_RDONLY);
		if (fd < 0) {
			found.add("reader cannot open the snapshot: " + std::to_string(fd));
			return;
		}
		// Goes on until the writers are done and the minimum is reached; failed reads count
		// towards n but not towards reads.
		for (int n = 0; writers_left.load() > 0 || n < p.min_reads_per_reader; n++) {
			uint64_t s, len;
			if (rng() % 4 == 0 && !regions.empty()) {
				// inside, across or beside a region
				const Region &r = regions[rng() % regions.size()];
				s = r.start + rng() % r.len;
				// Steps back by up to three sectors so that some reads start before the region;
				// the guard keeps s from wrapping below zero.
				s = s >= 4 ? s - rng() % 4 : s;
			} else {
				s = rng() % part;
			}
			len = 1 + rng() % 64;
			// Cuts the read at the end of the partition: s = 4090 leaves at most 6 of 4096
			// sectors.
			if (s + len > part)
				len = part - s;
			if (rng() % 2) {
				std::vector<uint8_t> data(len * 512);
				long r =
				    ksim_pread(fd, data.data(), data.size(), (int64_t)(s * 512));
				if (r != (long)data.size()) {
					found.add("pread at " + std::to_string(s) + ": " +
						  std::to_string(r));
					continue;
				}
				check("pread", s, len, data, nullptr);
			} else {
				// segments of any layout: each within its page, whole sectors
				std::vector<ZsSeg> segs;
				uint64_t left = len;
				while (left) {
					// An offset of 5 sectors leaves room for 3 in the page, so take is 1 to 3, or
					// less if fewer are left. It is at least 1, which ends the loop.
					unsigned int off = (unsigned int)(rng() % 8) * 512;
					unsigned int room = (4096 - off) / 512;
					unsigned int take =
					    1 +
					    (unsigned int)(rng() % std::min<uint64_t>(room, left));
					segs.push_back({off, take * 512});
					left -= take;
				}
				ZsBioResult r = bio_io("/dev/mapper/stress", false, s, segs);
				if (r.status) {
					found.add("bio read at " + std::to_string(s) + ": " +
						  std::to_string(r.status));
					continue;
				}
				check("bio", s, len, r.data, &segs);
			}
			reads++;
		}
		ksim_close(fd);
	};

	std::vector<std::thread> tasks;
	for (int w = 0; w < p.writers; w++)
		tasks.emplace_back(writer, w);
	for (int r = 0; r < p.readers; r++)
		tasks.emplace_back(reader, r);
	// After the joins, model, cow_want and the findings have no other user and are read without
	// locks.
	for (std::thread &t : tasks)
		t.join();
	ksim_disk_set_delay("sda", 0);
	ksim_disk_set_delay("sdb", 0);

	// every bio has ended and every work step has run (a read's last step gives
	// its reference back after the read has ended)
	auto flush = ZS_SYM(flush_qxsworkqueue);
	auto top = *ZS_SYM(qxsw_top);
	auto bot = *ZS_SYM(qxsw_bot);
	auto quiesce = [&] {
		// Repeated, so that I/O or work started by a flushed step is waited for as well.
		for (int i = 0; i < 3; i++) {
			ASSERT_EQ(ksim_wait_io_idle(60000), 0);
			flush(top);
			flush(bot);
		}
	};
	quiesce();

	// the whole snapshot device
	{
		int fd = ksim_open("/dev/mapper/stress", KSIM_O_RDONLY);
		ASSERT_GE(fd, 0);
		for (uint64_t s = 0; s < part; s += 128) {
			uint64_t n = std::min<uint64_t>(128, part - s);
			std::vector<uint8_t> data(n * 512);
			ASSERT_EQ(ksim_pread(fd, data.data(), data.size(), (int64_t)(s * 512)),
				  (long)data.size());
			for (uint64_t i = 0; i < n; i++)
				if (!in_any(regions, s + i) &&
				    memcmp(&data[i * 512], &pre[(s + i) * 512], 512))
					found.add("final read: sector " + std::to_string(s + i) +
						  " differs from the pre-image");
		}
		ksim_close(fd);
	}
	// The reads just made must give back their references too before the counters are checked.
	quiesce();

	// the original holds exactly the last writes; its neighbour nothing new
	{
		std::vector<uint8_t> now(part * 512), now2(part * 512);
		ASSERT_EQ(ksim_disk_peek("sda1", 0, now.data(), now.size()), 0);
		ASSERT_EQ(ksim_disk_peek("sda2", 0, now2.data(), now2.size()), 0);
		// The model began as the pre-image, so sectors that were never written are checked for
		// being unchanged.
		for (uint64_t s = 0; s < part; s++)
			if (memcmp(&now[s * 512], &model[s * 512], 512))
				found.add("original: sector " + std::to_string(s) +
					  " is not the last write");
		if (now2 != pre2)
			found.add("the neighbouring partition changed");
	}

	// every chunk that a captured write touched is saved, once, with its pre-image;
	// no other chunk is
	struct hookup_device *hk = ZS_SYM(find_hookup_by_name)(HK_SNAPSHOT, "stress");
	ASSERT_NE(hk, nullptr);
	auto init_bm = ZS_SYM(init_bitmap_io_handle);
	auto is_tracked = ZS_SYM(__is_tracked);
	struct ioh_bitmap bm;
	init_bm(hk, &bm);
	uint64_t saved = 0;
	std::vector<uint8_t> chunk(4096);
	for (uint64_t c = 0; c < nchunks; c++) {
		// A chunk is expected if any writer touched it with a write not wholly inside one region.
		bool want = false;
		for (int w = 0; w < p.writers; w++)
			want = want || cow_want[w][c];
		bool marked = is_tracked(c, &bm) != 0;
		if (marked != want)
			found.add("chunk " + std::to_string(c) +
				  (marked ? " saved" : " not saved") + ", expected the opposite");
		if (!marked)
			continue;
		saved++;
		// Chunk c is looked up at the same place on the COW device as on the original, sector c *
		// 8.
		ASSERT_EQ(ksim_disk_peek("sdb", c * 8, chunk.data(), chunk.size()), 0);
		// The second bound matters when the partition ends inside a chunk: with 4100 sectors,
		// chunk 512 has only four to compare.
		for (uint64_t i = 0; i < 8 && c * 8 + i < part; i++)
			if (!in_any(regions, c * 8 + i) &&
			    memcmp(&chunk[i * 512], &pre[(c * 8 + i) * 512], 512))
				found.add("saved chunk " + std::to_string(c) + ": sector " +
					  std::to_string(i) + " is not the pre-image");
	}
	ksim_io_stats st{};
	ASSERT_EQ(ksim_disk_stats("sdb", &st), 0);
	// Each saved chunk is expected to cost exactly one bio of 8 sectors, so a second save shows up
	// here even if its data were right.
	EXPECT_EQ(st.write_bios, saved) << "a chunk was saved more than once";
	EXPECT_EQ(st.write_sectors, saved * 8);
	EXPECT_GT(saved, 0u);

	// balanced: the table's reference alone, no cache entry in use
	EXPECT_EQ(atomic_read(&hk->ref_count), 1);
	EXPECT_EQ(ZS_SYM(qxs_vars)->num_active_caches, 0);
	EXPECT_EQ(ZS_SYM(qxs_vars)->emergency_stop, 0);

	EXPECT_EQ(found.mismatches, 0) << found.first.str();
	// Guards against a run that passes without having exercised the exclude regions at all.
	EXPECT_GT(excluded_writes.load(), 0) << "no write fell inside an exclude region";
	EXPECT_GT(excluded_reads.load(), 0) << "no read fell inside an exclude region";
	EXPECT_GE(reads.load(), (long)p.readers * p.min_reads_per_reader / 2);

	// unloading leaves nothing behind (the fixture checks the rest)
	ASSERT_EQ(remove_dm("stress"), 0);
	ASSERT_EQ(unload(), 0);
	zs_expect_clean(base_, "after the stress run");
}
