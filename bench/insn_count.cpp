// The hot paths as counts of instructions, for bench/callgrind.sh: each case makes a
// fixed number of I/Os of one kind on a small machine, with callgrind's counters
// zeroed before its measured I/Os and dumped after them (under the case's name), so
// that the script can divide what each dump counts, in the module and in ksim, by the
// I/Os. Host load does not change the counts. Every measured I/O touches a chunk that
// no other measured I/O of its case touches, and the cache is smaller than a case's
// chunks, so that each is a miss as on a large device.
//
// Outside valgrind the cases run all the same (a quick check that they still work) and
// the program says how to get the counts.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS_AT(name) ((void)(name))
#endif

#include <ksim/boot.h>
#include <ksim/disk.h>
#include <ksim/dm.h>
#include <ksim/module.h>
#include <ksim/syscalls.h>

#include "tracker_header.h"

namespace
{

constexpr uint64_t kSectors = 131072; // 64 MiB: 16384 chunks
constexpr uint64_t kChunks = kSectors / 8;
constexpr size_t kChunk = 4096;
constexpr size_t kOps = 1024, kWarmup = 256;
constexpr const char *kCacheLimit = "cache_size_limit=512"; // below kOps: every I/O misses

struct Machine {
	int orig = -1, snap = -1, tracked = -1, raw = -1;
	std::vector<uint64_t> order; // the chunks in a fixed random order
	size_t next = 0;
	std::vector<uint8_t> buf = std::vector<uint8_t>(kChunk, 0x5a);
	void (*flush)(void *) = nullptr;
	void **trc = nullptr;

	bool build()
	{
		order.resize(kChunks);
		std::iota(order.begin(), order.end(), 0);
		std::shuffle(order.begin(), order.end(), std::mt19937_64(20261227));
		if (ksim_disk_create("sda", 2048 + kSectors) ||
		    ksim_part_create("sda", 1, 2048, kSectors) != 1 ||
		    ksim_disk_create("sdb", kSectors + 64) || ksim_disk_create("sdu", kSectors) ||
		    ksim_disk_create("sdv", 64) || ksim_disk_create("sdr", kSectors) ||
		    benchhdr::write_one_slot("sdv", "insn", 8))
			return false;
		std::vector<uint8_t> fill(1 << 20);
		for (uint64_t s = 0; s < kSectors; s += fill.size() / 512) {
			for (size_t i = 0; i < fill.size(); i++)
				fill[i] = (uint8_t)(s + i / 4096);
			for (const char *d : {"sda1", "sdu", "sdr"})
				if (ksim_disk_poke(d, s, fill.data(), fill.size()))
					return false;
		}
		const char *args[] = {"tracking_bitmap=/dev/sdv", kCacheLimit};
		if (ksim_insmod(ZELSNAP_KO, 2, args))
			return false;
		flush = (void (*)(void *))ksim_module_symbol("zelsnap", "flush_qxsworkqueue");
		trc = (void **)ksim_module_symbol("zelsnap", "qxsw_trc");
		typedef int (*enable_fn)(const char *, const char *, const uint8_t *);
		auto enable = (enable_fn)ksim_module_symbol("zelsnap", "qxs_enable_tracker");
		const uint8_t uuid[16] = {0xbe, 0x4c, 0x11, 0x01, 0, 0, 0x40, 0,
					  0x80, 0,    0,    0,	  0, 0, 0,    1};
		std::string table =
		    "0 " + std::to_string(kSectors) + " zelsnap insn /dev/sda1 /dev/sdb";
		if (!flush || !trc || !enable || enable("insn", "/dev/sdu", uuid) ||
		    ksim_dm_create("insn", table.c_str()))
			return false;
		orig = ksim_open("/dev/sda1", KSIM_O_RDWR);
		snap = ksim_open("/dev/mapper/insn", KSIM_O_RDONLY);
		tracked = ksim_open("/dev/sdu", KSIM_O_RDWR);
		raw = ksim_open("/dev/sdr", KSIM_O_RDWR);
		return orig >= 0 && snap >= 0 && tracked >= 0 && raw >= 0;
	}

	// the next n chunks of the order: no other case's I/O has touched them
	std::vector<uint64_t> fresh(size_t n)
	{
		std::vector<uint64_t> v(order.begin() + (long)next,
					order.begin() + (long)(next + n));
		next += n;
		return v;
	}

	bool io(int fd, bool write, const std::vector<uint64_t> &at)
	{
		for (uint64_t c : at) {
			int64_t off = (int64_t)(c * kChunk);
			long r = write ? ksim_pwrite(fd, buf.data(), kChunk, off)
				       : ksim_pread(fd, buf.data(), kChunk, off);
			if (r != (long)kChunk) {
				fprintf(stderr, "I/O at chunk %llu: %ld\n", (unsigned long long)c,
					r);
				return false;
			}
		}
		return true;
	}

	// the tracker's bit sets of the writes so far have run
	void settle()
	{
		flush(*trc);
	}
};

struct Case {
	const char *name;
	int fd;
	bool write;
	std::vector<uint64_t> warm, at;
};

} // namespace

int main()
{
	ksim_boot();
	Machine m;
	if (!m.build()) {
		fprintf(stderr, "insn_count: cannot set up the disks, the module or its hookups\n");
		return 1;
	}
	// chunks first written by the first-write case: then saved for the rewrite and the
	// saved read
	std::vector<uint64_t> saved_warm = m.fresh(kWarmup), saved = m.fresh(kOps);
	std::vector<Case> cases = {
	    {"raw_write", m.raw, true, m.fresh(kWarmup), m.fresh(kOps)},
	    {"raw_read", m.raw, false, m.fresh(kWarmup), m.fresh(kOps)},
	    {"tracked_write", m.tracked, true, m.fresh(kWarmup), m.fresh(kOps)},
	    {"first_write", m.orig, true, saved_warm, saved},
	    {"rewrite", m.orig, true, saved_warm, saved},
	    {"snapshot_read_saved", m.snap, false, saved_warm, saved},
	    {"snapshot_read_unsaved", m.snap, false, m.fresh(kWarmup), m.fresh(kOps)},
	};
	int failed = 0;
	for (Case &c : cases) {
		auto t0 = std::chrono::steady_clock::now();
		bool ok = m.io(c.fd, c.write, c.warm);
		m.settle();
		CALLGRIND_ZERO_STATS;
		ok = ok && m.io(c.fd, c.write, c.at);
		m.settle();
		CALLGRIND_DUMP_STATS_AT(c.name);
		double us =
		    std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
			.count();
		printf("%-22s %zu I/Os%s (%.1f us each with warm-up)\n", c.name, c.at.size(),
		       ok ? "" : " FAILED", us / (double)(c.warm.size() + c.at.size()));
		failed += !ok;
	}
	if (!RUNNING_ON_VALGRIND)
		printf("instruction counts: run bench/callgrind.sh\n");
	ksim_close(m.orig);
	ksim_close(m.snap);
	ksim_close(m.tracked);
	ksim_close(m.raw);
	ksim_dm_remove_all();
	ksim_rmmod("zelsnap");
	return failed ? 1 : 0;
}
