// The chunk cache at scale: a lookup in a cache of 16384 entries against one of 4096,
// and what a snapshot holds in memory, and what a random first write costs, as saved
// chunks grow from 10^3 to 10^5 on a 16 TiB sparse device (bench/README.md).
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "zs_iomod.h"

#include <ksim/boot.h>
#include <ksim/dm.h>
#include <ksim/memory.h>
#include <ksim/module.h>
#include <ksim/syscalls.h>

namespace
{

double since_ns(std::chrono::steady_clock::time_point t0)
{
	return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0)
	    .count();
}

// Lookups of chunks the cache holds (qxs_get_iocache and qxs_put_iocache), with the
// cache filled to 4096 entries and then to 16384, in one run.
void BM_CacheLookup(benchmark::State &state)
{
	const uint64_t big = 16384, small = 4096;
	const char *args[] = {"cache_size_limit=16384"};
	if (ksim_disk_create("sdl", 8 * big) || ksim_insmod(ZELSNAP_KO, 1, args)) {
		state.SkipWithError("cannot set up the disk or the module");
		return;
	}
	ZsIoApi io{};
	io.resolve();
	std::string path = "/dev/sdl";
	qxs_io_handle *h = io.open(&path[0], 3, 0);
	auto lookup = [&](uint64_t chunk) {
		io_pos pos;
		io.setpos(h, 8 * chunk, &pos);
		io.put(io.get(&pos));
	};
	std::mt19937_64 rnd(1);
	auto time_lookups = [&](uint64_t entries) {
		std::uniform_int_distribution<uint64_t> pick(0, entries - 1);
		std::vector<uint64_t> at(200000);
		for (uint64_t &c : at)
			c = pick(rnd);
		auto t0 = std::chrono::steady_clock::now();
		for (uint64_t c : at)
			lookup(c);
		return since_ns(t0) / (double)at.size();
	};
	double ns_small = 0, ns_big = 0;
	for (auto _ : state) {
		for (uint64_t c = 0; c < small; c++)
			lookup(c);
		time_lookups(small); // warm-up
		ns_small = time_lookups(small);
		for (uint64_t c = small; c < big; c++)
			lookup(c);
		time_lookups(big);
		ns_big = time_lookups(big);
		state.SetIterationTime(ns_big * 1e-9);
	}
	state.counters["ns_4096"] = ns_small;
	state.counters["ns_16384"] = ns_big;
	state.counters["x_4096"] = ns_big / ns_small;
	io.close(h, 0);
	ksim_rmmod("zelsnap");
	ksim_disk_remove("sdl");
}

// Random first writes on a 16 TiB sparse original with one snapshot on a 16 TiB
// sparse COW device: the module's memory and the cost of a first write after 10^3,
// 10^4 and 10^5 saved chunks. Argument: on_memory_bitmap.
void BM_SavedChunksOnSparseDevice(benchmark::State &state)
{
	const uint64_t sectors = 16ull << 31; // 16 TiB
	const int memory_bitmap = (int)state.range(0);
	std::string param = "on_memory_bitmap=" + std::to_string(memory_bitmap);
	const char *args[] = {param.c_str()};
	std::string table = "0 " + std::to_string(sectors) + " zelsnap big /dev/sdx /dev/sdy";
	// the COW device holds the saved chunks at their sectors, then the bitmap pages
	const uint64_t bitmap_sectors = 8 * (sectors / 8 / 32640 + 2);
	if (ksim_disk_create("sdx", sectors) || ksim_disk_create("sdy", sectors + bitmap_sectors) ||
	    ksim_insmod(ZELSNAP_KO, 1, args) || ksim_dm_create("big", table.c_str())) {
		state.SkipWithError("cannot set up the disks, the module or the snapshot");
		return;
	}
	int fd = ksim_open("/dev/sdx", KSIM_O_RDWR);
	std::vector<uint8_t> buf(4096, 0x6b);
	std::mt19937_64 rnd(16);
	std::uniform_int_distribution<uint64_t> pick(0, sectors / 8 - 1);
	const long marks[] = {1000, 10000, 100000};
	const int block = 500;
	long saved = 0;
	bool failed = false;
	for (auto _ : state) {
		double total = 0;
		for (long mark : marks) {
			while (saved + block <= mark && !failed) {
				auto t0 = std::chrono::steady_clock::now();
				for (int i = 0; i < block; i++)
					if (ksim_pwrite(fd, buf.data(), 4096,
							(int64_t)(pick(rnd) * 4096)) != 4096)
						failed = true;
				double ns = since_ns(t0);
				total += ns;
				saved += block;
				if (saved == mark)
					state.counters["us_at_" + std::to_string(mark)] =
					    ns / block / 1e3;
			}
			struct ksim_mem_counts m {
			};
			ksim_module_mem_counts("zelsnap", &m);
			state.counters["MiB_at_" + std::to_string(mark)] =
			    (double)(m.pages * 4096 + m.bytes) / (1 << 20);
		}
		state.SetIterationTime(total * 1e-9);
	}
	state.counters["x_flat"] = state.counters["us_at_100000"] / state.counters["us_at_1000"];
	char line[64];
	ksim_param_get("zelsnap", "emergency_stop", line, sizeof(line));
	state.counters["emergency_stop"] = atoi(line);
	if (failed)
		state.SkipWithError("a write failed");
	ksim_close(fd);
	ksim_dm_remove("big");
	ksim_rmmod("zelsnap");
	ksim_disk_remove("sdx");
	ksim_disk_remove("sdy");
}

} // namespace

BENCHMARK(BM_CacheLookup)->UseManualTime()->Iterations(1);
BENCHMARK(BM_SavedChunksOnSparseDevice)
    ->ArgNames({"on_memory_bitmap"})
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
	ksim_boot();
	benchmark::Initialize(&argc, argv);
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return 0;
}
