#include <atomic>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "revert_stress.h"
#include "run_seed.h"

#include <climits>
#include <cstdlib>

void RevertStressTest::run(const RevertStressParams &p)
{
	// ZS_SEED, when given, replaces the run's own seed
	const uint64_t seed = zs_run_seed(getenv("ZS_SEED") ? 0 : p.seed, "revert stress");
	ASSERT_NO_FATAL_FAILURE(make_disks({
	    {"sda", p.chunks * 8},
	    {"sdc", 64 + 2 * bitmap_area_sectors(p.chunks * 8) + 64},
	}));
	ASSERT_NO_FATAL_FAILURE(load_revert());
	ASSERT_NO_FATAL_FAILURE(open_bitmap("/dev/sdc"));
	ASSERT_NO_FATAL_FAILURE(add_slot_tracker("t", "/dev/sda", 13, U1));

	std::mt19937_64 rng(seed);
	std::set<uint64_t> want;
	auto random_set = [&](int n) {
		std::set<uint64_t> s;
		for (int i = 0; i < n; i++)
			s.insert(rng() % p.chunks);
		return s;
	};
	std::set<uint64_t> before = random_set(p.writes_before);
	write_chunks("sda", before);
	ASSERT_NO_FATAL_FAILURE(switch_to(U2));
	std::set<uint64_t> abandoned = random_set(p.writes_abandoned);
	write_chunks("sda", abandoned);
	want.insert(before.begin(), before.end());
	want.insert(abandoned.begin(), abandoned.end());
	if (p.bitmap_delay_us) {
		ASSERT_EQ(ksim_disk_set_delay("sdc", p.bitmap_delay_us), 0);
	}

	std::mutex mu;
	std::atomic<bool> reverting{true};
	std::atomic<long> written{0};
	// While the merge runs, each round allows writes_per_round writes: the queued
	// bitmap work then stays in step with the merge, however fast the writes are.
	std::atomic<long> allowed{LONG_MAX};
	std::vector<std::thread> writers;
	for (int w = 0; w < p.writers; w++) {
		uint64_t wseed = rng();
		writers.emplace_back([&, wseed, w] {
			std::mt19937_64 wr(wseed);
			std::vector<uint64_t> done;
			int n = 0;
			while (reverting.load() || n < p.min_writes_during) {
				while (reverting.load() && written.load() >= allowed.load())
					std::this_thread::yield();
				uint64_t k = wr() % p.chunks;
				dev_write("sda", k * 8 + (wr() % 8), zs_pattern(512, (uint8_t)w));
				done.push_back(k); // completed: it must be marked
				written++;
				n++;
			}
			std::lock_guard<std::mutex> g(mu);
			want.insert(done.begin(), done.end());
		});
	}

	// The merge moves only as far as the held completions of the tracking-bitmap
	// device are let go, and between two releases the writers write a round: every
	// page pair meets writes, however fast the host is.
	uncache();
	ASSERT_EQ(ksim_disk_hold("sdc", 1), 0);
	r.qxs_revert_bitmap("t");
	int rounds = 0;
	while (revert_threads()) {
		long goal = written.load() + p.writes_per_round;
		allowed = goal;
		while (written.load() < goal)
			std::this_thread::yield();
		ksim_disk_release("sdc", -1);
		rounds++;
	}
	allowed = LONG_MAX;
	ASSERT_EQ(ksim_disk_hold("sdc", 0), 0);
	ASSERT_NO_FATAL_FAILURE(wait_reverts());
	reverting = false;
	for (auto &t : writers)
		t.join();
	ksim_disk_set_delay("sdc", 0);
	printf("revert stress: %d rounds, %ld writes\n", rounds, written.load());

	EXPECT_TRUE(has_line("<6>zelsnap: t: reverted"));
	EXPECT_EQ(ent_.cur_plane & 0xc00000ffu, 0u);
	std::set<uint64_t> got = plane_bits(0, U1);
	size_t missing = 0, extra = 0;
	std::set<uint64_t> abandoned_now = plane_bits(1, U2);
	for (uint64_t k : want) {
		if (got.count(k))
			continue;
		missing++;
		// where its bit went says which step lost it
		printf("revert stress: chunk %llu (page %llu) unmarked in the restored plane; "
		       "%s the abandoned one, %s before the switch, %s after it; page stamps "
		       "%s (restored), %s (abandoned)\n",
		       (unsigned long long)k, (unsigned long long)(k / 32640),
		       abandoned_now.count(k) ? "marked in" : "not in",
		       before.count(k) ? "written" : "not written",
		       abandoned.count(k) ? "written" : "not written",
		       page_stamp(plane_page(0, k / 32640)).c_str(),
		       page_stamp(plane_page(1, k / 32640)).c_str());
	}
	for (uint64_t k : got)
		extra += !want.count(k);
	EXPECT_EQ(missing, 0u) << "seed " << seed << ": chunks written but not marked, " << rounds
			       << " rounds, " << written.load() << " writes\n"
			       << log();
	EXPECT_EQ(extra, 0u) << "seed " << seed << ": chunks marked but never written";
	EXPECT_EQ(vars()->emergency_stop, 0);
}
