// Bitmap revert: the plane swap, the page-pair merge, the duplicate, stop and resume
// requests, a failed merge, and the count of revert threads.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "revert_fixture.h"

#include <ksim/sched.h>

namespace
{

class TrackerRevertTest : public RevertTest
{
      protected:
	void SetUp() override
	{
		RevertTest::SetUp();
		// 3 bitmap pages per plane, planes not aligned to a page
		ASSERT_NO_FATAL_FAILURE(make_disks({
		    {"sda", kSectors},
		    {"sdc", 1024},
		}));
		ASSERT_NO_FATAL_FAILURE(load_revert());
		ASSERT_NO_FATAL_FAILURE(open_bitmap("/dev/sdc"));
		ASSERT_NO_FATAL_FAILURE(add_slot_tracker("t", "/dev/sda", 61, U1));
	}
	static constexpr uint64_t kSectors = 32640ULL * 8 * 2 + 8;
};

TEST_F(TrackerRevertTest, RevertMergesTheAbandonedPlaneIntoThePreviousOne)
{
	EXPECT_EQ(tr_plane(&ent_, 0).nr_sects, 24u);
	std::set<uint64_t> before = {0, 5, 32640, 65280}, after = {5, 6, 32641, 65280};
	write_chunks("sda", before);
	ASSERT_NO_FATAL_FAILURE(switch_to(U2));
	write_chunks("sda", after);
	// a stale page in the previous plane's third page: its bits are not the plane's
	poke_page(plane_page(0, 2), U3, {7, 8});

	mark();
	ASSERT_NO_FATAL_FAILURE(revert_and_wait("t"));
	EXPECT_STREQ(cmd_error, "0");
	EXPECT_TRUE(logged_in_order(
	    {"<6>zelsnap: t: reverting plane uuid=" + std::string(U1), "<6>zelsnap: t: reverted"}));
	EXPECT_EQ(ent_.cur_plane & 0xc00000ffu, 0u);
	EXPECT_EQ(zs_uuid_text(ent_.uuid), U1);
	EXPECT_EQ(zs_uuid_text(tr_->uu_current), U1);
	EXPECT_EQ(zs_uuid_text(tr_->uu_saved), U2);
	EXPECT_EQ(hk_->bm_offset, 61u);

	std::set<uint64_t> all = before;
	all.insert(after.begin(), after.end());
	EXPECT_EQ(plane_bits(0, U1), all);
	EXPECT_EQ(plane_bits(1, U2), after); // the source is never changed
	EXPECT_EQ(page_stamp(plane_page(0, 2)), U1);

	// new writes mark the restored plane; a second revert swaps back and merges again
	write_chunks("sda", {9});
	ASSERT_NO_FATAL_FAILURE(revert_and_wait("t"));
	all.insert(9);
	EXPECT_EQ(ent_.cur_plane & 0xff, 1u);
	EXPECT_EQ(zs_uuid_text(tr_->uu_current), U2);
	EXPECT_EQ(plane_bits(1, U2), all);
}

TEST_F(TrackerRevertTest, RevertOfANeverSwitchedTracker)
{
	write_chunks("sda", {3});
	ASSERT_NO_FATAL_FAILURE(revert_and_wait("t"));
	// the plane that becomes current has no uuid: only its zero-stamped pages keep bits
	EXPECT_EQ(zs_uuid_text(ent_.uuid), ZERO);
	EXPECT_EQ(zs_uuid_text(tr_->uu_current), ZERO);
	EXPECT_EQ(zs_uuid_text(tr_->uu_saved), U1);
	EXPECT_EQ(ent_.cur_plane & 0xff, 1u);
	EXPECT_EQ(plane_bits(1, ZERO), (std::set<uint64_t>{3}));
}

// No such tracker answers "0"; a thread that cannot start is a reported
// failure, since a tool that took it for a revert would lose the abandoned
// plane's changes at its next switch. Neither counts or changes anything.
TEST_F(TrackerRevertTest, NoSuchTrackerAnswersZeroAndNoThreadIsAFailureThatCountsNothing)
{
	mark();
	strcpy(cmd_error, "junk");
	r.qxs_revert_bitmap("nobody");
	EXPECT_STREQ(cmd_error, "0");
	EXPECT_EQ(count("zelsnap:"), 0);
	ksim_fault_inject(KSIM_FAULT_KTHREAD_CREATE, 0, 1, -ENOMEM);
	strcpy(cmd_error, "junk");
	r.qxs_revert_bitmap("T");
	EXPECT_STREQ(cmd_error, "12 t: fail to start revert thread\n");
	EXPECT_EQ(ksim_fault_hits(KSIM_FAULT_KTHREAD_CREATE) > 0, true);
	EXPECT_EQ(vars()->revert_in_progress, 0);
	EXPECT_EQ(atomic_read(&hk_->ref_count), 1); // the registration's alone
	EXPECT_EQ(ent_.cur_plane, 0u);
	EXPECT_EQ(count("zelsnap:"), 1);
	EXPECT_TRUE(has_line("<3>zelsnap: t: fail to start revert thread")) << log();
}

TEST_F(TrackerRevertTest, ThreadIsCountedBeforeItRunsAndADuplicateIsIgnored)
{
	write_chunks("sda", {1});
	ASSERT_NO_FATAL_FAILURE(switch_to(U2));
	write_chunks("sda", {2});
	// the merge's page reads wait until the disk lets them complete
	uncache();
	ASSERT_EQ(ksim_disk_hold("sdc", 1), 0);
	mark();
	r.qxs_revert_bitmap("t");
	EXPECT_EQ(revert_threads(), 1); // counted before the command returns
	ASSERT_EQ(ksim_disk_wait_held("sdc", 1, 20000), 0);
	EXPECT_EQ(ksim_kthread_count("qxsrbm_t"), 1);
	r.qxs_revert_bitmap("t");
	// the duplicate's thread logs both lines; the first one is still held
	ASSERT_TRUE(wait_for("<6>zelsnap: t: reverted"));
	EXPECT_TRUE(logged_in_order(
	    {"<4>zelsnap: t: duplicated revert request.  ignored", "<6>zelsnap: t: reverted"}));
	ASSERT_EQ(ksim_disk_hold("sdc", 0), 0);
	ASSERT_NO_FATAL_FAILURE(wait_reverts());
	EXPECT_EQ(count("<6>zelsnap: t: reverted"), 2);
	EXPECT_EQ(count("reverting plane"), 1);
	EXPECT_EQ(ent_.cur_plane & 0xc00000ffu, 0u);
	EXPECT_EQ(plane_bits(0, U1), (std::set<uint64_t>{1, 2}));
	EXPECT_EQ(atomic_read(&hk_->ref_count), 1);
}

TEST_F(TrackerRevertTest, StoppedRevertKeepsItsFlagAndAResumeMergesEverySourcePage)
{
	write_chunks("sda", {1, 32640});
	ASSERT_NO_FATAL_FAILURE(switch_to(U2));
	write_chunks("sda", {2, 32642, 65280});
	uncache();
	ASSERT_EQ(ksim_disk_hold("sdc", 1), 0);
	r.qxs_revert_bitmap("t");
	ASSERT_EQ(ksim_disk_wait_held("sdc", 2, 20000), 0); // the first pair's reads
	__atomic_store_n(&vars()->revert_stop, 1, __ATOMIC_RELAXED);
	ASSERT_EQ(ksim_disk_hold("sdc", 0), 0);
	ASSERT_NO_FATAL_FAILURE(wait_reverts());
	EXPECT_EQ(ent_.cur_plane & 0xc00000ffu, 0x80000000u);
	EXPECT_EQ(plane_bits(0, U1), (std::set<uint64_t>{1, 32640})); // nothing merged yet
	EXPECT_TRUE(has_line("<6>zelsnap: t: reverted"));

	// what a restart leaves: the restored plane's uuid in the slot, no saved uuid
	__atomic_store_n(&vars()->revert_stop, 0, __ATOMIC_RELAXED);
	write_lock(&hk_->bo_lock);
	memset(tr_->uu_saved, 0, 16);
	ent_.cur_plane |= 0x40000000u;
	write_unlock(&hk_->bo_lock);
	ASSERT_NO_FATAL_FAILURE(revert_and_wait("t"));
	EXPECT_EQ(ent_.cur_plane & 0xc00000ffu, 0u);
	EXPECT_EQ(zs_uuid_text(tr_->uu_current), U1);
	EXPECT_EQ(plane_bits(0, U1), (std::set<uint64_t>{1, 2, 32640, 32642, 65280}));
}

// A switch while the merge runs makes the abandoned plane current again: its
// pages are wiped and re-stamped by new writes before their bits are merged, so
// the restored plane cannot be vouched for and the history is dropped.
TEST_F(TrackerRevertTest, SwitchDuringTheMergeDropsTheHistory)
{
	write_chunks("sda", {1});
	ASSERT_NO_FATAL_FAILURE(switch_to(U2));
	write_chunks("sda", {2, 32642});
	uncache();
	ASSERT_EQ(ksim_disk_hold("sdc", 1), 0);
	mark();
	r.qxs_revert_bitmap("t");
	ASSERT_EQ(ksim_disk_wait_held("sdc", 2, 20000), 0); // the first pair's reads
	ASSERT_NO_FATAL_FAILURE(switch_to(U3));
	ASSERT_EQ(ksim_disk_hold("sdc", 0), 0);
	ASSERT_NO_FATAL_FAILURE(wait_reverts());
	EXPECT_TRUE(
	    has_line("<4>zelsnap: t: plane switched during the revert, change history dropped"))
	    << log();
	EXPECT_EQ(zs_uuid_text(ent_.uuid), ZERO);
	EXPECT_EQ(zs_uuid_text(tr_->uu_current), ZERO);
	EXPECT_EQ(zs_uuid_text(tr_->uu_saved), ZERO);
	EXPECT_EQ(ent_.cur_plane & 0xc00000ffu, 0u);
	EXPECT_EQ(hk_->bm_offset, 61u);
	EXPECT_EQ(atomic_read(&hk_->ref_count), 1);
}

// A write's plane is captured before the swap, but its task sleeps (in the
// allocation of its bit set's work item) until the revert has drained the queues
// and merged: the bit set, queued only then, must still reach the restored plane.
TEST_F(TrackerRevertTest, AWriteCapturedBeforeTheSwapReachesTheRestoredPlane)
{
	write_chunks("sda", {1});
	ASSERT_NO_FATAL_FAILURE(switch_to(U2));
	write_chunks("sda", {2});
	// the dispatcher's allocations: the context, the bitmap handle (the capture of
	// the plane), then the work item that sets the bit
	std::thread writer([this] {
		ksim_fault_stall(KSIM_FAULT_KMALLOC, 2);
		dev_write("sda", 3 * 8, zs_pattern(512, 3));
	});
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
	while (ksim_fault_stalled(KSIM_FAULT_KMALLOC) != 1 &&
	       std::chrono::steady_clock::now() < deadline)
		std::this_thread::yield();
	ASSERT_EQ(ksim_fault_stalled(KSIM_FAULT_KMALLOC), 1);

	r.qxs_revert_bitmap("t");
	// the revert runs to its end, or waits for the walk that captured the write
	while (revert_threads() && !ksim_rwsem_waiters(hookups_lock) &&
	       std::chrono::steady_clock::now() < deadline)
		std::this_thread::yield();
	ksim_fault_unstall(KSIM_FAULT_KMALLOC);
	writer.join();
	ASSERT_NO_FATAL_FAILURE(wait_reverts());

	EXPECT_EQ(ent_.cur_plane & 0xc00000ffu, 0u);
	EXPECT_EQ(plane_bits(0, U1), (std::set<uint64_t>{1, 2, 3}));
	EXPECT_EQ(vars()->emergency_stop, 0);
}

TEST_F(TrackerRevertTest, FailedPageReadDisablesTheTracker)
{
	ASSERT_NO_FATAL_FAILURE(switch_to(U2));
	uncache();
	ksim_disk_fail("sdc", plane_page(0, 1), 8, KSIM_IO_READ, -EIO);
	mark();
	ASSERT_NO_FATAL_FAILURE(revert_and_wait("t"));
	EXPECT_EQ(vars()->emergency_stop, 1);
	EXPECT_TRUE(
	    logged_in_order({"<2>zelsnap: unrecoverable error in revert_bitmap()",
			     "<6>zelsnap: disabling tracker t", "<6>zelsnap: t: revert failed"}));
	EXPECT_EQ(count("t: reverted"), 0);
	EXPECT_EQ(ent_.tracker, nullptr);
	EXPECT_EQ(zs_uuid_text(ent_.uuid), ZERO);
	EXPECT_EQ(ent_.cur_plane & 0xc00000ffu, 0u);
	down_read(hookups_lock);
	EXPECT_EQ(m.__find_hookup_by_name(HK_TRACKER, "t"), nullptr);
	up_read(hookups_lock);
	forget_tracker(); // unhooked and freed with its last reference
}

TEST_F(TrackerRevertTest, EmptyPlaneCompletesAtOnce)
{
	write_lock(&hk_->bo_lock);
	tr_set_plane(&ent_, 0, {61, 0});
	tr_set_plane(&ent_, 1, {61, 0});
	write_unlock(&hk_->bo_lock);
	uncache();
	uint64_t reads = read_bios("sdc");
	ASSERT_NO_FATAL_FAILURE(revert_and_wait("t"));
	EXPECT_EQ(read_bios("sdc"), reads);
	EXPECT_EQ(ent_.cur_plane & 0xc00000ffu, 1u);
}

} // namespace
