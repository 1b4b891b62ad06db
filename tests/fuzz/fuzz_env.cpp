#include "fuzz_env.h"

#include "dev_io.h"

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

static const char *const kDisks[] = {"sda", "sda1", "sda2", "sdb", "sdc", "sdd"};
static const uint64_t kPartStart = 2048, kPartSectors = 8192;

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
	if (ksim_disk_create("sda", 32768) ||
	    ksim_part_create("sda", 1, kPartStart, kPartSectors) != 1 ||
	    ksim_part_create("sda", 2, kPartStart + kPartSectors, kPartSectors) != 2 ||
	    ksim_disk_create("sdb", 40960) || ksim_disk_create("sdc", 40960) ||
	    ksim_disk_create("sdd", 64))
		fail("cannot make the disks");
	fill_part("sda1", 1);
	fill_part("sda2", 2);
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
	std::vector<const char *> argv;
	for (const std::string &a : args)
		argv.push_back(a.c_str());
	return ksim_insmod(path, (int)argv.size(), argv.empty() ? nullptr : argv.data());
}

void unload()
{
	ksim_wait_io_idle(20000);
	int r = ksim_rmmod("zelsnap");
	if (r)
		fail("rmmod zelsnap: %d", r);
}

baseline snapshot_of_machine()
{
	baseline b{};
	ksim_mem_counts(&b.mem);
	b.bios = ksim_bio_live();
	b.kthreads = ksim_kthread_count(nullptr);
	b.leak_reports = ksim_leak_reports();
	return b;
}

void check_nothing_open(const char *what)
{
	if (ksim_wait_io_idle(20000))
		fail("%s: bios still in flight after 20 s", what);
	for (const char *d : kDisks) {
		struct ksim_disk_info info {
		};
		if (ksim_disk_info(d, &info) == 0 && info.openers)
			fail("%s: %s still open (%d)", what, d, info.openers);
	}
}

void check_clean(const baseline &base, const char *what)
{
	if (ksim_module_loaded("zelsnap"))
		fail("%s: module still loaded", what);
	check_nothing_open(what);
	struct ksim_mem_counts leaks {
	};
	if (ksim_module_leaks("zelsnap", &leaks) == 0 && (leaks.objects || leaks.pages))
		fail("%s: module left %ld objects and %ld pages", what, leaks.objects, leaks.pages);
	if (ksim_leak_reports() != base.leak_reports)
		fail("%s: the loader reported a leak", what);
	if (ksim_kthread_count(nullptr) != base.kthreads)
		fail("%s: %d kernel threads, %d before", what, ksim_kthread_count(nullptr),
		     base.kthreads);
	if (ksim_bio_live() != base.bios)
		fail("%s: %ld live bios, %ld before", what, ksim_bio_live(), base.bios);
}

std::string param(const char *name)
{
	char buf[8192];
	int n = ksim_param_get("zelsnap", name, buf, sizeof(buf));
	if (n < 0)
		return "";
	std::string s(buf, (size_t)n);
	if (!s.empty() && s.back() == '\n')
		s.pop_back();
	return s;
}

int read_dev(const char *path, uint64_t sector, void *buf, size_t len)
{
	return zs_dev_io(path, false, sector, buf, len);
}

int write_dev(const char *path, uint64_t sector, const void *buf, size_t len)
{
	return zs_dev_io(path, true, sector, const_cast<void *>(buf), len);
}

/* A snapshot read of chunk c of sda1: the creation image or an error. */
static void check_snapshot_chunk(uint64_t c)
{
	uint8_t buf[4096];
	if (read_dev("/dev/mapper/fzwork", 8 * c, buf, sizeof(buf)))
		return;
	for (size_t i = 0; i < sizeof(buf); i++)
		if (buf[i] != pattern(1, 8 * c + i / 512, i % 512))
			fail("snapshot chunk %llu byte %zu: %#x, the creation image has %#x",
			     (unsigned long long)c, i, buf[i],
			     pattern(1, 8 * c + i / 512, i % 512));
}

void snapshot_workload()
{
	char table[128];
	snprintf(table, sizeof(table), "0 %llu zelsnap fzwork /dev/sda1 /dev/sdb",
		 (unsigned long long)kPartSectors);
	bool live = ksim_dm_create("fzwork", table) == 0;

	uint8_t data[4096];
	memset(data, 0xa5, sizeof(data));
	int r = write_dev("/dev/sda1", 8 * 3, data, sizeof(data));
	if (r)
		fail("a write to the original failed with %d", r);
	uint8_t landed[4096];
	if (ksim_disk_peek("sda1", 8 * 3, landed, sizeof(landed)) || memcmp(landed, data, 4096))
		fail("a write to the original did not land");
	if (live) {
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
	ksim_disk_poke("sda1", 8 * 3, data, sizeof(data));
}

} // namespace fuzzenv
