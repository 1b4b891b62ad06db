// Reverts and "clear_dirtyflag" in one run of the module: a clear holds reverts off for
// its pass only. A revert asked for after a clear merges the abandoned plane as any
// other, and one that a clear stopped mid-merge goes on once the clear is done. The
// header on disk is never clean while a revert's page write has changed a plane.
#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tracker_fixture.h"

#include <ksim/boot.h>
#include <ksim/disk.h>
#include <ksim/sched.h>
#include <linux/sched.h>

namespace
{

const char *A1 = "11111111-2222-3333-4444-555555555555";
const char *A2 = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

class RevertClearTest : public TrackerTest
{
      protected:
	// plane 0 of tracker a (sda2: two pages per plane) on sdb
	static constexpr uint64_t kPlane0 = 64, kPlaneSectors = 16;

	// Tracker a on sda2 with chunks `a` written on plane 0 (A1), switched to A2,
	// then chunks `b` written on plane 1; every bit set applied.
	void switched_tracker()
	{
		write_header(0, 1, {{"a", kPlane0, kPlaneSectors, 0, A1}});
		ASSERT_NO_FATAL_FAILURE(load_tracking());
		revert = ZS_SYM(qxs_revert_bitmap);
		ASSERT_EQ(enable("a", "/dev/sda2", A1), "0");
		write_chunks(a);
		ASSERT_EQ(switch_to("a", A2), "0");
		write_chunks(b);
	}

	void write_chunks(const std::set<uint64_t> &chunks)
	{
		for (uint64_t k : chunks)
			dev_write("sda2", k * 8, zs_pattern(512, (uint8_t)k));
		drain();
	}

	int reverts()
	{
		return __atomic_load_n(&vars()->revert_in_progress, __ATOMIC_ACQUIRE);
	}

	bool reverts_done()
	{
		return !reverts() && !ksim_kthread_count("qxsrbm_a");
	}

	void wait_reverts()
	{
		for (int i = 0; i < 30000 && !reverts_done(); i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		ASSERT_TRUE(reverts_done());
	}

	std::vector<uint8_t> restored_plane_on_disk()
	{
		return peek("sdb", kPlane0, kPlaneSectors * 512);
	}

	// Page 0 of the restored plane on disk holds chunk k of page 0.
	bool on_disk_page0(uint64_t k)
	{
		std::vector<uint8_t> page = peek("sdb", kPlane0, 4096);
		return zs_uuid_text(page.data()) == A1 && (page[16 + k / 8] & (1u << (k % 8)));
	}

	// Every chunk of a and b is marked in the restored plane, the revert is over and
	// the tracker is the one restored.
	void expect_whole_restored_plane()
	{
		drain();
		for (uint64_t k : all())
			EXPECT_TRUE(in_plane(kPlane0, A1, k)) << "chunk " << k;
		EXPECT_FALSE(in_plane(kPlane0, A1, 2)); // written in neither plane
		EXPECT_EQ(table()->tr[0].cur_plane & 0xc00000ffu, 0u);
		EXPECT_EQ(get_uuid("a"), A1);
		EXPECT_EQ(vars()->emergency_stop, 0);
	}

	std::set<uint64_t> all() const
	{
		std::set<uint64_t> s = a;
		s.insert(b.begin(), b.end());
		return s;
	}

	std::set<uint64_t> a = {0, 9}; // page 1 of the restored plane gains only by the merge
	std::set<uint64_t> b = {1, 100, 32640};
	decltype(&::qxs_revert_bitmap) revert = nullptr;
};

TEST_F(RevertClearTest, RevertAfterAClearMergesEveryAbandonedChunkUnderADirtyHeader)
{
	ASSERT_NO_FATAL_FAILURE(switched_tracker());
	ASSERT_EQ(clear_dirtyflag(), "0");
	ASSERT_EQ(disk_header().dirty, 0u);

	mark();
	revert("a");
	ASSERT_NO_FATAL_FAILURE(wait_reverts());
	EXPECT_TRUE(logged_in_order(
	    {"<6>zelsnap: a: reverting plane uuid=" + std::string(A1), "<6>zelsnap: a: reverted"}))
	    << log();
	ASSERT_NO_FATAL_FAILURE(expect_whole_restored_plane());
	// the revert changed pages that the clean header vouched for
	EXPECT_EQ(disk_header().dirty, 1u);

	// and the next clear records the restored plane clean again
	ASSERT_EQ(clear_dirtyflag(), "0");
	EXPECT_EQ(disk_header().dirty, 0u);
	EXPECT_EQ(disk_header().tr[0].cur_plane & 0xc00000ffu, 0u);
}

TEST_F(RevertClearTest, RevertStoppedByAClearMidMergeResumesWhenTheClearIsDone)
{
	ASSERT_NO_FATAL_FAILURE(switched_tracker());
	ASSERT_EQ(clear_dirtyflag(), "0");
	auto invalidate = ZS_SYM(invalidate_caches);
	invalidate(*ZS_SYM(trbm_h));

	// the revert merges page 0, and its reads of page 1 are held
	mark();
	ASSERT_EQ(ksim_disk_hold("sdb", 1), 0);
	revert("a");
	for (;;) {
		ASSERT_EQ(ksim_disk_wait_held("sdb", 1, 20000), 0);
		if (on_disk_page0(100))
			break;
		ksim_disk_release("sdb", 1);
	}
	EXPECT_EQ(disk_header().dirty, 1u); // made dirty before that page write
	ksim_disk_release("sdb", -1);	    // the page 0 write
	ASSERT_EQ(ksim_disk_wait_held("sdb", 1, 20000), 0);

	// a clear comes, waiting for the revert to stop
	std::atomic<task_struct *> clear_task{nullptr};
	std::atomic<bool> cleared{false};
	std::string reply;
	std::thread clearer([&] {
		clear_task = get_current();
		reply = clear_dirtyflag();
		cleared = true;
	});
	while (!clear_task || !ksim_task_sleeping(clear_task))
		std::this_thread::yield();

	// from here on each completion is let go alone; at each, a clean header on disk
	// must have the restored plane on disk as it was when that header was written
	std::vector<uint8_t> clean_image;
	bool in_clean = false, ever_clean = false, dirty_over_change = false;
	bool clean_over_change = false, clean_unfinished = false;
	while (!(cleared && reverts_done() && !ksim_disk_held("sdb"))) {
		if (ksim_disk_wait_held("sdb", 1, 20) != 0)
			continue;
		std::vector<uint8_t> plane = restored_plane_on_disk();
		tracker_info hdr = disk_header();
		if (hdr.dirty == 0) {
			// the clear records the stopped revert as unfinished
			clean_unfinished |= (hdr.tr[0].cur_plane & 0x80000000u) != 0;
			if (!in_clean)
				clean_image = plane;
			in_clean = ever_clean = true;
			clean_over_change |= plane != clean_image;
		} else {
			in_clean = false;
			if (ever_clean && plane != clean_image)
				dirty_over_change = true;
		}
		ksim_disk_release("sdb", 1);
	}
	ASSERT_EQ(ksim_disk_hold("sdb", 0), 0);
	clearer.join();
	EXPECT_EQ(reply, "0");
	EXPECT_FALSE(clean_over_change) << "a clean header over a changed plane";
	EXPECT_TRUE(clean_unfinished);
	EXPECT_TRUE(dirty_over_change) << "the resumed revert wrote no page";

	EXPECT_TRUE(logged_in_order(
	    {"<6>zelsnap: a: reverting plane uuid=" + std::string(A1), "<6>zelsnap: a: reverted",
	     "<6>zelsnap: a: reverting plane uuid=" + std::string(A1), "<6>zelsnap: a: reverted"}))
	    << log();
	EXPECT_EQ(count("duplicated revert request"), 0);
	ASSERT_NO_FATAL_FAILURE(expect_whole_restored_plane());
	// the clear recorded the unfinished revert; the resumed one dirtied the header again
	EXPECT_EQ(disk_header().dirty, 1u);
}

} // namespace

// A plane switch while a clear holds a revert off: the revert is not resumed on
// planes it no longer knows; the history is dropped, as a running revert drops it.
TEST_F(RevertClearTest, SwitchWhileAClearHoldsARevertOffDropsTheHistory)
{
	const char *A3 = "12345678-9abc-def0-1234-56789abcdef0";
	ASSERT_NO_FATAL_FAILURE(switched_tracker());
	ASSERT_EQ(clear_dirtyflag(), "0");
	ZS_SYM(invalidate_caches)(*ZS_SYM(trbm_h));

	mark();
	ASSERT_EQ(ksim_disk_hold("sdb", 1), 0);
	revert("a");
	ASSERT_EQ(ksim_disk_wait_held("sdb", 1, 20000), 0); // its page 0 reads
	std::atomic<task_struct *> clear_task{nullptr};
	std::thread clearer([&] {
		clear_task = get_current();
		clear_dirtyflag();
	});
	while (!clear_task || !ksim_task_sleeping(clear_task))
		std::this_thread::yield();
	ksim_disk_release("sdb", -1);
	// the revert has stopped once the clear writes
	ASSERT_EQ(ksim_disk_wait_held("sdb", 1, 20000), 0);
	EXPECT_EQ(switch_to("a", A3), "0");
	ASSERT_EQ(ksim_disk_hold("sdb", 0), 0);
	clearer.join();
	ASSERT_NO_FATAL_FAILURE(wait_reverts());

	EXPECT_TRUE(
	    has_line("<4>zelsnap: a: plane switched during the revert, change history dropped"))
	    << log();
	EXPECT_EQ(count("reverting plane"), 1);
	EXPECT_EQ(table()->tr[0].cur_plane & 0xc00000ffu, 0u);
	EXPECT_EQ(zs_uuid_text(table()->tr[0].uuid), "00000000-0000-0000-0000-000000000000");
	EXPECT_EQ(vars()->emergency_stop, 0);
}
