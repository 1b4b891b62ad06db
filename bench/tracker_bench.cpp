// What the tracker's whole-plane operations cost on a large sparse device: the bitmap
// read-out of a plane that holds a given number of marked chunks, against reading as
// many bytes from a raw disk, and the revert of such a plane, against the raw I/O of
// its page pairs, with the cost it adds to tracked writes that run beside it
// (bench/README.md says what each case and ratio means).
#include "bench_env.h"

#include <unordered_set>

namespace
{

using benchenv::kChunk;
using benchenv::SSD;

constexpr uint64_t kTiB = 1ull << 31; // sectors
constexpr size_t kStreamBytesPerPage = 4080;
constexpr uint64_t kRawSectors = 131072; // 64 MiB, pre-filled; baseline reads cycle over it
constexpr const char *kUuidFirst = "be4c1101-0000-4000-8000-000000000001";
constexpr const char *kUuidSecond = "be4c1101-0000-4000-8000-000000000002";

double since_ns(std::chrono::steady_clock::time_point t0)
{
	return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0)
	    .count();
}

// Sectors of one plane for a tracked device of nr_sects sectors: one page per 32640
// chunks, in whole pages of 8 sectors (the size the tracker checks at enable).
uint64_t plane_sectors(uint64_t nr_sects)
{
	uint64_t pages = (nr_sects + 32639) / 32640;
	return (pages + 7) / 8 * 8;
}

// The machine: `sdx`, a sparse tracked disk of some TiB with tracker "bench" on the
// tracking-bitmap device `sdv` (header, then the two planes), and `sdr`, a pre-filled
// raw disk for the baselines; every disk on one device model. The marked chunks are
// written through the tracker before the plane switch that makes their plane the
// previous one, the plane a backup reads.
class Machine
{
      public:
	int ctl = -1, tracked = -1, raw = -1;
	std::vector<uint64_t> marked; // chunks of sdx, each written once before the switch
	benchenv::Writers writers;

	static Machine &get()
	{
		static Machine m;
		return m;
	}

	// The machine for the model, size and marks; made again when any differs, or when
	// a revert changed its planes and fresh ones are wanted.
	bool setup(int model, int tib, size_t marks, bool fresh)
	{
		if (up_ && model == model_ && tib == tib_ && marks == marks_ &&
		    !(fresh && reverted_))
			return true;
		teardown();
		model_ = model;
		tib_ = tib;
		marks_ = marks;
		reverted_ = false;
		up_ = build();
		if (!up_)
			teardown();
		return up_;
	}

	uint64_t chunks() const
	{
		return sectors_ / 8;
	}

	uint64_t stream_bytes() const
	{
		return (chunks() + 7) / 8;
	}

	uint64_t plane_pages() const
	{
		return plane_sectors(sectors_) / 8;
	}

	void set_reverted()
	{
		reverted_ = true;
	}

	// One control command; false unless cmd_error says 0 afterwards (a revert writes
	// its "0" at once, before the thread runs).
	bool command(const std::string &line)
	{
		std::string bytes = line + "\n";
		if (ksim_write(ctl, bytes.data(), bytes.size()) != (long)bytes.size())
			return false;
		char err[512] = "";
		ksim_param_get("zelsnap", "cmd_error", err, sizeof(err));
		if (err[0] != '0') {
			fprintf(stderr, "%s: %s\n", line.c_str(), err);
			return false;
		}
		return true;
	}

	// n 4 KiB writes to marked chunks at random, split among the writers in turn; the
	// block's wall time, negative when a write failed.
	double tracked_block(int nwriters, const std::vector<uint64_t> &at)
	{
		std::atomic<bool> failed{false};
		double ns = writers.run(nwriters, [&](int w) {
			for (size_t i = (size_t)w; i < at.size(); i += (size_t)nwriters)
				if (ksim_pwrite(tracked, buf_[(size_t)w].data(), kChunk,
						(int64_t)(at[i] * kChunk)) != (long)kChunk)
					failed = true;
		});
		return failed ? -1 : ns;
	}

	std::vector<uint64_t> pick_marked(size_t n)
	{
		std::vector<uint64_t> v(n);
		std::uniform_int_distribution<size_t> pick(0, marked.size() - 1);
		for (uint64_t &c : v)
			c = marked[pick(rnd_)];
		return v;
	}

	// bytes read from the raw disk in 4 KiB reads, cycling over its pre-filled area
	double raw_read_ns(uint64_t bytes)
	{
		auto t0 = std::chrono::steady_clock::now();
		for (uint64_t done = 0; done < bytes; done += kChunk)
			if (ksim_pread(raw, buf_[0].data(), kChunk,
				       (int64_t)(next_raw() * kChunk)) != (long)kChunk)
				return -1;
		return since_ns(t0);
	}

	// The raw I/O of n page pairs as a merge moves them: read two pages, write one.
	double raw_pairs_ns(uint64_t n)
	{
		auto t0 = std::chrono::steady_clock::now();
		for (uint64_t p = 0; p < n; p++) {
			int64_t a = (int64_t)(next_raw() * kChunk),
				b = (int64_t)(next_raw() * kChunk);
			if (ksim_pread(raw, buf_[0].data(), kChunk, a) != (long)kChunk ||
			    ksim_pread(raw, buf_[1].data(), kChunk, b) != (long)kChunk ||
			    ksim_pwrite(raw, buf_[0].data(), kChunk, a) != (long)kChunk)
				return -1;
		}
		return since_ns(t0);
	}

      private:
	Machine()
	{
		ksim_boot();
		for (int w = 0; w < benchenv::Env::kMaxWriters; w++)
			buf_.emplace_back(kChunk, (uint8_t)(0x60 + w));
	}

	~Machine()
	{
		teardown();
	}

	uint64_t next_raw()
	{
		uint64_t c = raw_next_;
		raw_next_ = (raw_next_ + 1) % (kRawSectors / 8);
		return c;
	}

	bool build()
	{
		sectors_ = (uint64_t)tib_ * kTiB;
		const uint64_t plane = plane_sectors(sectors_);
		if (ksim_disk_create("sdx", sectors_) || ksim_disk_create("sdv", 8 + 2 * plane) ||
		    ksim_disk_create("sdr", kRawSectors) ||
		    benchhdr::write_one_slot("sdv", "bench", plane))
			return false;
		for (const char *d : {"sdx", "sdv", "sdr"})
			if (ksim_disk_set_service(d, model_ == SSD ? benchenv::kSsdUsec : 0,
						  model_ == SSD ? benchenv::kSsdParallel : 0))
				return false;
		std::vector<uint8_t> fill(1 << 20);
		for (uint64_t s = 0; s < kRawSectors; s += fill.size() / 512) {
			for (size_t i = 0; i < fill.size(); i++)
				fill[i] = (uint8_t)(s + i / 4096);
			if (ksim_disk_poke("sdr", s, fill.data(), fill.size()))
				return false;
		}
		const char *args[] = {"tracking_bitmap=/dev/sdv"};
		if (ksim_insmod(ZELSNAP_KO, 1, args))
			return false;
		loaded_ = true;
		char major[32] = "";
		ksim_param_get("zelsnap", "cdev_major", major, sizeof(major));
		ksim_unlink("/dev/zelsctl");
		if (ksim_mknod("/dev/zelsctl", KSIM_S_IFCHR | 0600,
			       KSIM_MKDEV((unsigned)atoi(major), 0)))
			return false;
		ctl = ksim_open("/dev/zelsctl", KSIM_O_RDWR);
		raw = ksim_open("/dev/sdr", KSIM_O_RDWR);
		if (ctl < 0 || raw < 0 ||
		    !command(std::string("enable_tracker bench /dev/sdx ") + kUuidFirst))
			return false;
		tracked = ksim_open("/dev/sdx", KSIM_O_RDWR);
		if (tracked < 0 || !mark())
			return false;
		return command(std::string("switch_plane bench ") + kUuidSecond) &&
		       ksim_param_set("zelsnap", "dump_target", "bench") == 0 &&
		       ksim_param_set("zelsnap", "dump_current", "0") == 0;
	}

	// marks_ distinct chunks at random over the device, written by 16 writers
	bool mark()
	{
		std::unordered_set<uint64_t> seen;
		std::uniform_int_distribution<uint64_t> pick(0, chunks() - 1);
		marked.clear();
		while (marked.size() < marks_) {
			uint64_t c = pick(rnd_);
			if (seen.insert(c).second)
				marked.push_back(c);
		}
		return tracked_block(16, marked) >= 0;
	}

	void teardown()
	{
		for (int *fd : {&ctl, &tracked, &raw})
			if (*fd >= 0) {
				ksim_close(*fd);
				*fd = -1;
			}
		ksim_unlink("/dev/zelsctl");
		if (loaded_)
			ksim_rmmod("zelsnap");
		loaded_ = false;
		for (const char *d : {"sdx", "sdv", "sdr"})
			ksim_disk_remove(d);
		marked.clear();
		up_ = false;
	}

	bool up_ = false, loaded_ = false, reverted_ = false;
	int model_ = -1, tib_ = 0;
	size_t marks_ = 0;
	uint64_t sectors_ = 0, raw_next_ = 0;
	std::mt19937_64 rnd_{20261227};
	std::vector<std::vector<uint8_t>> buf_;
};

bool setup(benchmark::State &state, Machine &m, int model, int tib, size_t marks, bool fresh)
{
	if (!m.setup(model, tib, marks, fresh)) {
		state.SkipWithError("cannot set up the disks, the module or the tracker");
		return false;
	}
	state.SetLabel(benchenv::model_name(model));
	return true;
}

int popcount(const uint8_t *p, size_t n)
{
	int bits = 0;
	for (size_t i = 0; i < n; i++)
		bits += __builtin_popcount(p[i]);
	return bits;
}

// The previous plane read out whole through the control device, in blocks of 1 MiB of
// stream, each block followed by a block of the raw disk's reads of as many bytes.
// The first blocks are warm-up; the whole stream must hold exactly the marks.
void BM_BitmapReadout(benchmark::State &state)
{
	const int model = (int)state.range(0), tib = (int)state.range(1);
	const size_t marks = (size_t)state.range(2);
	Machine &m = Machine::get();
	if (!setup(state, m, model, tib, marks, true))
		return;
	constexpr int kWarmupBlocks = 4;
	constexpr uint64_t kBlockBytes = 1 << 20;
	std::vector<uint8_t> buf(kBlockBytes);
	double case_ns = 0, base_ns = 0, same = 0, cross = 0;
	long reads = 0, bits = 0, got = 1;
	uint64_t at = 0;
	for (auto _ : state) {
		ksim_lseek(m.ctl, 0, KSIM_SEEK_SET);
		for (int block_nr = 0; got > 0; block_nr++) {
			uint64_t block = 0;
			long block_reads = 0;
			struct ksim_handoffs h0, h1;
			ksim_handoffs_read(&h0);
			auto t0 = std::chrono::steady_clock::now();
			// each read gets the rest of the block's buffer, at least a page
			while (block < kBlockBytes && (got = ksim_read(m.ctl, buf.data() + block,
								       kBlockBytes - block)) > 0) {
				block += (uint64_t)got;
				block_reads++;
			}
			double c = since_ns(t0);
			ksim_handoffs_read(&h1);
			bits += popcount(buf.data(), (size_t)block);
			if (got < 0)
				break;
			at += block;
			double b = m.raw_read_ns(block);
			if (b < 0) {
				got = -1;
				break;
			}
			if (block_nr < kWarmupBlocks)
				continue;
			case_ns += c;
			base_ns += b;
			reads += block_reads;
			same += (double)(h1.same_cpu - h0.same_cpu);
			cross += (double)(h1.cross_cpu - h0.cross_cpu);
		}
		state.SetIterationTime(case_ns / 1e9);
	}
	if (got < 0 || at != m.stream_bytes() || bits != (long)marks || !reads) {
		fprintf(stderr, "read-out: %ld, %llu of %llu bytes, %ld of %zu marks\n", got,
			(unsigned long long)at, (unsigned long long)m.stream_bytes(), bits, marks);
		state.SkipWithError("read-out failed or lost marks");
		return;
	}
	// the warm-up blocks' share of a read-out is scaled in from the measured ones
	const double whole = case_ns * (double)at / (double)(at - kWarmupBlocks * kBlockBytes);
	const double marked_mib = (double)marks * kChunk / (1 << 20);
	state.counters["ms"] = whole / 1e6;
	state.counters["base_ms"] =
	    base_ns * (double)at / (double)(at - kWarmupBlocks * kBlockBytes) / 1e6;
	state.counters["of_base"] = base_ns / case_ns;
	state.counters["ms_per_marked_MiB"] = whole / 1e6 / marked_mib;
	state.counters["us_per_read"] = case_ns / (double)reads / 1e3;
	state.counters["stream_MiB"] = (double)m.stream_bytes() / (1 << 20);
	state.counters["ho_same"] = same / (double)reads;
	state.counters["ho_cross"] = cross / (double)reads;
}

// A revert of the whole plane, started by the command and timed until the tracker
// logs that it reverted, while `writers` host threads make tracked writes to marked
// chunks in blocks; then up to kBaseBlocks of those blocks again, picked evenly, with
// no revert, and the raw I/O of as many page pairs as the revert merged. A revert
// with no writers comes first as warm-up.
void BM_Revert(benchmark::State &state)
{
	const int model = (int)state.range(0), tib = (int)state.range(1);
	const int nwriters = (int)state.range(2);
	const size_t marks = (size_t)state.range(3);
	constexpr int kPerWriter = 32;
	constexpr size_t kBaseBlocks = 64;
	Machine &m = Machine::get();
	if (!setup(state, m, model, tib, marks, false))
		return;
	double revert_ns = 0, floor_ns = 0, tw_ns = 0, tw_base_ns = 0, same = 0, cross = 0;
	long tw = 0, tw_base = 0;
	// the revert's time until its line, with writers beside it; negative on failure
	auto revert = [&](int writers, std::vector<std::vector<uint64_t>> *blocks) {
		unsigned long long seq = ksim_dmesg_seq();
		std::atomic<bool> ended{false};
		double took = -1;
		auto t0 = std::chrono::steady_clock::now();
		std::thread watch([&] {
			if (ksim_dmesg_wait_for(seq, "bench: reverted", 600000))
				took = since_ns(t0);
			ended = true;
		});
		bool ok = m.command("revert_bitmap bench");
		m.set_reverted();
		struct ksim_handoffs h0, h1;
		ksim_handoffs_read(&h0);
		while (ok && writers && !ended) {
			blocks->push_back(m.pick_marked((size_t)(writers * kPerWriter)));
			double ns = m.tracked_block(writers, blocks->back());
			ok = ns >= 0;
			tw_ns += ns;
		}
		ksim_handoffs_read(&h1);
		watch.join();
		same += (double)(h1.same_cpu - h0.same_cpu);
		cross += (double)(h1.cross_cpu - h0.cross_cpu);
		char line[32] = "";
		ksim_param_get("zelsnap", "emergency_stop", line, sizeof(line));
		if (!ok || atoi(line) || ksim_dmesg_count_since(seq, "bench: revert failed"))
			return -1.0;
		// the revert thread's last step is after its line
		while (ksim_param_get("zelsnap", "revert_in_progress", line, sizeof(line)) >= 0 &&
		       atoi(line))
			std::this_thread::sleep_for(std::chrono::microseconds(100));
		return took;
	};
	std::vector<std::vector<uint64_t>> blocks;
	for (auto _ : state) {
		double warm = revert(0, &blocks);
		tw_ns = same = cross = 0;
		revert_ns = warm < 0 ? -1 : revert(nwriters, &blocks);
		if (revert_ns < 0) {
			state.SkipWithError("revert or tracked write failed");
			return;
		}
		tw = (long)(blocks.size() * (size_t)nwriters * kPerWriter);
		size_t step = std::max<size_t>(1, blocks.size() / kBaseBlocks);
		for (size_t i = 0; i < blocks.size(); i += step) {
			double ns = m.tracked_block(nwriters, blocks[i]);
			if (ns < 0) {
				state.SkipWithError("tracked write failed");
				return;
			}
			tw_base_ns += ns;
			tw_base += (long)blocks[i].size();
		}
		floor_ns = m.raw_pairs_ns(m.plane_pages());
		if (floor_ns < 0) {
			state.SkipWithError("raw I/O failed");
			return;
		}
		state.SetIterationTime(revert_ns / 1e9);
	}
	state.counters["ms"] = revert_ns / 1e6;
	state.counters["base_ms"] = floor_ns / 1e6;
	state.counters["of_base"] = floor_ns / revert_ns;
	state.counters["us_per_page"] = revert_ns / (double)m.plane_pages() / 1e3;
	if (!tw)
		return;
	// per writer, as the snapshot cases count it
	const double per_tw = tw_ns * nwriters / (double)tw,
		     per_base = tw_base_ns * nwriters / (double)tw_base;
	state.counters["tw_us"] = per_tw / 1e3;
	state.counters["tw_base_us"] = per_base / 1e3;
	state.counters["tw_of_base"] = per_base / per_tw;
	state.counters["ho_same"] = same / (double)tw;
	state.counters["ho_cross"] = cross / (double)tw;
}

void manual(benchmark::internal::Benchmark *b)
{
	b->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
}

} // namespace

// RAM disks on 16 TiB; the solid-state model on 1 TiB, whose page reads take 20 us
// each. Grouped by machine: each change of model, size or marks builds it anew.
BENCHMARK(BM_BitmapReadout)
    ->ArgNames({"ssd", "tib", "marks"})
    ->Args({benchenv::RAM, 1, 10000})
    ->Args({benchenv::RAM, 16, 100000})
    ->Apply(manual);
BENCHMARK(BM_Revert)
    ->ArgNames({"ssd", "tib", "writers", "marks"})
    ->Args({benchenv::RAM, 16, 0, 100000})
    ->Args({benchenv::RAM, 16, 1, 100000})
    ->Args({benchenv::RAM, 16, 16, 100000})
    ->Apply(manual);
BENCHMARK(BM_BitmapReadout)
    ->ArgNames({"ssd", "tib", "marks"})
    ->Args({SSD, 1, 10000})
    ->Apply(manual);
BENCHMARK(BM_Revert)
    ->ArgNames({"ssd", "tib", "writers", "marks"})
    ->Args({SSD, 1, 0, 10000})
    ->Args({SSD, 1, 1, 10000})
    ->Args({SSD, 1, 16, 10000})
    ->Apply(manual);

BENCHMARK_MAIN();
