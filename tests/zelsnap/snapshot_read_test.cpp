// Reads of the snapshot device: refused writes, excluded reads, reads served from the
// COW device alone or from the original with the saved chunks laid over, and every
// error and emergency-stop case of the read path, with references and pinned cache
// entries balanced.
#include "snap_fixture.h"

#include <atomic>
#include <thread>

#include <ksim/faults.h>
#include <linux/bitops.h>
#include <linux/errno.h>
#include <linux/spinlock.h>

#include "core/asyncio.h"
#include "core/cache_internal.h"
#include "snapshot/snap-int.h"

namespace
{

class ReadTest : public SnapshotTest
{
      protected:
	void SetUp() override
	{
		SnapshotTest::SetUp();
		if (HasFatalFailure())
			return;
		ASSERT_EQ(create_snap("snap", "s1", "/dev/sda1", "/dev/sdb"), 0);
		hk_ = snapshot("s1");
		ASSERT_NE(hk_, nullptr);
	}

	// Overwrites chunk c of sda1 through the original device (it is saved first).
	void write_chunk(uint64_t c, uint64_t seed = 100)
	{
		std::vector<uint8_t> d = zs_random_bytes(4096, seed + c);
		ASSERT_EQ(zs_write_dev("/dev/sda1", c * 8, d.data(), d.size()), 0);
	}

	ZsBioResult read_snap(uint64_t sector, const std::vector<ZsSeg> &segs)
	{
		return bio_io("/dev/mapper/snap", false, sector, segs);
	}

	unsigned long counter(const char *name)
	{
		qxs_vars_struct &v = *vars();
		std::string n = name;
		if (n == "map")
			return v.ct_qxsnap_map_work;
		if (n == "orig2")
			return v.ct_read_from_original_2;
		if (n == "snap2")
			return v.ct_read_from_snapshot_2;
		return v.ct_read;
	}

	// After the read path has run to its end, only the table holds the snapshot and no
	// cache entry is referenced.
	void expect_balanced(const char *what)
	{
		ASSERT_NO_FATAL_FAILURE(quiesce());
		EXPECT_EQ(atomic_read(&hk_->ref_count), 1) << what;
		EXPECT_EQ(vars()->num_active_caches, 0) << what;
#if ZELSNAP_RELEASE_CODE < KERNEL_VERSION(1, 0, 2)
		// these releases list every started I/O context until it is ended
		EXPECT_TRUE(list_empty(ZS_SYM(qxs_all_iocontexts))) << what;
#endif
	}

	// Marks the cached copies of these saved chunks invalid, so that their next read
	// goes to the COW device. (Invalidating the whole device would drop the
	// memory-only bitmap with them.)
	void drop_cow_chunks(std::initializer_list<uint64_t> chunks)
	{
		auto setpos = ZS_SYM(qxs_setpos);
		auto find = ZS_SYM(qxs_find_iocache);
		for (uint64_t c : chunks) {
			struct io_pos pos;
			setpos(hk_->cow, c * 8, &pos);
			struct qxs_cache *e = find(&pos);
			ASSERT_NE(e, nullptr) << "chunk " << c;
			ASSERT_EQ(atomic_read(&e->ref_count), 0);
			set_bit(CACHE_INVALID_BIT, &e->flags);
		}
	}

	struct hookup_device *hk_ = nullptr;
};

TEST_F(ReadTest, WritesToTheSnapshotDeviceAreRefused)
{
	unsigned long maps = counter("map");
	std::vector<uint8_t> d(4096, 1);
	ZsBioResult r = bio_io("/dev/mapper/snap", true, 0, {{0, 4096}}, d);
	EXPECT_EQ(r.status, -EOPNOTSUPP);
	EXPECT_EQ(atomic_read(&hk_->ref_count), 1);
	EXPECT_EQ(counter("map"), maps) << "nothing is queued";
	quiesce();
	EXPECT_EQ(stats("sdb").write_bios, 0u);
	EXPECT_EQ(stats("sda").write_bios, 0u);
}

TEST_F(ReadTest, EmergencyStopFailsTheMap)
{
	vars()->emergency_stop = 1;
	unsigned long maps = counter("map");
	EXPECT_EQ(read_snap(0, {{0, 4096}}).status, -EIO);
	EXPECT_EQ(atomic_read(&hk_->ref_count), 1);
	EXPECT_EQ(counter("map"), maps);
}

// A read wholly inside one exclude region gives zeros with the marker at the first
// byte of every segment, without any device I/O.
TEST_F(ReadTest, ExcludedReadsGiveZerosAndTheMarker)
{
	auto exclude = ZS_SYM(qxs_add_exclude_region);
	exclude("/dev/sda1", sect_coverage{0, 64});
	exclude("/dev/sda1", sect_coverage{64, 64});
	ASSERT_EQ(cmd_error(), "0");
	ksim_disk_reset_stats("sda");
	ksim_disk_reset_stats("sdb");
	unsigned long maps = counter("map");

	ZsBioResult r = read_snap(8, {{0, 4096}, {0, 4096}});
	EXPECT_EQ(r.status, 0);
	std::vector<uint8_t> want(8192, 0);
	memcpy(&want[0], "ZELXXLEZ", 8);
	memcpy(&want[4096], "ZELXXLEZ", 8);
	EXPECT_EQ(r.data, want);
	// segments that do not start their page: the marker is at the segment's start
	r = read_snap(70, {{512, 1024}, {1536, 512}});
	EXPECT_EQ(r.status, 0);
	want.assign(1536, 0);
	memcpy(&want[0], "ZELXXLEZ", 8);
	memcpy(&want[1024], "ZELXXLEZ", 8);
	EXPECT_EQ(r.data, want);
	EXPECT_EQ(counter("map"), maps) << "answered in the map";
	EXPECT_EQ(stats("sda").read_bios, 0u);
	EXPECT_EQ(stats("sdb").read_bios, 0u);

	// partly inside, or across the two adjacent regions: the ordinary path
	for (uint64_t sector : {60ull, 124ull}) {
		r = read_snap(sector, {{0, 4096}});
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.data, pre1(sector, 4096)) << sector;
	}
	expect_balanced("after excluded reads");
	EXPECT_EQ(counter("map"), maps + 2);
}

// Saved chunks come from the COW device, the others from the original, whatever the
// original holds now.
TEST_F(ReadTest, ReadsReturnThePointInTime)
{
	for (uint64_t c : {0, 1, 2, 3})
		write_chunk(c);
	quiesce();
	ksim_disk_reset_stats("sda");
	ksim_disk_reset_stats("sdb");

	struct Case {
		uint64_t sector;
		unsigned int len;
		bool from_original;
	} cases[] = {
	    {0, 4096 * 4, false}, // every chunk saved: the COW device alone
	    {9, 2048, false},
	    {80, 8192, true}, // no chunk saved: the original alone
	    {24, 8192, true}, // chunk 3 saved, chunk 4 not
	};
	for (const Case &c : cases) {
		ksim_io_stats before = stats("sda");
		unsigned long orig2 = counter("orig2"), snap2 = counter("snap2");
		std::vector<ZsSeg> segs;
		for (unsigned int done = 0; done < c.len; done += 4096)
			segs.push_back({0, std::min(4096u, c.len - done)});
		ZsBioResult r = read_snap(c.sector, segs);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.data, pre1(c.sector, c.len)) << "sector " << c.sector;
		quiesce();
		EXPECT_EQ(stats("sda").read_bios - before.read_bios, c.from_original ? 1u : 0u)
		    << "sector " << c.sector;
		EXPECT_EQ(counter("orig2") - orig2, c.from_original ? 1u : 0u);
		EXPECT_EQ(counter("snap2") - snap2, 1u) << "every read ends in phase 2";
	}
	// the saved chunks were still in the cache: the COW device was not read
	EXPECT_EQ(stats("sdb").read_bios, 0u);
	EXPECT_EQ(stats("sdb").write_bios, 0u);
	expect_balanced("after reads");
}

// A bio at sector 5 of one 4096-byte segment covers sectors 5 to 12: bytes 2560 to
// 4095 of chunk 0 and bytes 0 to 2559 of chunk 1. The same holds for segment layouts
// that do not start their pages.
TEST_F(ReadTest, UnalignedReadsOverlayTheSavedParts)
{
	struct Layout {
		uint64_t sector;
		std::vector<ZsSeg> segs;
	} layouts[] = {
	    {5, {{0, 4096}}},
	    {5, {{512, 1024}, {0, 3072}}},
	    {3, {{3584, 512}, {0, 4096}, {0, 1024}}},
	    {7, {{1024, 2048}, {2048, 2048}, {0, 512}}},
	};
	struct Saved {
		std::vector<uint64_t> chunks;
	} saved[] = {{{0}}, {{1}}, {{0, 1}}};
	int round = 0;
	for (const Saved &sv : saved) {
		// a fresh snapshot for every set of saved chunks
		ASSERT_EQ(remove_dm("snap"), 0);
		std::vector<uint8_t> now = dev_read("/dev/sda1", 0, 8192 * 2);
		ASSERT_EQ(create_snap("snap", "s1", "/dev/sda1", "/dev/sdb"), 0);
		hk_ = snapshot("s1");
		for (uint64_t c : sv.chunks)
			write_chunk(c, 1000 + round++ * 10);
		for (const Layout &l : layouts) {
			size_t len = 0;
			for (const ZsSeg &s : l.segs)
				len += s.len;
			ZsBioResult r = read_snap(l.sector, l.segs);
			EXPECT_EQ(r.status, 0);
			std::vector<uint8_t> want(now.begin() + l.sector * 512,
						  now.begin() + l.sector * 512 + len);
			EXPECT_EQ(r.data, want) << "sector " << l.sector << ", " << l.segs.size()
						<< " segments, chunks saved: " << sv.chunks.size();
		}
		expect_balanced("after unaligned reads");
	}
}

// An original whose last chunk is partial (8197 sectors: 1024 chunks and 5 sectors):
// reads up to its end, across the last chunk boundary, give the moment of creation.
TEST_F(ReadTest, PartialLastChunk)
{
	const uint64_t n = 8197;
	ASSERT_EQ(ksim_disk_create("sde", n), 0);
	std::vector<uint8_t> pre = zs_random_bytes(n * 512, 7);
	ASSERT_EQ(ksim_disk_poke("sde", 0, pre.data(), pre.size()), 0);
	ASSERT_EQ(create_snap("odd", "odd", "/dev/sde", "/dev/sdc"), 0);
	auto want = [&](uint64_t sector, size_t len) {
		return std::vector<uint8_t>(pre.begin() + sector * 512,
					    pre.begin() + sector * 512 + len);
	};
	// chunk 1023 and the 5 sectors of chunk 1024 are saved and overwritten
	std::vector<uint8_t> d = zs_random_bytes(13 * 512, 8);
	ASSERT_EQ(zs_write_dev("/dev/sde", 8184, d.data(), d.size()), 0);
	ASSERT_EQ(dev_read("/dev/sde", 8184, d.size()), d);
	struct Case {
		uint64_t sector;
		std::vector<ZsSeg> segs;
	} cases[] = {
	    {8192, {{0, 2560}}},	    // the partial chunk alone: from the COW device
	    {8190, {{0, 1024}, {0, 2560}}}, // across the boundary
	    {8180, {{1024, 3072}, {0, 2560}}},
	    {8176, {{0, 4096}, {0, 4096}, {0, 2560}}}, // chunk 1022 from the original
	};
	for (const Case &c : cases) {
		size_t len = 0;
		for (const ZsSeg &s : c.segs)
			len += s.len;
		ZsBioResult r = bio_io("/dev/mapper/odd", false, c.sector, c.segs);
		EXPECT_EQ(r.status, 0) << c.sector;
		EXPECT_EQ(r.data, want(c.sector, len)) << c.sector;
	}
	EXPECT_EQ(dev_read("/dev/mapper/odd", 0, n * 512), pre);
	ASSERT_NO_FATAL_FAILURE(quiesce());
	ASSERT_EQ(remove_dm("odd"), 0);
	expect_balanced("after reads at the end");
}

TEST_F(ReadTest, OriginalReadErrorFailsTheRead)
{
	write_chunk(0);
	quiesce();
	unsigned long orig2 = counter("orig2"), snap2 = counter("snap2");
	ASSERT_EQ(ksim_disk_fail("sda1", 8, 8, KSIM_IO_READ, -EILSEQ), 0);
	ZsBioResult r = read_snap(0, {{0, 4096}, {0, 4096}});
	EXPECT_EQ(r.status, -EILSEQ);
	ksim_disk_clear_faults("sda1");
	expect_balanced("after the failed read");
	EXPECT_EQ(counter("orig2"), orig2 + 1);
	EXPECT_EQ(counter("snap2"), snap2) << "nothing is laid over";
	// the failure stops nothing
	EXPECT_EQ(vars()->emergency_stop, 0);
	r = read_snap(0, {{0, 4096}, {0, 4096}});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.data, pre1(0, 8192));
}

// A failed COW chunk is copied all the same and fails the read; of two failures the
// later chunk's error is the read's.
TEST_F(ReadTest, CowChunkErrorsFailTheReadAfterEveryCopy)
{
	write_chunk(0);
	write_chunk(1);
	write_chunk(2);
	quiesce();
	struct Case {
		int err0, err1;
		int want;
	} cases[] = {{-EILSEQ, 0, -EILSEQ}, {0, -ENODATA, -ENODATA}, {-EILSEQ, -ENODATA, -ENODATA}};
	for (const Case &c : cases) {
		drop_cow_chunks({0, 1});
		ksim_disk_clear_faults("sdb");
		if (c.err0) {
			ASSERT_EQ(ksim_disk_fail("sdb", 0, 8, KSIM_IO_READ, c.err0), 0);
		}
		if (c.err1) {
			ASSERT_EQ(ksim_disk_fail("sdb", 8, 8, KSIM_IO_READ, c.err1), 0);
		}
		ZsBioResult r = read_snap(4, {{0, 4096}, {0, 4096}, {0, 2048}});
		EXPECT_EQ(r.status, c.want);
		// chunk 2 is read whole; a failed chunk leaves zeros where it was copied
		std::vector<uint8_t> want = pre1(4, 10240);
		if (c.err0)
			memset(&want[0], 0, 2048);
		if (c.err1)
			memset(&want[2048], 0, 4096);
		EXPECT_EQ(r.data, want) << c.err0 << " " << c.err1;
	}
	ksim_disk_clear_faults("sdb");
	expect_balanced("after failed COW reads");
	// a COW read error is no unrecoverable error of this path
	EXPECT_EQ(vars()->emergency_stop, 0);
}

// A read that reaches its next step after the emergency stop fails there, and what it
// pinned is released.
TEST_F(ReadTest, EmergencyStopFailsReadsInFlight)
{
	struct Case {
		const char *disk;
		uint64_t sector;
	} cases[] = {
	    {"sda", 16}, // waiting for the original (chunk 2 is not saved)
	    {"sdb", 8},	 // waiting for the COW read of chunk 1
	};
	for (const Case &c : cases) {
		// reload: the stop lasts until the module goes
		ASSERT_EQ(remove_dm("snap"), 0);
		ASSERT_EQ(unload(), 0);
		ASSERT_NO_FATAL_FAILURE(load_ok());
		ASSERT_EQ(create_snap("snap", "s1", "/dev/sda1", "/dev/sdb"), 0);
		hk_ = snapshot("s1");
		write_chunk(1);
		quiesce();
		drop_cow_chunks({1});

		ASSERT_EQ(ksim_disk_hold(c.disk, 1), 0);
		ZsBioResult r{};
		std::thread reader([&] { r = read_snap(c.sector, {{0, 4096}}); });
		ASSERT_EQ(ksim_disk_wait_held(c.disk, 1, 20000), 0);
		vars()->emergency_stop = 1;
		ASSERT_EQ(ksim_disk_hold(c.disk, 0), 0);
		reader.join();
		EXPECT_EQ(r.status, -EIO) << c.disk;
		expect_balanced(c.disk);
	}
}

// A read whose first step finds the emergency stop fails there and gives its
// reference back.
TEST_F(ReadTest, EmergencyStopFailsTheFirstStep)
{
	auto setup = ZS_SYM(__setup_work_on_endio);
	auto top = *ZS_SYM(qxsw_top);
	auto get = ZS_SYM(hookup_get);
	auto map_work = ZS_SYM(qxsnap_map_work);

	// the map's hand-over, stopped before the item is queued
	struct Done {
		int calls = 0, err = 1;
	} done;
	struct bio *bio = bio_kmalloc(GFP_KERNEL, 0);
	bio->bi_sector = 0;
	bio->bi_size = 4096;
	bio->bi_private = &done;
	bio->bi_end_io = [](struct bio *b, int err) {
		Done *d = (Done *)b->bi_private;
		d->calls++;
		d->err = err;
	};
	struct qxs_io_context ctx;
	memset(&ctx, 0, sizeof(ctx));
	get(hk_);
	ASSERT_EQ(setup(hk_, &ctx, bio, map_work, top), 0);
	struct qxs_work_on_endio_struct *w = ctx.work_on_endio;
	ASSERT_NE(w, nullptr);

	vars()->emergency_stop = 1;
	unsigned long orig2 = counter("orig2");
	map_work(&w->w);
	EXPECT_EQ(done.calls, 1);
	EXPECT_EQ(done.err, -EIO);
	EXPECT_EQ(atomic_read(&hk_->ref_count), 1);
	EXPECT_EQ(counter("orig2"), orig2);
	bio_put(bio);
}

// A copy-on-write that marks a chunk while a read is between its two phases changes
// nothing for that read: the chunk's data came from the original before the write.
TEST_F(ReadTest, CopyOnWriteBetweenThePhasesLeavesTheOverlay)
{
	write_chunk(0);
	quiesce();
	drop_cow_chunks({0});
	ASSERT_EQ(ksim_disk_hold("sdb", 1), 0);
	ZsBioResult r{};
	std::thread reader([&] { r = read_snap(0, {{0, 4096}, {0, 4096}}); });
	// phase 1 has pinned chunk 0 and waits for its COW read
	ASSERT_EQ(ksim_disk_wait_held("sdb", 1, 20000), 0);
	write_chunk(1, 555);
	ASSERT_EQ(ksim_disk_hold("sdb", 0), 0);
	reader.join();
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.data, pre1(0, 8192));
	expect_balanced("after the overlapping write");
	r = read_snap(0, {{0, 4096}, {0, 4096}});
	EXPECT_EQ(r.data, pre1(0, 8192));
}

// Every allocation of the read path may fail: the read fails with -EIO, the path
// stops for good with its two level-2 lines, and nothing stays allocated or held.
TEST_F(ReadTest, AllocationFailuresAreUnrecoverable)
{
	std::vector<std::string> seen;
	for (unsigned int skip = 0; skip < 12; skip++) {
		ASSERT_EQ(remove_dm("snap"), 0);
		ASSERT_EQ(unload(), 0);
		ASSERT_NO_FATAL_FAILURE(load_ok());
		std::vector<uint8_t> now = dev_read("/dev/sda1", 4, 4096);
		ASSERT_EQ(create_snap("snap", "s1", "/dev/sda1", "/dev/sdb"), 0);
		hk_ = snapshot("s1");
		write_chunk(1, 100 + skip * 10);
		quiesce();
		mark();

		unsigned long hits = ksim_fault_hits(KSIM_FAULT_KMALLOC);
		ksim_fault_inject(KSIM_FAULT_KMALLOC, skip, 1, -ENOMEM);
		// chunk 0 from the original, chunk 1 laid over from the COW device
		ZsBioResult r = read_snap(4, {{0, 4096}});
		ksim_fault_clear(KSIM_FAULT_KMALLOC);
		if (ksim_fault_hits(KSIM_FAULT_KMALLOC) == hits) {
			EXPECT_EQ(r.status, 0);
			EXPECT_EQ(r.data, now);
			break;
		}
		EXPECT_EQ(r.status, -EIO) << "failed allocation " << skip;
		EXPECT_EQ(vars()->emergency_stop, 1);
		std::string where;
		for (const std::string &l : log_lines())
			if (l.rfind("<2>zelsnap: unrecoverable error in ", 0) == 0)
				where = l;
		EXPECT_TRUE(logged_in_order({where, "<2>zelsnap:  target=s1, sector=4, size=4096"}))
		    << "failed allocation " << skip;
		seen.push_back(where);
		expect_balanced("after the failure");
		// from now on every read fails at once
		EXPECT_EQ(read_snap(4, {{0, 4096}}).status, -EIO);
	}
	std::vector<std::string> want = {
	    "<2>zelsnap: unrecoverable error in qxsnap_map()",
	    "<2>zelsnap: unrecoverable error in read_from_original()",
	    "<2>zelsnap: unrecoverable error in read_from_snapshot()",
	    "<2>zelsnap: unrecoverable error in read_from_snapshot()",
	};
	EXPECT_EQ(seen, want);
}

// No cache entry for a saved chunk in phase 1: the read fails with -EIO after the
// entries already pinned are released.
TEST_F(ReadTest, MissingCowCacheEntryStopsThePath)
{
	write_chunk(0);
	write_chunk(2);
	quiesce();
	// take chunk 2's COW entry out of the cache, and let its re-creation fail
	struct io_pos pos;
	auto setpos = ZS_SYM(qxs_setpos);
	auto find = ZS_SYM(qxs_find_iocache);
	auto free_cache = ZS_SYM(__free_cache);
	auto lock = ZS_SYM(qxs_all_caches_lock);
	setpos(hk_->cow, 16, &pos);
	struct qxs_cache *c = find(&pos);
	ASSERT_NE(c, nullptr);
	spin_lock(lock);
	ASSERT_TRUE(free_cache(c));
	spin_unlock(lock);
	ksim_fault_inject(KSIM_FAULT_ALLOC_PAGE, 0, 1, -ENOMEM);

	ZsBioResult r = read_snap(0, {{0, 4096}, {0, 4096}, {0, 4096}});
	ksim_fault_clear(KSIM_FAULT_ALLOC_PAGE);
	EXPECT_EQ(r.status, -EIO);
	EXPECT_TRUE(logged_in_order({"<2>zelsnap: unrecoverable error in read_from_snapshot()",
				     "<2>zelsnap:  target=s1, sector=0, size=12288"}));
	EXPECT_EQ(vars()->emergency_stop, 1);
	expect_balanced("after the missing entry");
}

// With bits 0x1 and 0x4 the read path traces its steps.
TEST_F(ReadTest, TraceLines)
{
	write_chunk(1);
	quiesce();
	ASSERT_EQ(set_param("debug_flags", "5"), 0);
	mark();
	EXPECT_EQ(read_snap(4, {{0, 4096}}).status, 0);
	quiesce();
	char map[128];
	char name[32];
	ASSERT_GT(ksim_dm_devname("snap", name, sizeof(name)), 0);
	snprintf(map, sizeof(map), "map request %s sector=4 size=4096", name);
	std::vector<std::string> want = {map,
					 "read entire bio from original",
					 "read entire bio from original 2",
					 "read from snapshot",
					 "read from snapshot 2",
					 "read chunk=1 from snapshot"};
	std::vector<std::string> got;
	for (const std::string &l : log_lines()) {
		for (const char *fn :
		     {"qxsnap_map(", "read_from_original(", "read_from_original_2(",
		      "read_from_snapshot(", "read_from_snapshot_2("})
			if (l.rfind(std::string("<7>zelsnap!") + fn, 0) == 0)
				got.push_back(l.substr(l.find("): ") + 3));
	}
	EXPECT_EQ(got, want);

	ASSERT_EQ(set_param("debug_flags", "1"), 0);
	mark();
	EXPECT_EQ(read_snap(4, {{0, 4096}}).status, 0);
	quiesce();
	EXPECT_EQ(count("read from snapshot"), 0);
}

} // namespace
