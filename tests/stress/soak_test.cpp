// Soak: 16 snapshots at once on originals of several sizes, one of them a
// sparse 16 TiB device, with writers and readers on all of them for a
// bounded time. Every snapshot read returns the creation image or an
// error (here: never an error), and the cache stays within its limit.
#include "snap_env.h"
#include "zelsnap_fixture.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include <ksim/disk.h>
#include <ksim/dm.h>

namespace
{

constexpr int kSnapshots = 16;
constexpr int kSlots = 64; // chunk places used on each original, spread over it

struct Soaked {
	std::string orig, cow, dm;
	uint64_t sectors;
	uint64_t slot(int i) const
	{
		// chunk places from the start to the very end of the device
		uint64_t chunks = sectors / 8;
		return (chunks - 1) * (uint64_t)i / (kSlots - 1) * 8;
	}
};

std::vector<uint8_t> pre_image(int s, int i)
{
	return snapenv::random_bytes(4096, (uint64_t)s * 1000 + (uint64_t)i + 1);
}

class SoakTest : public ZelsnapTest
{
};

TEST_F(SoakTest, SixteenSnapshotsUnderWritersAndReaders)
{
	const uint64_t sizes[] = {1ULL << 35, 8192, 16384, 65536, 1ULL << 21, 24576};
	std::vector<Soaked> all;
	for (int s = 0; s < kSnapshots; s++) {
		Soaked k;
		k.orig = std::string("sd") + (char)('b' + s);
		k.cow = "loop" + std::to_string(s);
		k.dm = std::string("soak") + (char)('a' + s);
		k.sectors = sizes[s % 6];
		ASSERT_EQ(ksim_disk_create(k.orig.c_str(), k.sectors), 0) << k.orig;
		// room for the saved chunks and the bitmap behind them
		ASSERT_EQ(ksim_disk_create(k.cow.c_str(), k.sectors + k.sectors / 4096 + 64), 0);
		for (int i = 0; i < kSlots; i++) {
			std::vector<uint8_t> d = pre_image(s, i);
			ASSERT_EQ(ksim_disk_poke(k.orig.c_str(), k.slot(i), d.data(), d.size()), 0);
		}
		all.push_back(k);
	}
	ASSERT_NO_FATAL_FAILURE(load_ok({"cache_size_limit=256"}));
	for (int s = 0; s < kSnapshots; s++) {
		const Soaked &k = all[s];
		ASSERT_EQ(ksim_dm_create(k.dm.c_str(),
					 snapenv::snap_table(k.sectors, "s" + k.dm,
							     "/dev/" + k.orig, "/dev/" + k.cow)
					     .c_str()),
			  0)
		    << k.dm << "\n"
		    << log();
	}

	std::atomic<bool> stop{false};
	std::atomic<long> writes{0}, reads{0}, mismatches{0}, errors{0};
	std::vector<std::thread> tasks;
	for (int t = 0; t < 8; t++) {
		bool writer = t % 2 == 0;
		tasks.emplace_back([&, t, writer] {
			std::mt19937_64 rng(77 + t);
			while (!stop.load()) {
				int s = (int)(rng() % kSnapshots), i = (int)(rng() % kSlots);
				const Soaked &k = all[s];
				std::vector<uint8_t> buf(4096);
				if (writer) {
					buf = snapenv::random_bytes(4096, rng());
					if (snapenv::write_dev("/dev/" + k.orig, k.slot(i),
							       buf.data(), buf.size()))
						errors++;
					writes++;
				} else {
					if (snapenv::read_dev("/dev/mapper/" + k.dm, k.slot(i),
							      buf.data(), buf.size()))
						errors++;
					else if (buf != pre_image(s, i))
						mismatches++;
					reads++;
				}
			}
		});
	}
	std::this_thread::sleep_for(std::chrono::seconds(3));
	stop = true;
	for (auto &t : tasks)
		t.join();
	ASSERT_EQ(ksim_wait_io_idle(20000), 0);

	// every place of every snapshot, once more
	for (int s = 0; s < kSnapshots; s++)
		for (int i = 0; i < kSlots; i++) {
			std::vector<uint8_t> buf(4096);
			const Soaked &k = all[s];
			ASSERT_EQ(snapenv::read_dev("/dev/mapper/" + k.dm, k.slot(i), buf.data(),
						    buf.size()),
				  0);
			EXPECT_EQ(buf, pre_image(s, i)) << k.dm << " place " << i;
		}
	printf("soak: %ld writes, %ld reads, %ld mismatches, %ld errors, cache %s entries\n",
	       writes.load(), reads.load(), mismatches.load(), errors.load(),
	       param("current_cache_size").c_str());
	EXPECT_EQ(mismatches.load(), 0);
	EXPECT_EQ(errors.load(), 0);
	EXPECT_EQ(param("emergency_stop"), "0");
	EXPECT_LE(std::stol(param("current_cache_size")), std::stol(param("max_cache_limit")));
}

} // namespace
