/*
 * Sets up the simulated machine for the fuzz targets and turns broken invariants into aborts. A
 * typical target boots once, takes a baseline, loads the module, runs its input and perhaps the
 * snapshot workload, then unloads and compares against the baseline. The disks outlive an input:
 * the partitions are filled at boot alone, so the workload puts back the chunk it overwrites. The
 * checks wait for bios to drain before they look at open disks or leftovers.
 */
#include "fuzz_env.h"

#include "machine/zs_machine.h"

#include <ksim/block.h>
#include <ksim/boot.h>
#include <ksim/disk.h>
#include <ksim/dm.h>
#include <ksim/dmesg.h>
#include <ksim/module.h>
#include <ksim/syscalls.h>

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace fuzzenv
{

const char *const kModule = ZELSNAP_KO;
const char *const kCoverageModule = ZELSNAP_COV_KO;

static const uint64_t kPartStart = 2048, kPartSectors = 8192;

// Mixes partition, sector and byte index, so data from a wrong place usually differs; the sum
// wraps modulo 256. Byte 0 of sector 0 of sda1 is 29 + 1 = 30.
uint8_t pattern(int part, uint64_t sector, size_t i)
{
	return (uint8_t)(sector * 131 + i * 7 + (uint64_t)part * 29 + 1);
}

static void fill_part(const char *name, int part)
{
	std::vector<uint8_t> buf(kPartSectors * 512);
	for (uint64_t s = 0; s < kPartSectors; s++)
		for (size_t i = 0; i < 512; i++)
			buf[s * 512 + i] = pattern(part, s, i);
	if (ksim_disk_poke(name, 0, buf.data(), buf.size()))
		fail("cannot fill %s", name);
}

void boot()
{
	static bool booted;
	if (booted)
		return;
	booted = true;
	ksim_boot();
	std::string err = zs_make_disks({
	    {"sda", 32768, {{kPartStart, kPartSectors}, {kPartStart + kPartSectors, kPartSectors}}},
	    {"sdb", 40960},
	    {"sdc", 40960},
	    {"sdd", 64},
	});
	if (!err.empty())
		fail("cannot make the disks: %s", err.c_str());
	fill_part("sda1", 1);
	fill_part("sda2", 2);
}

void write_empty_tracker_table()
{
	std::vector<uint8_t> hdr = zs_tracker_header(0, 0, {});
	if (ksim_disk_poke("sdc", 0, hdr.data(), hdr.size()))
		fail("cannot write the tracking-bitmap header");
}

void fail(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	fprintf(stderr, "fuzz invariant broken: ");
	vfprintf(stderr, fmt, ap);
	fprintf(stderr, "\n");
	va_end(ap);
	std::string log = ksim_dmesg_text();
	size_t keep = 6000;
	fprintf(stderr, "--- kernel log (tail) ---\n%s\n",
		log.size() > keep ? log.c_str() + log.size() - keep : log.c_str());
	abort();
}

std::string text(const uint8_t *data, size_t size, size_t max)
{
	size_t n = 0;
	// The input need not end in a NUL, so the bounds are tested before data[n] is read.
	while (n < size && n < max && data[n])
		n++;
	return std::string((const char *)data, n);
}

std::vector<std::string> lines(const std::string &t, size_t max)
{
	std::vector<std::string> out;
	size_t pos = 0;
	while (pos <= t.size() && out.size() < max) {
		size_t nl = t.find('\n', pos);
		std::string l =
		    t.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
		if (!l.empty())
			out.push_back(l);
		if (nl == std::string::npos)
			break;
		pos = nl + 1;
	}
	return out;
}

int load(const char *path, const std::vector<std::string> &args)
{
	return zs_insmod(args, path);
}

void unload()
{
	ksim_wait_io_idle(20000);
	int r = ksim_rmmod("zelsnap");
	if (r)
		fail("rmmod zelsnap: %d", r);
}

void check_nothing_open(const char *what)
{
	if (ksim_wait_io_idle(20000))
		fail("%s: bios still in flight after 20 s", what);
	std::vector<std::string> open = zs_open_disks();
	if (!open.empty())
		fail("%s: %s", what, open[0].c_str());
}

void check_clean(const ZsBaseline &base, const char *what)
{
	check_nothing_open(what);
	std::vector<std::string> left = zs_leftovers(base);
	if (!left.empty())
		fail("%s: %s", what, left[0].c_str());
}

std::string param(const char *name)
{
	std::string s;
	return zs_param(name, &s) ? std::string() : s;
}

/* A snapshot read of chunk c of sda1: the creation image or an error. */
static void check_snapshot_chunk(uint64_t c)
{
	uint8_t buf[4096];
	if (zs_read_dev("/dev/mapper/fzwork", 8 * c, buf, sizeof(buf)))
		return;
	// Byte i lies in sector 8 * c + i / 512: for chunk 3, byte 1000 is byte 488 of sector 25.
	for (size_t i = 0; i < sizeof(buf); i++)
		if (buf[i] != pattern(1, 8 * c + i / 512, i % 512))
			fail("snapshot chunk %llu byte %zu: %#x, the creation image has %#x",
			     (unsigned long long)c, i, buf[i],
			     pattern(1, 8 * c + i / 512, i % 512));
}

void snapshot_workload()
{
	std::string table = zs_snap_table(kPartSectors, "fzwork", "/dev/sda1", "/dev/sdb");
	// The target's settings may make the creation fail; the write to sda1 is checked even then,
	// and the snapshot steps are skipped.
	bool live = ksim_dm_create("fzwork", table.c_str()) == 0;

	uint8_t data[4096];
	memset(data, 0xa5, sizeof(data));
	int r = zs_write_dev("/dev/sda1", 8 * 3, data, sizeof(data));
	if (r)
		fail("a write to the original failed with %d", r);
	uint8_t landed[4096];
	if (ksim_disk_peek("sda1", 8 * 3, landed, sizeof(landed)) || memcmp(landed, data, 4096))
		fail("a write to the original did not land");
	if (live) {
		// Chunk 3 was just overwritten and must still read as the old pattern; chunk 5 is one this
		// workload leaves alone, so it covers the unchanged case.
		check_snapshot_chunk(3);
		check_snapshot_chunk(5);
		ksim_wait_io_idle(20000);
		r = ksim_dm_remove("fzwork");
		if (r)
			fail("dmsetup remove of an idle snapshot: %d", r);
	}
	/* Back to the pattern for the next run. */
	for (uint64_t s = 0; s < 8; s++)
		for (size_t i = 0; i < 512; i++)
			data[s * 512 + i] = pattern(1, 8 * 3 + s, i);
	// Done after the removal, when this snapshot is no longer there to see it. If 0xa5 stayed
	// here, the next run's check of chunk 3 would fail against pattern().
	ksim_disk_poke("sda1", 8 * 3, data, sizeof(data));
}

} // namespace fuzzenv
