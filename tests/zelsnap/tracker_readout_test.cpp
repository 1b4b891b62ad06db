// Read-out of a tracker's planes: the plane dump_current selects, the stamp rule, the
// drain of queued bit sets, and the stream after a switch and after a revert.
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "revert_fixture.h"

#include "core/qxsworker.h"

namespace
{

ssize_t plain_copy(char *dst, const char *src, size_t count)
{
	memcpy(dst, src, count);
	return (ssize_t)count;
}

class TrackerReadoutTest : public RevertTest
{
      protected:
	// 65281 chunks: three bitmap pages, and one chunk past a multiple of 8
	static constexpr uint64_t kChunks = 32640ULL * 2 + 1;

	void SetUp() override
	{
		RevertTest::SetUp();
		ASSERT_NO_FATAL_FAILURE(make_disks({
		    {"sda", kChunks * 8 - 5},
		    {"sdc", 1024},
		}));
		ASSERT_NO_FATAL_FAILURE(load_revert());
		read_bitmap = ZS_SYM(read_bitmap);
		ASSERT_NO_FATAL_FAILURE(open_bitmap("/dev/sdc"));
		ASSERT_NO_FATAL_FAILURE(add_slot_tracker("t", "/dev/sda", 13, U1));
	}

	std::vector<uint8_t> stream(int current)
	{
		EXPECT_EQ(set_param("dump_current", std::to_string(current)), 0);
		std::vector<uint8_t> out;
		loff_t pos = 0;
		for (;;) {
			char buf[5000];
			ssize_t r = read_bitmap("t", buf, sizeof(buf), &pos, plain_copy);
			EXPECT_GE(r, 0);
			if (r <= 0)
				break;
			out.insert(out.end(), buf, buf + r);
		}
		return out;
	}

	static std::vector<uint8_t> of(const std::set<uint64_t> &chunks)
	{
		std::vector<uint8_t> s((kChunks + 7) / 8, 0);
		for (uint64_t k : chunks)
			s[k / 8] |= (uint8_t)(1u << (k % 8));
		return s;
	}

	// Whether a drain (flush_qxsworkqueue) is queued on the tracker queue.
	bool drain_queued_on_trc()
	{
		auto trc = *ZS_SYM(qxsw_trc);
		auto drain = ZS_SYM(flush_sub);
		struct work_struct *w;
		unsigned long flags;
		bool found = false;

		spin_lock_irqsave(&trc->lock, flags);
		list_for_each_entry(w, &trc->list, entry) found |= qxs_work_func(w) == drain;
		spin_unlock_irqrestore(&trc->lock, flags);
		return found;
	}

	decltype(&::read_bitmap) read_bitmap = nullptr;
};

TEST_F(TrackerReadoutTest, EachPlaneReadsExactlyTheChunksWrittenInIt)
{
	const std::set<uint64_t> none, a = {0, 7, 8, 32639, 32640, 65280}, b = {1, 32641, 65279};
	ASSERT_EQ(of(none).size(), 8161u);
	write_chunks("sda", a);
	EXPECT_EQ(stream(1), of(a));
	EXPECT_EQ(stream(0), of(none)); // never switched: the previous plane has no uuid
	ASSERT_NO_FATAL_FAILURE(switch_to(U2));
	write_chunks("sda", b);
	EXPECT_EQ(stream(0), of(a));
	EXPECT_EQ(stream(1), of(b));

	ASSERT_NO_FATAL_FAILURE(revert_and_wait("t"));
	std::set<uint64_t> both = a;
	both.insert(b.begin(), b.end());
	EXPECT_EQ(stream(1), of(both));
	EXPECT_EQ(stream(0), of(b));
}

TEST_F(TrackerReadoutTest, PagesOfAnotherStampReadAsZeros)
{
	write_chunks("sda", {3, 32640 + 3});
	poke_page(plane_page(0, 1), U3, {3, 4, 5});
	poke_page(plane_page(0, 2), ZERO, {6});
	uncache();
	std::vector<uint8_t> want = of({3});
	EXPECT_EQ(stream(1), want);
}

TEST_F(TrackerReadoutTest, BitSetsQueuedBeforeTheReadAreSeen)
{
	// the bit set of the write waits for its page to be read from the held device
	uncache();
	ASSERT_EQ(ksim_disk_hold("sdc", 1), 0);
	dev_write("sda", 8 * 40, zs_pattern(512, 9));
	ASSERT_EQ(ksim_disk_wait_held("sdc", 1, 20000), 0);
	ASSERT_EQ(set_param("dump_current", "1"), 0);
	char buf[8] = {};
	ssize_t r = 0;
	std::thread reader([&] {
		loff_t pos = 5;
		r = read_bitmap("t", buf, 1, &pos, plain_copy);
	});
	// the hold goes only once the read's drain waits behind the held bit set
	auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	bool waits = false;
	while (!(waits = drain_queued_on_trc()) && std::chrono::steady_clock::now() < end)
		std::this_thread::yield();
	EXPECT_TRUE(waits) << "the read does not drain the tracker queue";
	ASSERT_EQ(ksim_disk_hold("sdc", 0), 0);
	reader.join();
	EXPECT_EQ(r, 1);
	EXPECT_EQ((uint8_t)buf[0], 0x01); // chunk 40
}

} // namespace
