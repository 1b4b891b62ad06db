// Test support for the I/O module of zelsnap.ko (handles, chunk cache, asynchronous
// I/O): the module's I/O entry points resolved by name, and small synchronous helpers
// built on them. Tests call the module from host threads, which ksim treats as tasks.
#ifndef ZS_IOMOD_H
#define ZS_IOMOD_H

#include "zelsnap_fixture.h"

#include <cstring>
#include <string>
#include <vector>

#include <ksim/block.h>
#include <ksim/clock.h>
#include <ksim/disk.h>
#include <ksim/dmesg.h>
#include <ksim/faults.h>

#include "core/asyncio.h"
#include "core/cache_internal.h"
#include "core/qxsnap.h"
#include "core/qxsworker.h"

struct ZsIoApi {
	decltype(&qxs_open) open;
	decltype(&qxs_close) close;
	decltype(&qxs_setpos) setpos;
	decltype(&intersection) intersect;
	decltype(&get_bdev_start_sect) start_sect;
	decltype(&get_bdev_capacity) capacity;

	decltype(&qxs_get_iocache) get;
	decltype(&qxs_find_iocache) find;
	decltype(&qxs_put_iocache) put;
	decltype(&cache_get) ref;
	decltype(&cache_put) unref;
	decltype(&invalidate_caches) invalidate;
	decltype(&qxs_get_dirtypersistent_cache) dirtypersistent;
	decltype(&qxs_buffer_addr) buffer;
	decltype(&qxs_cache_set_flags) set_flags;
	decltype(&qxs_cache_clear_flags) clear_flags;

	decltype(&start_io_context) start;
	decltype(&__setup_work_on_endio) setup_woe;
	decltype(&end_io_context) end;
	decltype(&end_io_context_wait) end_wait;
	decltype(&qxs_aread) aread;
	decltype(&qxs_awrite) awrite;
	decltype(&queue_qxswork) queue;
	decltype(&flush_qxsworkqueue) flush;

	qxs_vars_struct *vars;
	int *dynamic_limit;
	list_head *all_caches;
	list_head *reuse_caches;
	int *dirty_or_failed;
	spinlock_t *all_caches_lock;
	qxs_workqueue_struct *top, *bot, *trc;

	void resolve()
	{
		open = ZS_SYM(qxs_open);
		close = ZS_SYM(qxs_close);
		setpos = ZS_SYM(qxs_setpos);
		intersect = ZS_SYM(intersection);
		start_sect = ZS_SYM(get_bdev_start_sect);
		capacity = ZS_SYM(get_bdev_capacity);
		get = ZS_SYM(qxs_get_iocache);
		find = ZS_SYM(qxs_find_iocache);
		put = ZS_SYM(qxs_put_iocache);
		ref = ZS_SYM(cache_get);
		unref = ZS_SYM(cache_put);
		invalidate = ZS_SYM(invalidate_caches);
		dirtypersistent = ZS_SYM(qxs_get_dirtypersistent_cache);
		buffer = ZS_SYM(qxs_buffer_addr);
		set_flags = ZS_SYM(qxs_cache_set_flags);
		clear_flags = ZS_SYM(qxs_cache_clear_flags);
		start = ZS_SYM(start_io_context);
		setup_woe = ZS_SYM(__setup_work_on_endio);
		end = ZS_SYM(end_io_context);
		end_wait = ZS_SYM(end_io_context_wait);
		aread = ZS_SYM(qxs_aread);
		awrite = ZS_SYM(qxs_awrite);
		queue = ZS_SYM(queue_qxswork);
		flush = ZS_SYM(flush_qxsworkqueue);
		vars = ZS_SYM(qxs_vars);
		dynamic_limit = ZS_SYM(dynamic_cache_limit);
		all_caches = ZS_SYM(qxs_all_caches);
		reuse_caches = zs_sym<list_head>("qxs_reuse_caches");
		dirty_or_failed = ZS_SYM(qxs_caches_dirty_or_failed);
		all_caches_lock = ZS_SYM(qxs_all_caches_lock);
		top = *ZS_SYM(qxsw_top);
		bot = *ZS_SYM(qxsw_bot);
		trc = *ZS_SYM(qxsw_trc);
	}
};

static inline unsigned long zs_cache_flags(const qxs_cache *c)
{
	return __atomic_load_n(&c->flags, __ATOMIC_ACQUIRE);
}

static inline int zs_cache_refs(qxs_cache *c)
{
	return __atomic_load_n(&c->ref_count.counter, __ATOMIC_ACQUIRE);
}

static inline int zs_cache_error(qxs_cache *c)
{
	return __atomic_load_n(&c->error.counter, __ATOMIC_ACQUIRE);
}

class ZsIoTest : public ZelsnapTest
{
      protected:
	ZsIoApi io{};
	// The handle of the disk that open_h opened; closed by TearDown while the module is loaded.
	qxs_io_handle *h = nullptr;

	void TearDown() override
	{
		if (h && loaded())
			io.close(h, 0);
		h = nullptr;
		ZelsnapTest::TearDown();
	}

	void load_io(const std::vector<std::string> &args = {})
	{
		load_ok(args);
		io.resolve();
	}

	// A RAM disk of `sectors` whose sector s holds the 512-byte pattern of (tag, s).
	void make_disk(const char *name, uint64_t sectors, unsigned tag = 0)
	{
		ASSERT_NO_FATAL_FAILURE(make_disks({{name, sectors}}));
		std::vector<uint8_t> buf(sectors * 512);
		for (uint64_t s = 0; s < sectors; s++)
			fill_sector(&buf[s * 512], tag, s);
		ASSERT_NO_FATAL_FAILURE(poke(name, 0, buf));
	}

	static void fill_sector(unsigned char *p, unsigned tag, uint64_t s)
	{
		for (unsigned i = 0; i < 512; i++)
			p[i] = (unsigned char)(tag * 31 + s * 7 + i / 8);
	}

	// Whether buf holds the pattern of sectors [s, s + n).
	static bool has_pattern(const char *buf, unsigned tag, uint64_t s, unsigned n)
	{
		unsigned char want[512];
		for (unsigned k = 0; k < n; k++) {
			fill_sector(want, tag, s + k);
			if (memcmp(buf + 512 * k, want, 512) != 0)
				return false;
		}
		return true;
	}

	static bool all_zero(const char *buf, size_t n)
	{
		for (size_t i = 0; i < n; i++)
			if (buf[i])
				return false;
		return true;
	}

	qxs_io_handle *open_dev(const std::string &path, int mode = 3, int invalidate = 0)
	{
		std::string p = path;
		qxs_io_handle *h = io.open(&p[0], mode, invalidate);
		EXPECT_FALSE(IS_ERR(h)) << path << ": " << PTR_ERR(h) << "\n" << log();
		return IS_ERR(h) ? nullptr : h;
	}

	qxs_cache *chunk(qxs_io_handle *dev, uint64_t sector)
	{
		io_pos pos;
		io.setpos(dev, sector, &pos);
		return io.get(&pos);
	}

	// h: disk opened read-write (fatal on failure).
	void open_h(const char *disk = "sda")
	{
		h = open_dev(std::string("/dev/") + disk, 3);
		ASSERT_NE(h, nullptr);
	}

	// The cache entry of h's chunk at sector, which must be had.
	qxs_cache *must_get(uint64_t sector)
	{
		qxs_cache *c = chunk(h, sector);
		EXPECT_NE(c, nullptr) << "sector " << sector << "\n" << log();
		return c;
	}

	// One read or write of c in a context of its own, waited for.
	void sync_read(qxs_cache *c)
	{
		qxs_io_context ctx{};
		io.start(&ctx);
		io.setup_woe(nullptr, &ctx, nullptr, nullptr, nullptr);
		io.aread(c, &ctx);
		io.end_wait(&ctx);
	}

	void sync_write(qxs_cache *c)
	{
		qxs_io_context ctx{};
		io.start(&ctx);
		io.setup_woe(nullptr, &ctx, nullptr, nullptr, nullptr);
		io.awrite(c, &ctx);
		io.end_wait(&ctx);
	}

	long stat(unsigned long qxs_vars_struct::*m)
	{
		return (long)__atomic_load_n(&(io.vars->*m), __ATOMIC_RELAXED);
	}

	int ivar(int qxs_vars_struct::*m)
	{
		return __atomic_load_n(&(io.vars->*m), __ATOMIC_RELAXED);
	}
};

#endif
