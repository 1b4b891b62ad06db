// Cost of a snapshot on the I/O paths, as ratios to the raw RAM disk measured in the
// same run: writes to the original (the first write to a chunk saves it, a rewrite
// does not), and reads of the snapshot device (from the COW device, or from the
// original). Each benchmark reports its time per 4 KiB I/O relative to the raw
// device's write (or read) as the counter "x_raw".
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <ksim/boot.h>
#include <ksim/disk.h>
#include <ksim/dm.h>
#include <ksim/module.h>
#include <ksim/syscalls.h>

namespace
{

constexpr uint64_t kPartSectors = 262144; // 128 MiB: 32768 chunks
constexpr size_t kIo = 4096;

struct Env {
	int orig = -1, snap = -1, raw = -1;
	uint64_t next_unsaved = 0; // next chunk no write has touched since the snapshot
	std::vector<uint8_t> buf = std::vector<uint8_t>(kIo, 0x5a);
	bool ok = false;

	Env()
	{
		ksim_boot();
		if (ksim_disk_create("sda", 2048 + kPartSectors) ||
		    ksim_part_create("sda", 1, 2048, kPartSectors) != 1 ||
		    ksim_disk_create("sdb", kPartSectors + 64) ||
		    ksim_disk_create("sdr", kPartSectors))
			return;
		if (ksim_insmod(ZELSNAP_KO, 0, nullptr))
			return;
		if (create_snapshot())
			return;
		orig = ksim_open("/dev/sda1", KSIM_O_RDWR);
		raw = ksim_open("/dev/sdr", KSIM_O_RDWR);
		// every chunk holds data: a read of the raw disk or the original moves bytes
		for (uint64_t s = 0; s < kPartSectors; s += 2048) {
			std::vector<uint8_t> big(2048 * 512, 0x33);
			ksim_pwrite(raw, big.data(), big.size(), (int64_t)(s * 512));
		}
		ok = orig >= 0 && raw >= 0;
	}

	~Env()
	{
		ksim_close(orig);
		ksim_close(raw);
		ksim_close(snap);
		ksim_dm_remove_all();
		ksim_rmmod("zelsnap");
	}

	int create_snapshot()
	{
		std::string table =
		    "0 " + std::to_string(kPartSectors) + " zelsnap bench /dev/sda1 /dev/sdb";
		if (snap >= 0)
			ksim_close(snap);
		ksim_dm_remove("bench");
		int r = ksim_dm_create("bench", table.c_str());
		snap = ksim_open("/dev/mapper/bench", KSIM_O_RDONLY);
		next_unsaved = 0;
		return r || snap < 0;
	}

	// A chunk no write has touched yet; a new snapshot when all are saved.
	uint64_t unsaved_chunk(benchmark::State &state)
	{
		if (next_unsaved == kPartSectors / 8) {
			state.PauseTiming();
			create_snapshot();
			state.ResumeTiming();
		}
		return next_unsaved++;
	}
};

Env &env()
{
	static Env e;
	return e;
}

// Total time of n 4 KiB I/Os of the raw device, in nanoseconds.
double time_raw(Env &e, bool write, int n, uint64_t &at)
{
	auto t0 = std::chrono::steady_clock::now();
	for (int i = 0; i < n; i++) {
		int64_t off = (int64_t)((at++ % 32768) * kIo);
		if (write)
			ksim_pwrite(e.raw, e.buf.data(), kIo, off);
		else
			ksim_pread(e.raw, e.buf.data(), kIo, off);
	}
	auto t1 = std::chrono::steady_clock::now();
	return std::chrono::duration<double, std::nano>(t1 - t0).count();
}

// Runs op per iteration and reports its time per I/O (manual time) and its ratio to
// the raw device's I/O of the same kind. The raw device is timed in blocks of 64
// I/Os between blocks of 64 iterations, so that both see the same load.
template <typename Op> void run(benchmark::State &state, bool write, Op op)
{
	const int block = 64;
	Env &e = env();
	if (!e.ok) {
		state.SkipWithError("cannot set up the disks, the module or the snapshot");
		return;
	}
	double ns = 0, raw_ns = 0;
	long raw_n = 0;
	uint64_t at = 0, n = 0;
	for (auto _ : state) {
		auto t0 = std::chrono::steady_clock::now();
		long r = op(e, state);
		auto t1 = std::chrono::steady_clock::now();
		double d = std::chrono::duration<double, std::nano>(t1 - t0).count();
		ns += d;
		state.SetIterationTime(d / 1e9);
		if (r != (long)kIo) {
			state.SkipWithError("I/O failed");
			break;
		}
		if (++n % block == 0) {
			raw_ns += time_raw(e, write, block, at);
			raw_n += block;
		}
	}
	if (state.iterations() == 0)
		return;
	if (!raw_n) {
		raw_ns = time_raw(e, write, block, at);
		raw_n = block;
	}
	double raw = raw_ns / (double)raw_n;
	state.counters["x_raw"] = raw > 0 ? ns / (double)state.iterations() / raw : 0;
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kIo);
}

void BM_RawWrite(benchmark::State &state)
{
	uint64_t c = 0;
	run(state, true, [&](Env &e, benchmark::State &) {
		return ksim_pwrite(e.raw, e.buf.data(), kIo, (int64_t)((c++ % 32768) * kIo));
	});
}

void BM_RawRead(benchmark::State &state)
{
	uint64_t c = 0;
	run(state, false, [&](Env &e, benchmark::State &) {
		return ksim_pread(e.raw, e.buf.data(), kIo, (int64_t)((c++ % 32768) * kIo));
	});
}

// The first write to a chunk: it is read, saved to the COW device and marked first.
void BM_WriteWithCow(benchmark::State &state)
{
	run(state, true, [&](Env &e, benchmark::State &st) {
		uint64_t c = e.unsaved_chunk(st);
		return ksim_pwrite(e.orig, e.buf.data(), kIo, (int64_t)(c * kIo));
	});
}

// A rewrite of a saved chunk: one bitmap test, no copy.
void BM_Rewrite(benchmark::State &state)
{
	Env &e = env();
	if (e.ok) {
		e.create_snapshot();
		ksim_pwrite(e.orig, e.buf.data(), kIo, (int64_t)(e.unsaved_chunk(state) * kIo));
	}
	run(state, true, [&](Env &en, benchmark::State &) {
		return ksim_pwrite(en.orig, en.buf.data(), kIo, 0);
	});
}

// A snapshot read whose chunk is saved: served from the COW device (its cache).
void BM_SnapshotReadFromCow(benchmark::State &state)
{
	Env &e = env();
	const uint64_t n = 256;
	if (e.ok) {
		e.create_snapshot();
		for (uint64_t i = 0; i < n; i++)
			ksim_pwrite(e.orig, e.buf.data(), kIo,
				    (int64_t)(e.unsaved_chunk(state) * kIo));
	}
	uint64_t i = 0;
	run(state, false, [&](Env &en, benchmark::State &) {
		return ksim_pread(en.snap, en.buf.data(), kIo, (int64_t)((i++ % n) * kIo));
	});
}

// A snapshot read whose chunk is not saved: served from the original device.
void BM_SnapshotReadFromOriginal(benchmark::State &state)
{
	Env &e = env();
	if (e.ok)
		e.create_snapshot();
	uint64_t i = 0;
	run(state, false, [&](Env &en, benchmark::State &) {
		return ksim_pread(en.snap, en.buf.data(), kIo, (int64_t)((i++ % 32768) * kIo));
	});
}

} // namespace

BENCHMARK(BM_RawWrite)->UseManualTime();
BENCHMARK(BM_RawRead)->UseManualTime();
BENCHMARK(BM_WriteWithCow)->UseManualTime();
BENCHMARK(BM_Rewrite)->UseManualTime();
BENCHMARK(BM_SnapshotReadFromCow)->UseManualTime();
BENCHMARK(BM_SnapshotReadFromOriginal)->UseManualTime();

BENCHMARK_MAIN();
