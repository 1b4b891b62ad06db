// What a snapshot costs on the I/O paths, on a RAM disk and on the service model of a
// solid-state disk, as ratios to a baseline measured in the same run with the same
// writers and offsets (bench/README.md says what each case and ratio means).
#include "bench_env.h"

namespace
{

using namespace benchenv;

constexpr int kBlocks = 12, kWarmup = 2, kPerWriter = 32;
constexpr size_t kSavedSet = 8192; // twice the default cache: reads and rewrites miss it

bool setup(benchmark::State &state, int model, int nsnaps)
{
	Env &e = Env::get();
	if (!e.setup(model, nsnaps)) {
		state.SkipWithError("cannot set up the disks, the module or the snapshots");
		return false;
	}
	state.SetLabel(model_name(model));
	return true;
}

// The platform's floor, measured once per run: ns per futex hand-off on one CPU and
// across two.
struct Floor {
	double same, cross;
};

const Floor &floor_ns()
{
	static Floor f = [] {
		int a, b;
		benchfloor::two_cpus(&a, &b);
		benchfloor::pingpong_ns(a, a, 200); // warm-up
		return Floor{benchfloor::pingpong_ns(a, a, 2000),
			     benchfloor::pingpong_ns(a, b, 500)};
	}();
	return f;
}

// The copy floor of a first write, per I/O: read 4 KiB from one RAM disk, write it to
// another and write 4 KiB to the first, the three I/Os a first write makes.
double copy_floor_ns(Env &e, const Offsets &at)
{
	auto t0 = std::chrono::steady_clock::now();
	for (uint64_t c : at) {
		int64_t off = (int64_t)(c * kChunk);
		ksim_pread(e.raw, e.buf(0), kChunk, off);
		ksim_pwrite(e.copy, e.buf(0), kChunk, off);
		ksim_pwrite(e.raw, e.buf(0), kChunk, off);
	}
	auto t1 = std::chrono::steady_clock::now();
	return std::chrono::duration<double, std::nano>(t1 - t0).count() / (double)at.size();
}

// The first write to a chunk: it is read, saved on each snapshot's COW device and
// marked, then written. Baseline: the raw disk's write.
void BM_FirstWrite(benchmark::State &state)
{
	const int model = (int)state.range(0), w = (int)state.range(1), s = (int)state.range(2);
	if (!setup(state, model, s))
		return;
	Env &e = Env::get();
	Result r = measure(
	    state, e, kBlocks, kWarmup, [&] { return e.unsaved((size_t)(w * kPerWriter)); },
	    [&](const Offsets &at) { return io_block(e, w, e.orig, true, at, kChunk); },
	    [&](const Offsets &at) { return io_block(e, w, e.raw, true, at, kChunk); });
	report(state, r, w);
	if (r.failed || model != RAM || w != 1)
		return;
	// against the floor of its hand-offs plus the copy floor, both of this run
	double copy = 0;
	for (int b = 0; b < kBlocks; b++)
		copy += copy_floor_ns(e, e.any(kPerWriter));
	copy /= kBlocks;
	const Floor &f = floor_ns();
	double floor = r.same * f.same + r.cross * f.cross + copy;
	state.counters["floor_us"] = floor / 1e3;
	state.counters["x_floor"] = r.case_ns / floor;
	state.counters["pp_same_us"] = f.same / 1e3;
	state.counters["pp_cross_us"] = f.cross / 1e3;
	state.counters["copy_us"] = copy / 1e3;
}

// Aggregate first-write throughput of 16 writers against one writer, in one run.
void BM_FirstWriteScaling(benchmark::State &state)
{
	const int model = (int)state.range(0);
	if (!setup(state, model, 1))
		return;
	Env &e = Env::get();
	const size_t n = 16 * kPerWriter;
	Result r = measure(
	    state, e, kBlocks, kWarmup, [&] { return e.unsaved(2 * n); },
	    [&](const Offsets &at) {
		    return io_block(e, 16, e.orig, true, Offsets(at.begin(), at.begin() + (long)n),
				    kChunk);
	    },
	    [&](const Offsets &at) {
		    return io_block(e, 1, e.orig, true, Offsets(at.begin() + (long)n, at.end()),
				    kChunk);
	    });
	if (r.failed)
		return;
	// each block moves half of the offsets picked for it, so an I/O took twice the time
	// that measure() divides out
	state.counters["x_one_writer"] = r.base_ns / r.case_ns;
	state.counters["kiops_16"] = 1e6 / (2 * r.case_ns);
	state.counters["kiops_1"] = 1e6 / (2 * r.base_ns);
}

// A 4 KiB case with one snapshot against the raw disk's I/O of the same kind: the
// device under test (the original or the snapshot) and the chunks of each block.
enum Pick { SAVED, ANYWHERE };

void single_io_case(benchmark::State &state, bool write, Pick what)
{
	const int model = (int)state.range(0), w = (int)state.range(1);
	if (!setup(state, model, 1))
		return;
	Env &e = Env::get();
	const size_t n = (size_t)(w * kPerWriter);
	const int fd = write ? e.orig : e.snaps[0];
	Result r = measure(
	    state, e, kBlocks, kWarmup,
	    [&] { return what == SAVED ? e.saved(n, kSavedSet) : e.any(n); },
	    [&](const Offsets &at) { return io_block(e, w, fd, write, at, kChunk); },
	    [&](const Offsets &at) { return io_block(e, w, e.raw, write, at, kChunk); });
	report(state, r, w);
}

// A rewrite of a saved chunk (of twice as many as the cache holds): a bitmap test, no
// copy. Baseline: the raw write.
void BM_Rewrite(benchmark::State &state)
{
	single_io_case(state, true, SAVED);
}

// A snapshot read of chunks no write has touched: served from the original.
// Baseline: the raw disk's read.
void BM_SnapshotReadUnsaved(benchmark::State &state)
{
	single_io_case(state, false, ANYWHERE);
}

// A snapshot read of saved chunks, twice as many as the cache holds: served from the
// COW device. Baseline: the raw disk's read.
void BM_SnapshotReadSaved(benchmark::State &state)
{
	single_io_case(state, false, SAVED);
}

// A write to a tracked device: its chunk's bit is set by the tracker's worker while
// the write goes down at once. Baseline: the raw write.
void BM_TrackedWrite(benchmark::State &state)
{
	const int model = (int)state.range(0), w = (int)state.range(1);
	if (!setup(state, model, 1))
		return;
	Env &e = Env::get();
	if (e.tracked < 0) {
		state.SkipWithError("no tracker");
		return;
	}
	Result r = measure(
	    state, e, kBlocks, kWarmup, [&] { return e.any((size_t)(w * kPerWriter)); },
	    [&](const Offsets &at) { return io_block(e, w, e.tracked, true, at, kChunk); },
	    [&](const Offsets &at) { return io_block(e, w, e.raw, true, at, kChunk); });
	report(state, r, w);
}

// A first write of 64 KiB or 1 MiB: every chunk it covers is saved. Baseline: the
// raw write of the same size.
void BM_BigFirstWrite(benchmark::State &state)
{
	const int model = (int)state.range(0);
	const size_t size = (size_t)state.range(1) << 10, span = size / kChunk;
	if (!setup(state, model, 1))
		return;
	Env &e = Env::get();
	std::vector<uint64_t> extents(kChunks / span);
	std::iota(extents.begin(), extents.end(), 0);
	std::shuffle(extents.begin(), extents.end(), std::mt19937_64(span));
	size_t next = 0;
	const size_t per_block = size >= (1 << 20) ? 2 : 16;
	Result r = measure(
	    state, e, kBlocks, kWarmup,
	    [&] {
		    if (next + per_block > extents.size()) {
			    e.recreate(1);
			    next = 0;
		    }
		    Offsets at;
		    for (size_t i = 0; i < per_block; i++)
			    at.push_back(extents[next++] * span);
		    return at;
	    },
	    [&](const Offsets &at) { return io_block(e, 1, e.orig, true, at, size); },
	    [&](const Offsets &at) { return io_block(e, 1, e.raw, true, at, size); });
	report(state, r, 1);
}

void models(benchmark::internal::Benchmark *b, const std::vector<std::vector<int64_t>> &rest)
{
	for (int m : {RAM, SSD})
		for (const std::vector<int64_t> &r : rest) {
			std::vector<int64_t> a{m};
			a.insert(a.end(), r.begin(), r.end());
			b->Args(a);
		}
	b->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
}

} // namespace

BENCHMARK(BM_FirstWrite)
    ->ArgNames({"ssd", "writers", "snaps"})
    ->Apply([](benchmark::internal::Benchmark *b) {
	    models(b, {{1, 1}, {4, 1}, {16, 1}, {1, 4}, {1, 16}, {16, 16}});
    });
BENCHMARK(BM_FirstWriteScaling)->ArgNames({"ssd"})->Apply([](benchmark::internal::Benchmark *b) {
	models(b, {{}});
});
BENCHMARK(BM_Rewrite)->ArgNames({"ssd", "writers"})->Apply([](benchmark::internal::Benchmark *b) {
	models(b, {{1}, {4}, {16}});
});
BENCHMARK(BM_SnapshotReadUnsaved)
    ->ArgNames({"ssd", "writers"})
    ->Apply([](benchmark::internal::Benchmark *b) {
	    models(b, {{1}, {4}, {16}});
    });
BENCHMARK(BM_SnapshotReadSaved)
    ->ArgNames({"ssd", "writers"})
    ->Apply([](benchmark::internal::Benchmark *b) {
	    models(b, {{1}, {4}, {16}});
    });
BENCHMARK(BM_TrackedWrite)
    ->ArgNames({"ssd", "writers"})
    ->Apply([](benchmark::internal::Benchmark *b) {
	    models(b, {{1}, {4}, {16}});
    });
BENCHMARK(BM_BigFirstWrite)->ArgNames({"ssd", "kib"})->Apply([](benchmark::internal::Benchmark *b) {
	models(b, {{64}, {1024}});
});

BENCHMARK_MAIN();
