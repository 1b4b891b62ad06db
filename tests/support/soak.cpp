// the standard headers first: the kernel's __init must not meet <numeric>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "soak.h"

#include <ksim/disk.h>
#include <ksim/dm.h>
#include <ksim/syscalls.h>

#include "core/ondisk.h"
#include "run_seed.h"
namespace
{

constexpr int kSnapshots = 16;
constexpr int kTrackers = 32;
constexpr int kSlots = 64; // chunk places used on each device, spread over it
constexpr uint64_t kChunksPerPage = 32640, kBytesPerPage = 4080;
const char *const kCtlNode = "/dev/zelsctl-soak";
const int kBitmapDisk = 1 + kTrackers; // the sd disk behind the tracked ones
// the cache's bound for the run
constexpr int kCacheLimit = 256, kMaxCacheLimit = 512;

struct SoakDev {
	std::string disk;     // its ksim disk: the original of a snapshot, or tracked only
	uint64_t sectors;     //
	std::string cow, dm;  // the snapshot's, if any
	std::string tracker;  // the tracker's name
	uint64_t plane_start; // of plane 0 on the tracking-bitmap device
	uint64_t plane_sectors;
	// chunk places from the start to the very end of the device, each once
	std::vector<uint64_t> places;
	void spread()
	{
		uint64_t chunks = sectors / 8;
		for (int i = 0; i < kSlots; i++) {
			uint64_t s = (chunks - 1) * (uint64_t)i / (kSlots - 1) * 8;
			if (places.empty() || places.back() != s)
				places.push_back(s);
		}
	}
	uint64_t slot(int i) const
	{
		return places[i];
	}
	int nr_places() const
	{
		return (int)places.size();
	}
	std::string path() const
	{
		return "/dev/" + disk;
	}
};

std::vector<uint8_t> pre_image(int d, int i)
{
	return zs_random_bytes(4096, (uint64_t)d * 1000 + (uint64_t)i + 1);
}

// What generation g of the writes to place i of device d holds.
std::vector<uint8_t> written(int d, int i, uint64_t g)
{
	return zs_random_bytes(4096, ((uint64_t)d << 40) ^ ((uint64_t)i << 32) ^ (g + 7));
}

// The plane size of a tracked device: one bitmap page per 32640 chunks'
// worth of sectors, in whole chunks.
uint64_t plane_sectors(uint64_t capacity)
{
	uint64_t n = (capacity + kChunksPerPage - 1) / kChunksPerPage;
	return (n + 7) & ~7ULL;
}

// sdb, sdc, ... sdz, sdaa, ...
std::string sd_name(int idx)
{
	std::string n = "sd";
	if (idx >= 26)
		n += (char)('a' + idx / 26 - 1);
	return n + (char)('a' + idx % 26);
}

std::string tracker_uuid(int k)
{
	char buf[40];
	snprintf(buf, sizeof(buf), "50a50a50-0000-4000-8000-%012x", 0x100 + k);
	return buf;
}

} // namespace

void SoakTest::run(const SoakParams &p)
{
	const uint64_t seed = zs_run_seed(p.seed, "soak");

	// originals with a snapshot and a tracker each, then devices that are tracked only
	const uint64_t snap_sizes[] = {8192, 16384, 65536, 1ULL << 21, 24576};
	const uint64_t tracked_sizes[] = {4096, 32640ULL * 8 + 1, 1ULL << 20, 12288 + 5, 8, 65};
	std::vector<SoakDev> devs;
	std::vector<ZsDisk> layout;
	uint64_t next_plane = 8; // behind the header chunk
	for (int d = 0; d < kTrackers; d++) {
		SoakDev k;
		k.tracker = "t" + std::to_string(d);
		if (d < kSnapshots) {
			k.disk = sd_name(1 + d);
			k.sectors = d == 0 ? 1ULL << 35 : snap_sizes[d % 5];
			k.cow = "loop" + std::to_string(d);
			k.dm = std::string("soak") + (char)('a' + d);
		} else {
			k.disk = sd_name(1 + d);
			k.sectors = tracked_sizes[d % 6];
		}
		k.spread();
		k.plane_sectors = plane_sectors(k.sectors);
		k.plane_start = next_plane;
		next_plane += 2 * k.plane_sectors;
		layout.push_back({k.disk, k.sectors});
		// room for the saved chunks and the bitmap behind them
		if (!k.cow.empty())
			layout.push_back({k.cow, k.sectors + k.sectors / 4096 + 64});
		devs.push_back(k);
	}
	layout.push_back({sd_name(kBitmapDisk), next_plane});
	ASSERT_NO_FATAL_FAILURE(make_disks(layout));
	for (const ZsDisk &disk : layout) {
		if (p.service_us) {
			ASSERT_EQ(ksim_disk_set_service(disk.name.c_str(), p.service_us, 8), 0)
			    << disk.name;
		}
	}
	for (int d = 0; d < kTrackers; d++)
		for (int i = 0; i < devs[d].nr_places(); i++)
			ASSERT_NO_FATAL_FAILURE(
			    poke(devs[d].disk.c_str(), devs[d].slot(i), pre_image(d, i)));
	// a clean header with an empty table, as the tool that set the device up left it
	ASSERT_NO_FATAL_FAILURE(poke(sd_name(kBitmapDisk).c_str(), 0, zs_tracker_header(0, 0, {})));
	ASSERT_NO_FATAL_FAILURE(load_ok({"cache_size_limit=" + std::to_string(kCacheLimit),
					 "max_cache_limit=" + std::to_string(kMaxCacheLimit),
					 "tracking_bitmap=/dev/" + sd_name(kBitmapDisk)}));

	ASSERT_EQ(make_ctl_node(kCtlNode), 0);
	int fd = open_ctl(kCtlNode);
	ASSERT_GE(fd, 0);
	auto command = [&](const std::string &line) { EXPECT_EQ(ctl(fd, line), "0") << line; };
	command("load_tr_table _BEGIN_ - 0 0 off");
	for (const SoakDev &k : devs)
		command("load_tr_table " + k.tracker + " " + k.path() + " " +
			std::to_string(k.plane_start) + " " + std::to_string(2 * k.plane_sectors) +
			" off");
	command("load_tr_table __END__ - 0 0 off");
	for (int d = 0; d < kTrackers; d++)
		command("enable_tracker " + devs[d].tracker + " " + devs[d].path() + " " +
			tracker_uuid(d));
	for (const SoakDev &k : devs) {
		if (k.dm.empty())
			continue;
		ASSERT_EQ(create_snap(k.dm, "s" + k.dm, k.path(), "/dev/" + k.cow), 0)
		    << k.dm << "\n"
		    << log();
	}
	if (HasFailure())
		return;

	struct ksim_mem_counts at_start {
	};
	ASSERT_EQ(ksim_module_mem_counts(ZS_MODULE, &at_start), 0);

	// Writer w owns the places i with i % writers == w on every device, so
	// that the last generation written to each place is known at the end.
	std::atomic<bool> stop{false};
	std::atomic<long> writes{0}, reads{0}, mismatches{0}, errors{0};
	std::vector<std::map<std::pair<int, int>, uint64_t>> last(p.writers);
	std::vector<std::thread> tasks;
	for (int w = 0; w < p.writers; w++) {
		tasks.emplace_back([&, w] {
			std::mt19937_64 rng(seed * 1000003 + (uint64_t)w);
			while (!stop.load()) {
				int d = (int)(rng() % kTrackers);
				const SoakDev &k = devs[d];
				if (k.nr_places() <= w)
					continue; // none of this device's places is ours
				int owned = (k.nr_places() - w + p.writers - 1) / p.writers;
				int i = w + p.writers * (int)(rng() % (uint64_t)owned);
				uint64_t g = ++last[w][{d, i}];
				std::vector<uint8_t> buf = written(d, i, g);
				if (zs_write_dev(k.path(), k.slot(i), buf.data(), buf.size()))
					errors++;
				writes++;
			}
		});
	}
	for (int r = 0; r < p.readers; r++) {
		tasks.emplace_back([&, r] {
			std::mt19937_64 rng(seed * 7919 + (uint64_t)r);
			std::vector<uint8_t> buf(4096);
			while (!stop.load()) {
				int d = (int)(rng() % kTrackers);
				const SoakDev &k = devs[d];
				int i = (int)(rng() % (uint64_t)k.nr_places());
				if (!k.dm.empty() && rng() % 4) {
					// the snapshot holds the creation image throughout
					if (zs_read_dev("/dev/mapper/" + k.dm, k.slot(i),
							buf.data(), buf.size()))
						errors++;
					else if (buf != pre_image(d, i))
						mismatches++;
				} else if (zs_read_dev(k.path(), k.slot(i), buf.data(),
						       buf.size())) {
					errors++;
				}
				reads++;
			}
		});
	}
	// the module's memory, sampled while the run goes on
	std::atomic<long> peak_pages{0}, peak_objects{0};
	std::thread sampler([&] {
		while (!stop.load()) {
			struct ksim_mem_counts m {
			};
			if (ksim_module_mem_counts(ZS_MODULE, &m) == 0) {
				peak_pages = std::max(peak_pages.load(), m.pages);
				peak_objects = std::max(peak_objects.load(), m.objects);
			}
			std::this_thread::yield();
		}
	});
	std::this_thread::sleep_for(std::chrono::milliseconds(p.run_ms));
	stop = true;
	for (auto &t : tasks)
		t.join();
	sampler.join();
	ASSERT_EQ(ksim_wait_io_idle(20000), 0);

	// every place of every device, once more: the snapshot's creation image,
	// and on the device the last generation written (or the pre-image)
	std::map<std::pair<int, int>, uint64_t> gen;
	for (const auto &owned : last)
		gen.insert(owned.begin(), owned.end());
	for (int d = 0; d < kTrackers; d++) {
		const SoakDev &k = devs[d];
		for (int i = 0; i < k.nr_places(); i++) {
			std::vector<uint8_t> buf(4096);
			if (!k.dm.empty()) {
				ASSERT_EQ(zs_read_dev("/dev/mapper/" + k.dm, k.slot(i), buf.data(),
						      buf.size()),
					  0);
				EXPECT_EQ(buf, pre_image(d, i)) << k.dm << " place " << i;
			}
			ASSERT_EQ(zs_read_dev(k.path(), k.slot(i), buf.data(), buf.size()), 0);
			auto g = gen.find({d, i});
			EXPECT_EQ(buf, g == gen.end() ? pre_image(d, i) : written(d, i, g->second))
			    << k.disk << " place " << i;
		}
	}

	// Each tracker's current plane: exactly the chunks written, in every page
	// that holds one of the places (and the first and last page).
	uint64_t checked = 0, missed = 0, extra = 0;
	ASSERT_EQ(set_param("dump_current", "1"), 0);
	for (int d = 0; d < kTrackers; d++) {
		const SoakDev &k = devs[d];
		uint64_t chunks = (k.sectors + 7) / 8, length = (chunks + 7) / 8;
		std::set<uint64_t> marked_chunks, pages = {0, (length - 1) / kBytesPerPage};
		for (int i = 0; i < k.nr_places(); i++) {
			uint64_t c = k.slot(i) / 8;
			pages.insert(c / 8 / kBytesPerPage);
			if (gen.count({d, i}))
				marked_chunks.insert(c);
		}
		ASSERT_EQ(set_param("dump_target", k.tracker), 0);
		for (uint64_t pg : pages) {
			uint64_t pos = pg * kBytesPerPage;
			uint64_t n = std::min(kBytesPerPage, length - pos);
			std::vector<uint8_t> bytes(n);
			ASSERT_EQ(ksim_lseek(fd, (int64_t)pos, 0), (int64_t)pos);
			ASSERT_EQ(ksim_read(fd, bytes.data(), n), (long)n) << k.tracker;
			for (uint64_t b = 0; b < n * 8 && pos * 8 + b < chunks; b++) {
				uint64_t c = pos * 8 + b;
				bool is = (bytes[b / 8] >> (b % 8)) & 1,
				     want = marked_chunks.count(c);
				checked += want;
				if (is == want)
					continue;
				(want ? missed : extra)++;
				if (missed + extra <= 10)
					ADD_FAILURE()
					    << k.tracker << " (" << k.disk << "): chunk " << c
					    << (want ? " written but not marked"
						     : " marked but never written")
					    << " (seed " << seed << ")";
			}
		}
	}
	close_ctl();

	long cache = std::stol(param("current_cache_size"));
	printf("soak: %ld writes, %ld reads, %ld mismatches, %ld errors; %llu tracked chunks "
	       "checked, %llu missed, %llu extra; cache %ld entries, module peak %ld pages and "
	       "%ld objects (%ld before the run)\n",
	       writes.load(), reads.load(), mismatches.load(), errors.load(),
	       (unsigned long long)checked, (unsigned long long)missed, (unsigned long long)extra,
	       cache, peak_pages.load(), peak_objects.load(), at_start.objects);
	EXPECT_EQ(mismatches.load(), 0);
	EXPECT_EQ(errors.load(), 0);
	EXPECT_EQ(missed, 0u);
	EXPECT_EQ(extra, 0u);
	EXPECT_GT(checked, 0u);
	EXPECT_EQ(param("emergency_stop"), "0");
	EXPECT_LE(cache, kMaxCacheLimit);
	// every page of the module is a cache entry's, but for the zero page
	EXPECT_LE(peak_pages.load(), kMaxCacheLimit + 1);
	for (const SoakDev &k : devs) {
		if (!k.dm.empty()) {
			EXPECT_EQ(remove_dm(k.dm), 0) << k.dm;
		}
	}
}
