// The chunk cache: lookup-or-allocate, LRU order and recycling, growth and shrinking,
// invalidation, the dirty-persistent walk, truncation at the device end, and the stop
// of the I/O module with pages still being written.
#include "zs_iomod.h"

#include <linux/mm.h>
#include <linux/slab.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace
{

class CacheTest : public ZsIoTest
{
      protected:
	void start(const std::vector<std::string> &args)
	{
		if (!ksim_disk_bdev("sda")) {
			ASSERT_NO_FATAL_FAILURE(make_disk("sda", 4096, 1));
		}
		ASSERT_NO_FATAL_FAILURE(load_io(args));
		ASSERT_NO_FATAL_FAILURE(open_h());
	}

	// The entries of a list of the cache, front (most recent) to back, under its lock.
	std::vector<qxs_cache *> walk(list_head *head, bool reuse_links)
	{
		std::vector<qxs_cache *> v;
		spin_lock(io.all_caches_lock);
		for (list_head *p = head->next; p != head; p = p->next)
			v.push_back(reuse_links ? list_entry(p, qxs_cache, reuse_list)
						: list_entry(p, qxs_cache, ac_list));
		spin_unlock(io.all_caches_lock);
		return v;
	}

	// Every entry, and the candidates for reuse.
	std::vector<qxs_cache *> lru()
	{
		return walk(io.all_caches, false);
	}

	std::vector<qxs_cache *> reuse()
	{
		return walk(io.reuse_caches, true);
	}

	// through the module, which counts the entries that are dirty or failed
	void set_flags(qxs_cache *c, unsigned long f)
	{
		io.set_flags(c, f);
	}

	void clear_flags(qxs_cache *c, unsigned long f)
	{
		io.clear_flags(c, f);
	}
};

TEST_F(CacheTest, IoModuleStartFailsWithoutItsBioPool)
{
	ksim_fault_inject(KSIM_FAULT_BIOSET_CREATE, 0, 1, 0);
	EXPECT_EQ(load(), -ENOMEM);
	EXPECT_TRUE(has_line("<3>zelsnap: cannot allocate bios")) << log();
	EXPECT_FALSE(loaded());
}

TEST_F(CacheTest, SameChunkGivesSameEntryAndStaysAfterRelease)
{
	ASSERT_NO_FATAL_FAILURE(start({}));
	qxs_cache *a = must_get(16);
	qxs_cache *b = must_get(16);
	ASSERT_EQ(a, b);
	EXPECT_EQ(zs_cache_refs(a), 2);
	EXPECT_EQ(ivar(&qxs_vars_struct::num_active_caches), 1);
	EXPECT_EQ(ivar(&qxs_vars_struct::max_active_caches), 1);
	EXPECT_EQ(ivar(&qxs_vars_struct::current_cache_size), 1);
	EXPECT_EQ(zs_cache_flags(a), (unsigned long)CACHE_INVALID);
	EXPECT_EQ(a->pos.size, 4096ul);
	EXPECT_TRUE(all_zero(io.buffer(a), 4096)) << "a new entry's page is zero-filled";

	io.put(a);
	io.put(b);
	EXPECT_EQ(zs_cache_refs(a), 0);
	EXPECT_EQ(ivar(&qxs_vars_struct::num_active_caches), 0);
	EXPECT_EQ(ivar(&qxs_vars_struct::max_active_caches), 1);
	io_pos pos;
	io.setpos(h, 16, &pos);
	EXPECT_EQ(io.find(&pos), a) << "an unreferenced entry stays for reuse";

	// a valid entry is found again without I/O
	qxs_cache *c = must_get(16);
	sync_read(c);
	ksim_disk_reset_stats("sda");
	io.put(c);
	c = must_get(16);
	ASSERT_EQ(c, a);
	sync_read(c);
	EXPECT_EQ(stats("sda").read_bios, 0u);
	EXPECT_TRUE(has_pattern(io.buffer(c), 1, 16, 8));
	io.put(c);

	// the null cases do nothing
	io.ref(nullptr);
	io.unref(nullptr);
	io.put(nullptr);
}

TEST_F(CacheTest, ChunkAtTheDeviceEndIsTruncated)
{
	ASSERT_NO_FATAL_FAILURE(make_disk("sdb", 2048, 2));
	ASSERT_EQ(ksim_part_create("sdb", 1, 40, 1003), 1);
	ASSERT_NO_FATAL_FAILURE(start({}));
	qxs_io_handle *p = open_dev("/dev/sdb1", 1);
	ASSERT_NE(p, nullptr);
	struct ksim_disk_info info {
	};
	ASSERT_EQ(ksim_disk_info("sdb1", &info), 0);
	const std::string dev =
	    "dev(" + std::to_string(info.major) + ":" + std::to_string(info.minor) + ")";

	for (int round = 1; round <= 2; round++) {
		qxs_cache *c = chunk(p, 1000);
		ASSERT_NE(c, nullptr);
		EXPECT_EQ(c->pos.size, 1536ul);
		EXPECT_EQ(count("<4>zelsnap: I/O size truncated to size=1536 sector=3e8 " + dev),
			  round);
		ksim_disk_reset_stats("sdb1");
		sync_read(c);
		EXPECT_EQ(zs_cache_error(c), 0);
		if (round == 1) {
			EXPECT_EQ(stats("sdb1").read_sectors, 3u);
		}
		// sectors 1000..1002 of the partition are sectors 1040..1042 of the disk
		EXPECT_TRUE(has_pattern(io.buffer(c), 2, 1040, 3));
		EXPECT_TRUE(all_zero(io.buffer(c) + 1536, 4096 - 1536));
		io.put(c);
	}

	EXPECT_EQ(chunk(p, 1008), nullptr);
	EXPECT_TRUE(has_line("<4>zelsnap: I/O size truncated to size=0 sector=3f0 " + dev))
	    << log();
	EXPECT_EQ(chunk(p, 4), nullptr);
	EXPECT_TRUE(has_line("<3>zelsnap: unaligned I/O: sector=4 " + dev)) << log();
	EXPECT_EQ(ivar(&qxs_vars_struct::current_cache_size), 1);
	io.close(p, 0);
}

TEST_F(CacheTest, RecyclesLeastRecentlyUsedFreeEntry)
{
	ASSERT_NO_FATAL_FAILURE(start({"cache_size_limit=4", "debug_flags=5"}));
	qxs_cache *e[4];
	for (int i = 0; i < 4; i++) {
		e[i] = must_get(8 * i);
		sync_read(e[i]);
		io.put(e[i]);
	}
	EXPECT_EQ(count("): allocating new cache entry for sda "), 4);
	io.put(must_get(0)); // most recent again: the order is now 0, 24, 16, 8
	EXPECT_EQ(lru(), (std::vector<qxs_cache *>{e[0], e[3], e[2], e[1]}));

	// a referenced, a failed and a dirty entry are passed over
	qxs_cache *held = must_get(8);
	EXPECT_EQ(lru(), (std::vector<qxs_cache *>{e[1], e[0], e[3], e[2]}));
	set_flags(e[2], CACHE_ERROR);
	set_flags(e[3], CACHE_DIRTY);
	mark();
	qxs_cache *n = must_get(0x100);
	ASSERT_EQ(n, e[0]) << "the least recently used free entry";
	EXPECT_EQ(count("): recycle cache entry of sda 0 for sda 100"), 1) << log();
	EXPECT_EQ(zs_cache_flags(n), (unsigned long)CACHE_INVALID);
	EXPECT_EQ(n->pos.sector, 0x100u);
	EXPECT_EQ(ivar(&qxs_vars_struct::current_cache_size), 4);
	io_pos pos;
	io.setpos(h, 0, &pos);
	EXPECT_EQ(io.find(&pos), nullptr) << "the old chunk has no entry any more";
	EXPECT_EQ(lru().front(), n);
	// its page is reused as it is, and the next read fills it from the new chunk
	sync_read(n);
	EXPECT_TRUE(has_pattern(io.buffer(n), 1, 0x100, 8));
	io.put(n);
	io.put(held);
	clear_flags(e[2], CACHE_ERROR);
	clear_flags(e[3], CACHE_DIRTY);
}

// Idle entries that are dirty or failed (memory-only pages above all) leave the reuse
// walk the first time it meets them, so no later reuse or shrink passes them again; a
// lookup or an invalidation puts them back in their place. The shrink check counts them
// as their flags change.
TEST_F(CacheTest, IdleDirtyEntriesLeaveTheReuseWalkUntilUsedOrInvalidated)
{
	ASSERT_NO_FATAL_FAILURE(start({"cache_size_limit=8"}));
	std::vector<qxs_cache *> e;
	for (int i = 0; i < 8; i++) {
		e.push_back(must_get(8 * i));
		sync_read(e[i]);
	}
	for (int i = 0; i < 6; i++) {
		io.set_flags(e[i], CACHE_ON_MEMORY);
		sync_write(e[i]); // a memory-only write leaves the entry dirty for good
	}
	io.set_flags(e[6], CACHE_ERROR);
	io.clear_flags(e[6], CACHE_ERROR);
	EXPECT_EQ(*io.dirty_or_failed, 6);
	for (qxs_cache *c : e)
		io.put(c);
	EXPECT_EQ(reuse(), lru());

	// the back of the list is e0 .. e5: the first reuse passes them and parks them
	qxs_cache *n = must_get(0x100);
	ASSERT_EQ(n, e[6]);
	EXPECT_EQ(reuse(), (std::vector<qxs_cache *>{n, e[7]}));
	EXPECT_EQ(lru().size(), 8u) << "every entry stays in the list";
	io.put(n);
	qxs_cache *m = must_get(0x108);
	ASSERT_EQ(m, e[7]);
	EXPECT_EQ(reuse(), (std::vector<qxs_cache *>{m, n}));
	io.put(m);

	// a lookup of a parked entry makes it the most recent candidate again
	qxs_cache *again = must_get(8 * 2);
	ASSERT_EQ(again, e[2]);
	EXPECT_EQ(reuse(), (std::vector<qxs_cache *>{e[2], m, n}));
	io.put(again);
	// with every candidate referenced, the cache grows instead of taking a parked entry
	std::vector<qxs_cache *> held;
	for (int i = 0; i < 4; i++)
		held.push_back(must_get(0x200 + 8 * i));
	EXPECT_EQ(*io.dynamic_limit, 8 + 512);
	for (qxs_cache *c : held)
		EXPECT_TRUE(std::find(e.begin(), e.begin() + 6, c) == e.begin() + 6) << "parked";
	for (qxs_cache *c : held)
		io.put(c);

	// invalidation leaves nothing dirty: every entry is a candidate again, in list order
	qxs_io_handle *inv = open_dev("/dev/sda", 1, 1);
	ASSERT_NE(inv, nullptr);
	EXPECT_EQ(*io.dirty_or_failed, 0);
	EXPECT_EQ(reuse(), lru());
	io.close(inv, 0);
}

TEST_F(CacheTest, GrowsInWholeStepsUpToTheMaximum)
{
	struct Case {
		int extend, max;
		std::vector<int> limits; // dynamic_cache_limit after each growth, until refused
	} cases[] = {
	    {2, 8, {6, 8}}, {3, 8, {7, 10}}, // the step that passes the maximum is applied whole
	};
	for (const Case &k : cases) {
		SCOPED_TRACE("extend " + std::to_string(k.extend));
		ASSERT_NO_FATAL_FAILURE(
		    start({"cache_size_limit=4", "cache_extend_size=" + std::to_string(k.extend),
			   "max_cache_limit=" + std::to_string(k.max), "cache_size_underlimit=0"}));
		std::vector<qxs_cache *> held;
		uint64_t s = 0;
		for (int i = 0; i < 4; i++, s += 8)
			held.push_back(must_get(s));
		EXPECT_EQ(*io.dynamic_limit, 4);
		for (int limit : k.limits) {
			while (ivar(&qxs_vars_struct::current_cache_size) < limit) {
				qxs_cache *c = must_get(s);
				s += 8;
				ASSERT_NE(c, nullptr);
				held.push_back(c);
				EXPECT_EQ(*io.dynamic_limit, limit);
			}
		}
		const int step = std::max(k.extend, 1);
		EXPECT_EQ(count("<4>zelsnap: extend cache size by " + std::to_string(step)), 1)
		    << "only the first growth is logged";
		EXPECT_EQ(count("<4>zelsnap: extend cache size by"), 1);
		for (int i = 1; i <= 2; i++) {
			EXPECT_EQ(chunk(h, s), nullptr);
			EXPECT_EQ(count("<3>zelsnap: cache size is exceeded its maximum limit"), i);
		}

		// without a maximum the cache grows on
		ASSERT_EQ(set_param("max_cache_limit", "0"), 0);
		for (int i = 0; i < 3 * step; i++, s += 8) {
			qxs_cache *c = must_get(s);
			ASSERT_NE(c, nullptr);
			held.push_back(c);
		}
		EXPECT_EQ(*io.dynamic_limit, k.limits.back() + 3 * step);
		for (qxs_cache *c : held)
			io.put(c);
		io.close(h, 0);
		h = nullptr;
		ASSERT_EQ(unload(), 0);
		mark();
	}
}

TEST_F(CacheTest, GrowthSaturatesInsteadOfWrapping)
{
	ASSERT_NO_FATAL_FAILURE(start({"cache_size_limit=4", "cache_extend_size=2147483647",
				       "max_cache_limit=16", "cache_size_underlimit=0"}));
	std::vector<qxs_cache *> held;
	for (int i = 0; i < 6; i++) {
		qxs_cache *c = must_get(8 * i);
		ASSERT_NE(c, nullptr);
		held.push_back(c);
	}
	EXPECT_EQ(*io.dynamic_limit, INT_MAX) << "one whole step, saturated";
	EXPECT_EQ(count("<4>zelsnap: extend cache size by 2147483647"), 1);
	for (qxs_cache *c : held)
		io.put(c);
}

TEST_F(CacheTest, ShrinksBackOnceFewEntriesAreBusy)
{
	ASSERT_NO_FATAL_FAILURE(start({"cache_size_limit=4", "cache_extend_size=4",
				       "max_cache_limit=16", "cache_size_underlimit=4"}));
	std::vector<qxs_cache *> e;
	for (int i = 0; i < 8; i++)
		e.push_back(must_get(8 * i));
	ASSERT_EQ(*io.dynamic_limit, 8);
	set_flags(e[1], CACHE_DIRTY); // busy: neither counted free nor freed
	mark();
	// busy entries: 8 referenced; the shrink runs once referenced + dirty < 4
	for (int i = 0; i < 5; i++)
		io.put(e[i]);
	EXPECT_EQ(count("shrink cache size"), 0) << "3 referenced + 1 dirty is not below 4";
	io.put(e[5]);
	EXPECT_TRUE(has_line("<6>zelsnap: shrink cache size (current limit=8, target limit=4)"))
	    << log();
	EXPECT_TRUE(has_line("<6>zelsnap:     shrunk limit=4")) << log();
	EXPECT_EQ(*io.dynamic_limit, 4);
	EXPECT_EQ(ivar(&qxs_vars_struct::current_cache_size), 4);
	// freed from the least recently used end, skipping the dirty entry
	EXPECT_EQ(lru(), (std::vector<qxs_cache *>{e[7], e[6], e[5], e[1]}));
	io.put(e[6]);
	io.put(e[7]);
	EXPECT_EQ(count("shrink cache size"), 1) << "not below the start limit again";

	// after a shrink the next growth is logged again
	clear_flags(e[1], CACHE_DIRTY);
	std::vector<qxs_cache *> held;
	for (int i = 0; i < 5; i++)
		held.push_back(must_get(0x800 + 8 * i));
	EXPECT_EQ(count("<4>zelsnap: extend cache size by 4"), 1) << log();
	for (qxs_cache *c : held)
		io.put(c);
}

TEST_F(CacheTest, InvalidationMarksUnreferencedEntriesOfTheDevice)
{
	ASSERT_NO_FATAL_FAILURE(make_disk("sdb", 64, 2));
	ASSERT_NO_FATAL_FAILURE(start({"debug_flags=1"}));
	qxs_io_handle *other = open_dev("/dev/sdb", 1);
	ASSERT_NE(other, nullptr);

	qxs_cache *used = must_get(0), *dirty = must_get(8), *valid = must_get(16);
	qxs_cache *fresh = must_get(24), *elsewhere = chunk(other, 0);
	ASSERT_NE(elsewhere, nullptr);
	for (qxs_cache *c : {used, dirty, valid, elsewhere})
		sync_read(c);
	set_flags(dirty, CACHE_DIRTY | CACHE_PERSISTENT | CACHE_ON_MEMORY | CACHE_ERROR);
	for (qxs_cache *c : {dirty, valid, fresh, elsewhere})
		io.put(c);

	mark();
	qxs_io_handle *again = open_dev("/dev/sda", 1, 1); // opening with invalidation
	ASSERT_NE(again, nullptr);
	EXPECT_TRUE(has_line("<4>zelsnap: 1 outstandings")) << log();
	EXPECT_EQ(count("): 2 caches freeable"), 1) << log();
	EXPECT_EQ(zs_cache_flags(used), 0ul) << "a referenced entry keeps its state";
	EXPECT_EQ(zs_cache_flags(dirty), (unsigned long)CACHE_INVALID);
	EXPECT_EQ(zs_cache_flags(valid), (unsigned long)CACHE_INVALID);
	EXPECT_EQ(zs_cache_flags(fresh), (unsigned long)CACHE_INVALID);
	EXPECT_EQ(zs_cache_flags(elsewhere), 0ul) << "another device is not touched";

	// an invalidated entry is read again at its next use
	ksim_disk_reset_stats("sda");
	qxs_cache *c = must_get(16);
	ASSERT_EQ(c, valid);
	sync_read(c);
	EXPECT_EQ(stats("sda").read_bios, 1u);
	io.put(c);

	// closing with invalidation does the same before the device is released
	c = must_get(16);
	sync_read(c);
	io.put(c);
	EXPECT_EQ(zs_cache_flags(valid), 0ul);
	mark();
	io.close(again, 1);
	EXPECT_TRUE(has_line("<4>zelsnap: 1 outstandings")) << log();
	EXPECT_EQ(zs_cache_flags(valid), (unsigned long)CACHE_INVALID);
	io.put(used);
	io.close(other, 0);
}

TEST_F(CacheTest, DirtyPersistentWalkFollowsListOrderAndSurvivesFreedCursor)
{
	ASSERT_NO_FATAL_FAILURE(start({}));
	EXPECT_EQ(io.dirtypersistent(), nullptr) << "empty cache";
	std::vector<qxs_cache *> e;
	for (int i = 0; i < 6; i++)
		e.push_back(must_get(8 * i));
	for (qxs_cache *c : e)
		io.put(c);
	EXPECT_EQ(io.dirtypersistent(), nullptr) << "no dirty persistent entry";

	// list order (front to back) is e5 .. e0; mark e4, e2, e1 (persistent alone is not enough)
	for (int i : {4, 2, 1})
		set_flags(e[i], CACHE_DIRTY | CACHE_PERSISTENT);
	set_flags(e[3], CACHE_PERSISTENT);
	for (int round = 0; round < 2; round++) {
		for (int i : {4, 2, 1}) {
			qxs_cache *c = io.dirtypersistent();
			ASSERT_EQ(c, e[i]) << "round " << round;
			EXPECT_EQ(zs_cache_refs(c), 1);
			io.put(c);
		}
		EXPECT_EQ(io.dirtypersistent(), nullptr) << "end of the walk";
	}

	// the cursor's entry is written, released and freed between two calls
	qxs_cache *c = io.dirtypersistent();
	ASSERT_EQ(c, e[4]);
	clear_flags(c, CACHE_DIRTY);
	io.put(c);
	auto free_cache = ZS_SYM(__free_cache);
	spin_lock(io.all_caches_lock);
	EXPECT_EQ(free_cache(c), 1);
	spin_unlock(io.all_caches_lock);
	e[4] = nullptr;
	// the walk goes on where the freed entry was
	c = io.dirtypersistent();
	EXPECT_EQ(c, e[2]);
	io.put(c);
	c = io.dirtypersistent();
	EXPECT_EQ(c, e[1]);
	io.put(c);
	EXPECT_EQ(io.dirtypersistent(), nullptr);
	for (int i : {2, 1})
		clear_flags(e[i], CACHE_DIRTY);
}

#if ZELSNAP_RELEASE_CODE >= KERNEL_VERSION(1, 0, 2)
// The stop waits for an entry whose I/O is still in flight, with the waiting line
// once per 100 s and, for a dirty persistent page, the skip line at every pass.
class CacheStopTest : public CacheTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P(CacheStopTest, StopWaitsForPendingIo)
{
	const bool persistent_write = GetParam();
	ASSERT_NO_FATAL_FAILURE(start({}));
	qxs_cache *c = must_get(0x40);
	ASSERT_EQ(ksim_disk_hold("sda", 1), 0);
	qxs_io_context ctx{};
	io.start(&ctx);
	io.setup_woe(nullptr, &ctx, nullptr, nullptr, nullptr);
	if (persistent_write) {
		set_flags(c, CACHE_PERSISTENT);
		memset(io.buffer(c), 0x5a, 4096);
		io.awrite(c, &ctx);
	} else {
		io.aread(c, &ctx);
	}
	io.end(&ctx); // nobody waits: the stop has to
	io.put(c);
	io.close(h, 0);
	h = nullptr;
	ASSERT_EQ(ksim_disk_wait_held("sda", 1, 10000), 0);

	std::atomic<int> rc{1};
	std::thread t([&] { rc = unload(); });
	const std::string skip =
	    "<4>zelsnap: freeing cache (sector = 40 on dev(8:0)) is dirty and persistent. skip";
	ASSERT_TRUE(wait_for("waiting for pending, context-disconnected, I/O completed")) << log();
	EXPECT_EQ(count("waiting for pending, context-disconnected, I/O completed"), 1);
	if (persistent_write) {
		ASSERT_TRUE(wait_for(skip)) << log();
		// one skip line at every one-second pass
		for (int pass = 2; pass <= 3; pass++) {
			unsigned long long seq = ksim_dmesg_seq();
			ksim_clock_advance_seconds(1);
			ASSERT_EQ(ksim_dmesg_wait_for(seq, skip.c_str(), 10000), 1) << log();
		}
	}
	EXPECT_EQ(count("waiting for pending, context-disconnected, I/O completed"), 1)
	    << "the notice waits 100 s";
	unsigned long long seq = ksim_dmesg_seq();
	ksim_clock_advance_seconds(101);
	ASSERT_EQ(ksim_dmesg_wait_for(
		      seq, "waiting for pending, context-disconnected, I/O completed", 10000),
		  1)
	    << log();
	EXPECT_TRUE(rc == 1) << "the stop must wait for the I/O";
	ASSERT_EQ(ksim_disk_hold("sda", 0), 0);
	t.join();
	EXPECT_EQ(rc, 0);
	EXPECT_TRUE(has_line("<6>zelsnap: All dirty pages are now flushed")) << log();
	if (persistent_write) {
		std::vector<unsigned char> disk(4096);
		ASSERT_EQ(ksim_disk_peek("sda", 0x40, disk.data(), disk.size()), 0);
		EXPECT_EQ(disk[0], 0x5a);
		EXPECT_EQ(disk[4095], 0x5a);
	}
	EXPECT_EQ(count("waiting for pending, context-disconnected, I/O completed"), 2);
}

INSTANTIATE_TEST_SUITE_P(Io, CacheStopTest, ::testing::Values(true, false),
			 [](const ::testing::TestParamInfo<bool> &p) {
				 return p.param ? "PersistentWrite" : "PlainRead";
			 });
#endif

TEST_F(CacheTest, StopDropsDirtyPersistentPageThatCanNoLongerBeWritten)
{
	ASSERT_NO_FATAL_FAILURE(start({}));
	ASSERT_EQ(ksim_disk_fail("sda", 0, 8, KSIM_IO_WRITE, -EIO), 0);
	qxs_cache *c = must_get(0);
	set_flags(c, CACHE_PERSISTENT);
	sync_write(c);
	EXPECT_EQ(zs_cache_flags(c), (unsigned long)(CACHE_PERSISTENT | CACHE_DIRTY | CACHE_ERROR));
	io.put(c);
	io.close(h, 0);
	h = nullptr;
	ASSERT_EQ(ksim_wait_io_idle(10000), 0); // the completion has returned
	mark();
	ASSERT_EQ(unload(), 0);
	EXPECT_TRUE(has_line("<4>zelsnap: dropping cache (sector = 0 on dev(8:0)): dirty and "
			     "persistent, but no write is pending"))
	    << log();
	EXPECT_EQ(count("waiting for pending"), 0);
}

TEST_F(CacheTest, StopLeavesAnEntryThatIsStillHeld)
{
	ASSERT_NO_FATAL_FAILURE(start({}));
	qxs_cache *c = must_get(0);
	io.close(h, 0);
	h = nullptr;
	mark();
	ASSERT_EQ(unload(), 0);
	EXPECT_TRUE(has_line(
	    "<3>zelsnap: cache (sector = 0 on dev(8:0)) is still referenced (1). not freed"))
	    << log();
	// the holder still owns a whole entry; give its memory back by hand
	EXPECT_EQ(zs_cache_refs(c), 1);
	EXPECT_EQ(count("<3>ksim: module zelsnap leaked 1 object(s)"), 1) << log();
	__free_page(c->page);
	kfree(c);
	check_clean_ = false; // the loader rightly reported the entry as left behind
}

} // namespace
