// Chunk bitmaps: bit positions, page placement, uuid stamps, memory-only COW pages.
#include "hookup_fixture.h"

#include <cstring>
#include <string>

#include <ksim/clock.h>
#include <ksim/disk.h>
#include <linux/bitops.h>
#include <linux/errno.h>

namespace
{

// Drives the module's bitmap functions directly and compares the results with raw disk contents,
// bio counts, cache flags and log lines. A bitmap page is 4096 bytes: a 16-byte uuid stamp, then
// 1020 32-bit words holding one bit for each of 32640 chunks. Tests build a handle naming a
// device, an area offset and a uuid, set bits with __track, test them with __is_tracked, and call
// drain before looking at the disk. The two uuids here play the old and the new generation of one
// bitmap area.
const char *U1 = "11111111-2222-3333-4444-555555555555";
const char *U2 = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

// The disks must exist before open_bitmap opens /dev/sdc. The COW device is opened only when a
// test first asks for a handle on it, and closed ahead of the base teardown.
class HookupBitmapTest : public HookupTest
{
      protected:
	void SetUp() override
	{
		HookupTest::SetUp();
		ASSERT_NO_FATAL_FAILURE(make_disks({
		    {"sda", 8192},
		    {"sdb", 8192}, // a COW device
		    {"sdc", 1024}, // the tracking-bitmap device
		}));
		ASSERT_NO_FATAL_FAILURE(load_hookups());
		ASSERT_NO_FATAL_FAILURE(open_bitmap("/dev/sdc"));
	}
	void TearDown() override
	{
		if (cow_)
			m.qxs_close(cow_, 1);
		HookupTest::TearDown();
	}

	ioh_bitmap cow_handle(uint64_t offset, bool memory_only = true)
	{
		// Opened once per test, so later handles share its cached pages even when their
		// memory_only setting differs.
		if (!cow_)
			cow_ = m.qxs_open((char *)"/dev/sdb", 3, 1);
		// EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that
		// returns a value.
		EXPECT_FALSE(IS_ERR(cow_));
		// Value initialization leaves the uuid all zero, as no stamp is set for COW handles here.
		ioh_bitmap bm{};
		bm.ioh = cow_;
		bm.type = HK_SNAPSHOT;
		bm.ops = ZS_SYM(snapshot_hookup_ops);
		bm.offset = offset;
		bm.memory_only = memory_only;
		return bm;
	}
	qxs_cache *entry(qxs_io_handle *h, uint64_t sector)
	{
		io_pos pos;
		m.qxs_setpos(h, sector, &pos);
		return m.qxs_find_iocache(&pos);
	}

	qxs_io_handle *cow_ = nullptr;
};

TEST_F(HookupBitmapTest, PositionOfAChunk)
{
	// Chunk 32640 * 3 + 33 falls on page 3 with remainder 33, hence word 1, bit 1. The 2^40 case
	// needs 64-bit arithmetic to come out right.
	struct {
		pagechunk_t chunk;
		uint64_t page;
		uint32_t word, bit;
	} cases[] = {
	    {0, 0, 0, 0},
	    {31, 0, 0, 31},
	    {32, 0, 1, 0},
	    {32639, 0, 1019, 31},
	    {32640, 1, 0, 0},
	    {32640 * 3 + 33, 3, 1, 1},
	    {(1ULL << 40) + 5, (1ULL << 40) / 32640, (uint32_t)(((1ULL << 40) / 32) % 1020), 5},
	};
	for (auto &c : cases) {
		u64 page;
		u32 word, bit;
		m.calc_bitmap_position(c.chunk, &page, &word, &bit);
		EXPECT_EQ(page, c.page) << c.chunk;
		EXPECT_EQ(word, c.word) << c.chunk;
		EXPECT_EQ(bit, c.bit) << c.chunk;
	}
	// The argument counts device sectors, eight to a chunk, so one page covers 32640 * 8 of them.
	// One sector more needs a second page: 16 sectors.
	EXPECT_EQ(bitmap_area_sectors(1), 8u);
	EXPECT_EQ(bitmap_area_sectors(32640ULL * 8), 8u);
	EXPECT_EQ(bitmap_area_sectors(32640ULL * 8 + 1), 16u);
	EXPECT_EQ(bitmap_area_sectors(32640ULL * 64 + 1), 72u);
}

TEST_F(HookupBitmapTest, BitsLandAtTheirBytesOnThePlanesPages)
{
	// an area at sector 1 has its pages at 8 and 16, as one at sector 8 does
	for (uint64_t offset : {1, 8}) {
		SCOPED_TRACE(offset);
		poke("sdc", 0, std::vector<uint8_t>(32 * 512, 0));
		ioh_bitmap bm = plane_handle(offset, U1);
		uint64_t writes = write_bios("sdc");
		for (pagechunk_t k : {0, 31, 32, 32639, 32640})
			m.__track(k, &bm);
		drain();
		// Sets on the same page are not merged: four on the first page and one on the second give
		// five writes.
		EXPECT_EQ(write_bios("sdc") - writes, 5u); // one page write per set

		std::vector<uint8_t> p0 = peek("sdc", 8, 4096), p1 = peek("sdc", 16, 4096);
		std::vector<uint8_t> want0(4096, 0), want1(4096, 0);
		memcpy(&want0[0], bm.uuid, 16);
		memcpy(&want1[0], bm.uuid, 16);
		want0[16] = 0x01;   // chunk 0
		// Words are little-endian after the stamp: bit 31 of word 0 is the top bit of byte 16 + 3.
		want0[19] = 0x80;   // chunk 31
		want0[20] = 0x01;   // chunk 32
		want0[4095] = 0x80; // chunk 32639
		want1[16] = 0x01;   // chunk 32640
		EXPECT_EQ(p0, want0);
		EXPECT_EQ(p1, want1);
		// With offset 1 the area is rounded up to sector 8, so the page at sector 0 must stay
		// untouched.
		EXPECT_EQ(peek("sdc", 0, 4096), std::vector<uint8_t>(4096, 0));
		for (pagechunk_t k : {0, 31, 32, 32639, 32640})
			EXPECT_TRUE(m.__is_tracked(k, &bm)) << k;
		for (pagechunk_t k : {1, 30, 33, 32638, 32641})
			EXPECT_FALSE(m.__is_tracked(k, &bm)) << k;
		// the next area starts afresh: forget what the cache holds of this one
		m.qxs_close(bitmap_, 1);
		bitmap_ = nullptr;
		ASSERT_NO_FATAL_FAILURE(open_bitmap("/dev/sdc"));
	}
}

TEST_F(HookupBitmapTest, StalePageIsRestampedAtItsFirstSet)
{
	ioh_bitmap old_plane = plane_handle(64, U1), bm = plane_handle(64, U2);
	// All bits are set under the old stamp, so any bit that survives the restamping would show.
	std::vector<uint8_t> page(4096, 0xff);
	memcpy(&page[0], old_plane.uuid, 16);
	poke("sdc", 64, page);

	EXPECT_TRUE(m.__is_tracked(5, &old_plane));
	EXPECT_FALSE(m.__is_tracked(5, &bm));
	EXPECT_FALSE(m.__is_tracked(6, &bm));
	// The first set under the new uuid clears all the old bits, writes the new stamp and leaves
	// just bit 5, 0x20 in byte 16.
	m.__track(5, &bm);
	EXPECT_FALSE(m.__is_tracked(6, &bm));
	EXPECT_TRUE(m.__is_tracked(5, &bm));
	EXPECT_FALSE(m.__is_tracked(6, &old_plane)); // the old generation is gone
	qxs_cache *c = entry(bitmap_, 64);
	ASSERT_NE(c, nullptr);
	EXPECT_TRUE(test_bit(CACHE_PERSISTENT_BIT, &c->flags));
	drain();
	std::vector<uint8_t> want(4096, 0);
	memcpy(&want[0], bm.uuid, 16);
	want[16] = 0x20;
	EXPECT_EQ(peek("sdc", 64, 4096), want);

	// a page whose stamp equals the handle's is used as it is, zero stamps included
	ioh_bitmap none = plane_handle(128, "00000000-0000-0000-0000-000000000000");
	std::vector<uint8_t> zero_stamped(4096, 0);
	zero_stamped[16] = 0x01;
	poke("sdc", 128, zero_stamped);
	EXPECT_TRUE(m.__is_tracked(0, &none));
	// The stamps match, so bit 1 joins bit 0 (0x01 becomes 0x03) instead of clearing the page.
	m.__track(1, &none);
	drain();
	zero_stamped[16] = 0x03;
	EXPECT_EQ(peek("sdc", 128, 4096), zero_stamped);
}

TEST_F(HookupBitmapTest, MemoryOnlyCowPagesNeverTouchTheDevice)
{
	ioh_bitmap bm = cow_handle(4096);
	uint64_t reads = read_bios("sdb"), writes = write_bios("sdb");
	EXPECT_FALSE(m.__is_tracked(100, &bm));
	m.__track(100, &bm);
	EXPECT_TRUE(m.__is_tracked(100, &bm));
	EXPECT_FALSE(m.__is_tracked(101, &bm));
	drain();
	EXPECT_EQ(read_bios("sdb"), reads);
	EXPECT_EQ(write_bios("sdb"), writes);
	qxs_cache *c = entry(cow_, 4096);
	ASSERT_NE(c, nullptr);
	EXPECT_TRUE(test_bit(CACHE_ON_MEMORY_BIT, &c->flags));
	// The page stays dirty even after drain, because it is not written back.
	EXPECT_TRUE(test_bit(CACHE_DIRTY_BIT, &c->flags));

	// without memory-only bitmaps the pages are the device's, read and written back
	bm = cow_handle(4096, false);
	std::vector<uint8_t> page(4096, 0);
	// Page 1 of the area lies at 4096 + 8 = 4104, clear of page 0, which is already cached as
	// memory-only.
	page[16] = 0x01; // chunk 32640, bit 0 of page 1
	poke("sdb", 4104, page);
	EXPECT_TRUE(m.__is_tracked(32640, &bm));
	EXPECT_EQ(read_bios("sdb") - reads, 1u);
	m.__track(32641, &bm);
	drain();
	EXPECT_EQ(write_bios("sdb") - writes, 1u);
	page[16] = 0x03;
	EXPECT_EQ(peek("sdb", 4104, 4096), page);

	// a memory-only page that came from the device with a stamp is refused
	page[0] = 0xaa;
	poke("sdb", 4112, page);
	// This read through the device-backed handle succeeds despite the foreign stamp, and leaves
	// the page in the shared cache for the memory-only handle below.
	EXPECT_TRUE(m.__is_tracked(32640 * 2, &bm));
	bm = cow_handle(4096);
	mark();
	// The bit is set in the page, yet a refused page reads as unmarked.
	EXPECT_FALSE(m.__is_tracked(32640 * 2, &bm));
	EXPECT_EQ(vars()->emergency_stop, 1);
	EXPECT_TRUE(has_line("<2>zelsnap: unrecoverable error in __track_sub()"));
}

TEST_F(HookupBitmapTest, FailedPageAccessStopsAndReadsUnmarked)
{
	struct {
		const char *what;
		uint64_t offset;
		bool read_fault;
	} cases[] = {
	    {"read error", 256, true},
	    {"beyond the device end", 1024, false},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		if (c.read_fault)
			ksim_disk_fail("sdc", c.offset, 8, KSIM_IO_READ, -EIO);
		ioh_bitmap bm = plane_handle(c.offset, U1);
		// Cleared for each case, so that the flag seen below was raised by this case's own
		// failure.
		vars()->emergency_stop = 0;
		mark();
		EXPECT_FALSE(m.__is_tracked(3, &bm));
		EXPECT_EQ(vars()->emergency_stop, 1);
		EXPECT_EQ(count("<2>zelsnap: unrecoverable error in __track_sub()"), 1);
		m.__track(3, &bm);
		EXPECT_EQ(count("<2>zelsnap: unrecoverable error in __track_sub()"), 2);
		ksim_disk_clear_faults("sdc");
		drain();
		// The failed set must not have written a page with unknown contents. The other case has no
		// sectors to look at.
		if (c.read_fault) {
			EXPECT_EQ(peek("sdc", c.offset, 4096), std::vector<uint8_t>(4096, 0));
		}
	}
	// after the emergency stop bits are still tested and set
	ioh_bitmap bm = plane_handle(512, U1);
	m.__track(7, &bm);
	EXPECT_TRUE(m.__is_tracked(7, &bm));
}

TEST_F(HookupBitmapTest, BioRangeIsTestedChunkByChunk)
{
	hookup_device *t;
	ASSERT_EQ(add_tracker("t", "/dev/sda", 0, U1, &t), 0);
	ioh_bitmap bm;
	m.init_bitmap_io_handle(t, &bm);
	m.__track(0, &bm);

	// True only if every chunk the bio touches is marked. With chunk 0 alone set, 512 bytes at
	// sector 7 pass, but 1024 bytes reach sector 8 in chunk 1 and fail, as does the one byte past
	// 4096.
	auto tracked = [&](uint64_t sector, unsigned size) {
		bio b{};
		b.bi_sector = sector;
		b.bi_size = size;
		return m.__is_bio_tracked(&b, t) != 0;
	};
	EXPECT_TRUE(tracked(7, 512));
	EXPECT_FALSE(tracked(7, 1024));
	EXPECT_TRUE(tracked(0, 4096));
	EXPECT_FALSE(tracked(0, 4097));
	m.__track(1, &bm);
	EXPECT_TRUE(tracked(7, 1024));
	EXPECT_TRUE(tracked(0, 8192));
	mark();
	EXPECT_TRUE(tracked(16, 0)); // an empty range touches nothing
	EXPECT_EQ(count("for_each_pagechunk"), 0);
	// Still counts as tracked, but at sector 0 an empty range also logs an error.
	EXPECT_TRUE(tracked(0, 0));
	EXPECT_TRUE(has_line("<3>zelsnap: for_each_pagechunk: base = 0, length = 0"));
}

TEST_F(HookupBitmapTest, CleanupNoteOncePerHourAndAlwaysFrees)
{
	struct ksim_mem_counts base {
	}, now{};
	// Builds the context by hand and calls the work function directly, so no real I/O or workqueue
	// is involved. The context comes from the module's allocator, which keeps it in the counts
	// compared at the end.
	auto run = [&](int err) {
		auto *ctx = (qxs_io_context *)m.ei_kmalloc(sizeof(qxs_io_context), GFP_NOIO);
		memset(ctx, 0, sizeof(*ctx));
		ASSERT_EQ(m.__setup_work_on_endio(nullptr, ctx, nullptr, m.cleanup_work, nullptr),
			  0);
		ctx->work_on_endio->err = err;
		m.cleanup_work(&ctx->work_on_endio->w);
	};
	ASSERT_EQ(ksim_module_mem_counts(ZS_MODULE, &base), 0);
	ASSERT_EQ(set_param("debug_flags", "1"), 0);
	mark();
	run(0);
	EXPECT_EQ(count("I/O error ignored"), 0);
	run(-EIO);
	run(-EIO);
	EXPECT_EQ(count("I/O error ignored, continue with cache memory"), 1);
	// One second past the hour, so the next error opens a new window and is logged again.
	ksim_clock_advance_seconds(3601);
	run(-EIO);
	EXPECT_EQ(count("I/O error ignored, continue with cache memory"), 2);
	ASSERT_EQ(set_param("debug_flags", "0"), 0);
	// The window is over once more, so the missing note is due to the cleared debug flag and not
	// to the rate limit.
	ksim_clock_advance_seconds(3601);
	run(-EIO);
	EXPECT_EQ(count("I/O error ignored"), 2);
	ASSERT_EQ(ksim_module_mem_counts(ZS_MODULE, &now), 0);
	// All five runs must have freed their context and work item, whether or not they had an error
	// or logged it.
	EXPECT_EQ(now.objects, base.objects);
	EXPECT_EQ(now.bytes, base.bytes);
}

} // namespace
