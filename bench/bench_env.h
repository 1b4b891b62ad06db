// The machine the snapshot benchmarks run on: an original disk with one partition,
// pre-filled, its snapshots on COW disks of their own, a raw disk of the same model
// for the baseline and a second one for the copy floor, on one of two device models:
// the RAM disk, and the service model of a solid-state disk (20 us per 4 KiB, 8 in
// flight). Writers are a pool of host threads that start each block of I/O together.
//
// Every measurement alternates a block of the case with a block of its baseline, with
// the same writers, sizes and order of offsets, so that both see the same load; the
// first blocks of each are warm-up. Only the I/O of a block is inside its time: the
// choice of offsets, snapshot re-creation and pre-saving happen between blocks.
#ifndef ZS_BENCH_ENV_H
#define ZS_BENCH_ENV_H

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <ksim/boot.h>
#include <ksim/disk.h>
#include <ksim/dm.h>
#include <ksim/dmesg.h>
#include <ksim/module.h>
#include <ksim/sched.h>
#include <ksim/syscalls.h>

#include "handoff_floor.h"
#include "tracker_header.h"

namespace benchenv
{

constexpr uint64_t kPartSectors = 262144; // 128 MiB: 32768 chunks, 8 times the default cache
constexpr uint64_t kChunks = kPartSectors / 8;
constexpr size_t kChunk = 4096;

enum Model { RAM = 0, SSD = 1 };
constexpr unsigned kSsdUsec = 20, kSsdParallel = 8;

inline const char *model_name(int m)
{
	return m == SSD ? "ssd" : "ram";
}

// Host threads that run one block of I/O together: run(n, fn) calls fn(w) on n writers
// at once (writer 0 is the calling thread) and returns the wall time of the block.
class Writers
{
      public:
	~Writers()
	{
		{
			std::lock_guard<std::mutex> g(mu_);
			stop_ = true;
		}
		cv_.notify_all();
		for (std::thread &t : threads_)
			t.join();
	}

	double run(int n, const std::function<void(int)> &fn)
	{
		while ((int)threads_.size() < n - 1) {
			int id = (int)threads_.size() + 1;
			threads_.emplace_back([this, id] { loop(id); });
		}
		auto t0 = std::chrono::steady_clock::now();
		{
			std::lock_guard<std::mutex> g(mu_);
			fn_ = &fn;
			active_ = n;
			left_ = n - 1;
			gen_++;
		}
		cv_.notify_all();
		fn(0);
		{
			std::unique_lock<std::mutex> g(mu_);
			done_cv_.wait(g, [this] { return left_ == 0; });
		}
		auto t1 = std::chrono::steady_clock::now();
		return std::chrono::duration<double, std::nano>(t1 - t0).count();
	}

      private:
	void loop(int id)
	{
		uint64_t seen = 0;
		for (;;) {
			const std::function<void(int)> *fn;
			{
				std::unique_lock<std::mutex> g(mu_);
				cv_.wait(g,
					 [&] { return stop_ || (gen_ != seen && id < active_); });
				if (stop_)
					return;
				seen = gen_;
				fn = fn_;
			}
			(*fn)(id);
			std::lock_guard<std::mutex> g(mu_);
			if (--left_ == 0)
				done_cv_.notify_all();
		}
	}

	std::vector<std::thread> threads_;
	std::mutex mu_;
	std::condition_variable cv_, done_cv_;
	const std::function<void(int)> *fn_ = nullptr;
	uint64_t gen_ = 0;
	int active_ = 0, left_ = 0;
	bool stop_ = false;
};

class Env
{
      public:
	int orig = -1, raw = -1, copy = -1;
	int tracked = -1; // sdu, a disk of its own with a tracker (-1 when it could not be enabled)
	std::vector<int> snaps; // the snapshot devices, read-only
	Writers writers;

	static Env &get()
	{
		static Env e;
		return e;
	}

	bool ok() const
	{
		return ok_;
	}

	// The disks on the given model with nsnaps live snapshots of the original,
	// none of its chunks saved yet.
	bool setup(int model, int nsnaps)
	{
		if (!ok_)
			return false;
		if (model != model_) {
			for (const char *d : {"sda", "sdt", "sdr", "sds", "sdu", "sdv"})
				if (ksim_disk_set_service(d, model == SSD ? kSsdUsec : 0,
							  model == SSD ? kSsdParallel : 0))
					return false;
			for (int i = 0; i < kMaxSnaps; i++)
				if (ksim_disk_set_service(cow_name(i).c_str(),
							  model == SSD ? kSsdUsec : 0,
							  model == SSD ? kSsdParallel : 0))
					return false;
			model_ = model;
		}
		return recreate(nsnaps);
	}

	// Drops and creates the snapshots again: every chunk is unsaved.
	bool recreate(int nsnaps)
	{
		for (int fd : snaps)
			ksim_close(fd);
		snaps.clear();
		for (int i = 0; i < kMaxSnaps; i++)
			ksim_dm_remove(snap_name(i).c_str());
		for (int i = 0; i < nsnaps; i++) {
			std::string table =
			    "0 " + std::to_string(i ? kSmallSectors : kPartSectors) + " zelsnap " +
			    snap_name(i) + " " + orig_name(i) + " /dev/" + cow_name(i);
			if (ksim_dm_create(snap_name(i).c_str(), table.c_str()))
				return false;
			int fd = ksim_open(("/dev/mapper/" + snap_name(i)).c_str(), KSIM_O_RDONLY);
			if (fd < 0)
				return false;
			snaps.push_back(fd);
		}
		nsnaps_ = nsnaps;
		next_ = 0;
		std::shuffle(order_.begin(), order_.end(), rnd_);
		return true;
	}

	// The next n chunks that no write has touched since the snapshots were made, in
	// a random order over the device; the snapshots are made again (outside any
	// timed block) when too few are left.
	std::vector<uint64_t> unsaved(size_t n)
	{
		if (next_ + n > kChunks)
			recreate(nsnaps_);
		std::vector<uint64_t> v(order_.begin() + (long)next_,
					order_.begin() + (long)(next_ + n));
		next_ += n;
		return v;
	}

	// n chunks picked at random among those saved so far (at least want of them are
	// saved first, by untimed first writes).
	std::vector<uint64_t> saved(size_t n, size_t want)
	{
		if (next_ < want) {
			if (next_ + (want - next_) > kChunks)
				recreate(nsnaps_);
			std::vector<uint64_t> c = unsaved(want - next_);
			writers.run(8, [&](int w) {
				for (size_t i = (size_t)w; i < c.size(); i += 8)
					ksim_pwrite(orig, buf(w), kChunk, (int64_t)(c[i] * kChunk));
			});
		}
		std::vector<uint64_t> v(n);
		std::uniform_int_distribution<size_t> pick(0, next_ - 1);
		for (uint64_t &c : v)
			c = order_[pick(rnd_)];
		return v;
	}

	// n chunks at random over the device.
	std::vector<uint64_t> any(size_t n)
	{
		std::vector<uint64_t> v(n);
		std::uniform_int_distribution<uint64_t> pick(0, kChunks - 1);
		for (uint64_t &c : v)
			c = pick(rnd_);
		return v;
	}

	// A writer's buffer of up to 1 MiB (made before any writer runs).
	static constexpr int kMaxWriters = 16;
	uint8_t *buf(int w)
	{
		return bufs_[(size_t)w].data();
	}

      private:
	// A device has one snapshot at most: the first snapshot is of the measured
	// partition sda1, the others of small idle partitions, on the same disk as far as
	// it has room (sda2 .. sda15), so that the write path meets them all, then on sdt.
	static constexpr int kMaxSnaps = 16;
	static constexpr uint64_t kSmallSectors = 2048;

	static std::string orig_name(int i)
	{
		if (i == 0)
			return "/dev/sda1";
		if (i < 15)
			return "/dev/sda" + std::to_string(i + 1);
		return "/dev/sdt1";
	}

	static std::string snap_name(int i)
	{
		return "bench" + std::to_string(i);
	}

	// COW disks sdba .. sdbp
	static std::string cow_name(int i)
	{
		return std::string("sdb") + (char)('a' + i);
	}

	Env()
	{
		ksim_boot();
		for (int w = 0; w < kMaxWriters; w++)
			bufs_.emplace_back(1 << 20, (uint8_t)(0x40 + w));
		order_.resize(kChunks);
		std::iota(order_.begin(), order_.end(), 0);
		if (ksim_disk_create("sda", 2048 + kPartSectors + 14 * kSmallSectors) ||
		    ksim_part_create("sda", 1, 2048, kPartSectors) != 1 ||
		    ksim_disk_create("sdt", 2 * kSmallSectors) ||
		    ksim_part_create("sdt", 1, kSmallSectors, kSmallSectors) != 1 ||
		    ksim_disk_create("sdr", kPartSectors) || ksim_disk_create("sds", kPartSectors))
			return;
		for (int i = 0; i < kMaxSnaps; i++)
			if (ksim_disk_create(cow_name(i).c_str(), kPartSectors + 64))
				return;
		if (ksim_disk_create("sdu", kPartSectors) || ksim_disk_create("sdv", 4096) ||
		    benchhdr::write_one_slot("sdv", "bench", 16))
			return;
		for (int i = 2; i <= 15; i++)
			if (ksim_part_create(
				"sda", i, 2048 + kPartSectors + (uint64_t)(i - 2) * kSmallSectors,
				kSmallSectors) != i)
				return;
		// pre-filled: a first write reads data, and the raw disk moves as many bytes
		std::vector<uint8_t> fill(1 << 20);
		for (uint64_t s = 0; s < kPartSectors; s += fill.size() / 512) {
			for (size_t i = 0; i < fill.size(); i++)
				fill[i] = (uint8_t)(s + i / 4096);
			if (ksim_disk_poke("sda1", s, fill.data(), fill.size()) ||
			    ksim_disk_poke("sdu", s, fill.data(), fill.size()) ||
			    ksim_disk_poke("sdr", s, fill.data(), fill.size()) ||
			    ksim_disk_poke("sds", s, fill.data(), fill.size()))
				return;
		}
		const char *args[] = {"tracking_bitmap=/dev/sdv"};
		if (ksim_insmod(ZELSNAP_KO, 1, args))
			return;
		enable_tracker();
		orig = ksim_open("/dev/sda1", KSIM_O_RDWR);
		raw = ksim_open("/dev/sdr", KSIM_O_RDWR);
		copy = ksim_open("/dev/sds", KSIM_O_RDWR);
		ok_ = orig >= 0 && raw >= 0 && copy >= 0;
	}

	// The tracker operation that the enable command runs, called by name.
	void enable_tracker()
	{
		typedef int (*enable_fn)(const char *, const char *, const uint8_t *);
		auto enable = (enable_fn)ksim_module_symbol("zelsnap", "qxs_enable_tracker");
		const uint8_t uuid[16] = {0xbe, 0x4c, 0x11, 0x01, 0, 0, 0x40, 0,
					  0x80, 0,    0,    0,	  0, 0, 0,    1};
		if (!enable)
			return;
		enable("bench", "/dev/sdu", uuid);
		char err[256] = "";
		ksim_param_get("zelsnap", "cmd_error", err, sizeof(err));
		if (err[0] == '0')
			tracked = ksim_open("/dev/sdu", KSIM_O_RDWR);
		else
			fprintf(stderr, "tracker not enabled: %s\n", err);
	}

	~Env()
	{
		if (tracked >= 0)
			ksim_close(tracked);
		for (int fd : snaps)
			ksim_close(fd);
		ksim_close(orig);
		ksim_close(raw);
		ksim_close(copy);
		ksim_dm_remove_all();
		ksim_rmmod("zelsnap");
	}

	bool ok_ = false;
	int model_ = -1, nsnaps_ = 0;
	size_t next_ = 0;
	std::vector<uint64_t> order_;
	std::mt19937_64 rnd_{20261226};
	std::vector<std::vector<uint8_t>> bufs_;
};

// One block of a case or of its baseline: the offsets (in chunks) that each writer
// moves, the same for both.
using Offsets = std::vector<uint64_t>;

// Moves size bytes at each offset with fd, the offsets split among n writers in
// turn; the block's wall time in ns. Any failed I/O makes it negative.
inline double io_block(Env &e, int n, int fd, bool write, const Offsets &at, size_t size)
{
	std::atomic<bool> failed{false};
	double ns = e.writers.run(n, [&](int w) {
		uint8_t *b = e.buf(w);
		for (size_t i = (size_t)w; i < at.size(); i += (size_t)n) {
			int64_t off = (int64_t)(at[i] * kChunk);
			long r =
			    write ? ksim_pwrite(fd, b, size, off) : ksim_pread(fd, b, size, off);
			if (r != (long)size && !failed.exchange(true))
				fprintf(stderr, "I/O of %zu bytes at chunk %llu: %ld\n", size,
					(unsigned long long)at[i], r);
		}
	});
	return failed ? -1 : ns;
}

// The result of a measurement: the case's and the baseline's time per I/O and the
// hand-offs per I/O of the case.
struct Result {
	double case_ns = 0, base_ns = 0;
	double same = 0, cross = 0;
	long ios = 0;
	bool failed = false;
};

// Runs blocks of the case against blocks of its baseline, alternating; each block is
// made by pick() (outside the time), then run by the case and by the baseline.
inline Result measure(benchmark::State &state, Env &e, int blocks, int warmup,
		      const std::function<Offsets()> &pick,
		      const std::function<double(const Offsets &)> &run_case,
		      const std::function<double(const Offsets &)> &run_base)
{
	Result r;
	struct ksim_handoffs h0, h1;
	for (auto _ : state) {
		for (int b = 0; b < warmup + blocks; b++) {
			Offsets at = pick();
			ksim_handoffs_read(&h0);
			double c = run_case(at);
			ksim_handoffs_read(&h1);
			double base = run_base(at);
			if (c < 0 || base < 0) {
				static char log[4096];
				size_t n = ksim_dmesg_read(log, sizeof(log) - 1);
				log[n] = 0;
				fprintf(stderr, "%s\n", log);
				r.failed = true;
				state.SkipWithError("I/O failed");
				return r;
			}
			if (b < warmup)
				continue;
			r.case_ns += c;
			r.base_ns += base;
			r.ios += (long)at.size();
			r.same += (double)(h1.same_cpu - h0.same_cpu);
			r.cross += (double)(h1.cross_cpu - h0.cross_cpu);
		}
		state.SetIterationTime(r.case_ns / 1e9);
	}
	(void)e;
	r.case_ns /= (double)r.ios;
	r.base_ns /= (double)r.ios;
	r.same /= (double)r.ios;
	r.cross /= (double)r.ios;
	return r;
}

// The counters every case reports: us per I/O of the case and of its baseline (each
// per writer: the time of a block over the I/Os each writer moved), its throughput as
// a fraction of the baseline's, and the hand-offs per I/O.
inline void report(benchmark::State &state, const Result &r, int writers)
{
	if (r.failed)
		return;
	state.counters["us"] = r.case_ns * writers / 1e3;
	state.counters["base_us"] = r.base_ns * writers / 1e3;
	state.counters["of_base"] = r.case_ns > 0 ? r.base_ns / r.case_ns : 0;
	state.counters["kiops"] = r.case_ns > 0 ? 1e6 / r.case_ns : 0;
	state.counters["ho_same"] = r.same;
	state.counters["ho_cross"] = r.cross;
}

} // namespace benchenv

#endif
