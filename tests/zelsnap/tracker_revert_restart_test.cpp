// A revert across a restart: stopped by the unload, the tables
// and bitmaps kept on image-file disks, the disks and the module brought up again and
// the table loaded with boot "on": the resumed revert ends in the plane an
// uninterrupted one gives. And the unload that waits for a running revert.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "preempt_gate.h"
#include "tracker_fixture.h"

#include <ksim/boot.h>
#include <ksim/disk.h>
#include <ksim/faults.h>
#include <ksim/sched.h>
#include <linux/sched.h>

namespace
{

const char *A1 = "11111111-2222-3333-4444-555555555555";
const char *A2 = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

class RevertRestartTest : public TrackerTest
{
      protected:
	// three bitmap pages per plane
	static constexpr uint64_t kOrigSectors = 32640ULL * 8 * 2 + 8;

	void make_files()
	{
		ASSERT_NO_FATAL_FAILURE(attach_files(kOrigSectors, 1024));
	}

	// The two image files (in the test's image directory) as disks sdd (tracked)
	// and sde (tracking bitmaps).
	void attach_files(uint64_t orig, uint64_t bitmap)
	{
		ASSERT_NO_FATAL_FAILURE(
		    make_disks({{"sdd", orig, {}, image_dir() + "/orig.img"},
				{"sde", bitmap, {}, image_dir() + "/bitmap.img"}}));
	}

	void load(const std::string &boot)
	{
		ASSERT_NO_FATAL_FAILURE(load_tracking({}, "/dev/sde"));
		load_fn = ZS_SYM(qxs_load_tracker_table);
		sect_coverage sc = {61, 48};
		for (const char *name : {"_BEGIN_", "a", "__END__"}) {
			load_fn(name, "/dev/sdd", sc, boot.c_str());
			ASSERT_STREQ(cmd_error, "0") << name;
		}
	}

	void write_chunks(const std::set<uint64_t> &chunks)
	{
		for (uint64_t k : chunks)
			dev_write("sdd", k * 8, zs_pattern(512, (uint8_t)k));
		drain();
	}

	// Tracker a on sda1, switched once from A1 to A2, its bit sets applied.
	void switched_tracker()
	{
		write_header(0, 1, {{"a", 64, 8, 0, A1}});
		ASSERT_NO_FATAL_FAILURE(load_tracking());
		ASSERT_EQ(enable("a", "/dev/sda1", A1), "0");
		ASSERT_EQ(switch_to("a", A2), "0");
		drain();
	}

	int reverts()
	{
		return __atomic_load_n(&vars()->revert_in_progress, __ATOMIC_ACQUIRE);
	}

	void wait_reverts()
	{
		for (int i = 0; i < 30000 && (reverts() || ksim_kthread_count("qxsrbm_a")); i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		ASSERT_EQ(reverts(), 0);
		ASSERT_EQ(ksim_kthread_count("qxsrbm_a"), 0);
	}

	// Plane 0's three pages as an uninterrupted revert leaves them: stamp A1, the bits.
	std::vector<uint8_t> restored_plane(const std::set<uint64_t> &bits)
	{
		std::vector<uint8_t> pages(3 * 4096, 0);
		for (int p = 0; p < 3; p++)
			m.uuid_parse(A1, &pages[p * 4096]);
		for (uint64_t k : bits)
			pages[(k / 32640) * 4096 + 16 + (k % 32640) / 8] |=
			    (uint8_t)(1u << (k % 8));
		return pages;
	}

	decltype(&::qxs_load_tracker_table) load_fn = nullptr;
};

TEST_F(RevertRestartTest, StoppedRevertResumesAfterARestartToTheSamePlane)
{
	ASSERT_NO_FATAL_FAILURE(make_files());
	write_header(0, 1, {{"a", 61, 24, 0, A1}}, {}, TRACKER_SIGNATURE, TRACKER_VERSION, "sde");
	ASSERT_NO_FATAL_FAILURE(load("on"));
	ASSERT_EQ(get_uuid("a"), A1);
	std::set<uint64_t> a = {0, 9, 32640, 65280}, b = {1, 32641, 40000, 65279};
	write_chunks(a);
	ASSERT_EQ(switch_to("a", A2), "0");
	write_chunks(b);

	// the revert stops at its first page pair: the unload, keeping the table, asks it to
	drain();
	auto invalidate = ZS_SYM(invalidate_caches);
	auto revert = ZS_SYM(qxs_revert_bitmap);
	invalidate(*ZS_SYM(trbm_h));
	ASSERT_EQ(ksim_disk_hold("sde", 1), 0);
	revert("a");
	ASSERT_EQ(ksim_disk_wait_held("sde", 1, 20000), 0);
	ASSERT_EQ(set_param("force_continue_tracking_on_boot", "1"), 0);
	std::thread unloader([&] { EXPECT_EQ(unload(), 0); });
	ASSERT_TRUE(wait_for("waiting for termination of revert thread"));
	ASSERT_EQ(ksim_disk_hold("sde", 0), 0);
	unloader.join();
	EXPECT_TRUE(logged_in_order(
	    {"<6>zelsnap: waiting for termination of revert thread", "<6>zelsnap: a: reverted"}));

	// a reboot of the disks from their image files
	ASSERT_EQ(ksim_disk_remove("sdd"), 0);
	ASSERT_EQ(ksim_disk_remove("sde"), 0);
	ASSERT_NO_FATAL_FAILURE(attach_files(KSIM_SIZE_OF_FILE, KSIM_SIZE_OF_FILE));
	tracker_info hdr = disk_header("sde");
	EXPECT_EQ(hdr.dirty, 0u);
	EXPECT_EQ(hdr.tr[0].cur_plane & 0xc00000ffu, 0x80000000u);
	EXPECT_EQ(zs_uuid_text(hdr.tr[0].uuid), A1);

	mark();
	ASSERT_NO_FATAL_FAILURE(load("on"));
	ASSERT_NO_FATAL_FAILURE(wait_reverts());
	EXPECT_TRUE(logged_in_order({"<6>zelsnap: enabling existing tracker a",
				     "<6>zelsnap: a: reverting plane uuid=" + std::string(A1),
				     "<6>zelsnap: a: reverted"}));
	EXPECT_EQ(table()->tr[0].cur_plane & 0xc00000ffu, 0u);
	EXPECT_EQ(get_uuid("a"), A1);
	std::set<uint64_t> all = a;
	all.insert(b.begin(), b.end());
	drain();
	EXPECT_EQ(peek("sde", 64, 3 * 4096), restored_plane(all));
	EXPECT_EQ(vars()->emergency_stop, 0);
}

TEST_F(RevertRestartTest, UnloadWaitsForARunningRevert)
{
	ASSERT_NO_FATAL_FAILURE(switched_tracker());
	auto invalidate = ZS_SYM(invalidate_caches);
	auto revert = ZS_SYM(qxs_revert_bitmap);
	invalidate(*ZS_SYM(trbm_h));
	ASSERT_EQ(ksim_disk_hold("sdb", 1), 0);
	revert("a");
	ASSERT_EQ(ksim_disk_wait_held("sdb", 1, 20000), 0);
	mark();
	std::thread unloader([&] { EXPECT_EQ(unload(), 0); });
	ASSERT_TRUE(wait_for("waiting for termination of revert thread"));
	ASSERT_EQ(ksim_disk_hold("sdb", 0), 0);
	unloader.join();
	EXPECT_TRUE(logged_in_order(
	    {"<6>zelsnap: waiting for termination of revert thread", "<6>zelsnap: a: reverted",
	     "<6>zelsnap: terminating controller...", "<6>zelsnap: module unloaded"}));
	EXPECT_EQ(count("kernel thread(s) running"), 0);
}

// A revert asked for just before a "disable_tracker" swaps its planes only after
// the disable (its thread waits for a write's walk over the hookups meanwhile): the
// disabled tracker's slot must stay cancelled, never take a plane's uuid back.
TEST_F(RevertRestartTest, ADisableBeforeTheSwapLeavesTheSlotCancelled)
{
	ASSERT_NO_FATAL_FAILURE(switched_tracker());
	auto revert = ZS_SYM(qxs_revert_bitmap);
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
	// a write whose walk sleeps in its first allocation, the read side held
	std::thread writer([this] {
		ksim_fault_stall(KSIM_FAULT_KMALLOC, 0);
		dev_write("sda1", 5 * 8, zs_pattern(512, 5));
	});
	while (ksim_fault_stalled(KSIM_FAULT_KMALLOC) != 1 &&
	       std::chrono::steady_clock::now() < deadline)
		std::this_thread::yield();
	ASSERT_EQ(ksim_fault_stalled(KSIM_FAULT_KMALLOC), 1);
	revert("a");
	while (ksim_rwsem_waiters(hookups_lock) != 1 && std::chrono::steady_clock::now() < deadline)
		std::this_thread::yield();
	std::string disabled;
	std::thread disabler([&] { disabled = disable("a"); });
	while (ksim_rwsem_waiters(hookups_lock) != 2 && std::chrono::steady_clock::now() < deadline)
		std::this_thread::yield();
	EXPECT_EQ(ksim_rwsem_waiters(hookups_lock), 2);
	ksim_fault_unstall(KSIM_FAULT_KMALLOC);
	writer.join();
	disabler.join();
	ASSERT_NO_FATAL_FAILURE(wait_reverts());
	EXPECT_EQ(disabled, "0");

	EXPECT_EQ(zs_uuid_text(table()->tr[0].uuid), "00000000-0000-0000-0000-000000000000");
	EXPECT_EQ(table()->tr[0].cur_plane & 0xc00000ffu, 0u);
	EXPECT_EQ(table()->tr[0].tracker, nullptr);
	// nor does the header that "clear_dirtyflag" writes name it
	EXPECT_EQ(clear_dirtyflag(), "0");
	EXPECT_EQ(zs_uuid_text(disk_header().tr[0].uuid), "00000000-0000-0000-0000-000000000000");
	EXPECT_EQ(vars()->emergency_stop, 0);
}

// The revert thread's last count lets the unload go on. A thread preempted right
// after it still runs module code: the unload must not end, and the code go,
// before the thread has left it.
const int *preempt_count_of = nullptr; // revert_in_progress

bool revert_thread_after_last_count()
{
	return !strncmp(get_current()->comm, "qxsrbm_", 7) &&
	       !__atomic_load_n(preempt_count_of, __ATOMIC_ACQUIRE);
}

TEST_F(RevertRestartTest, UnloadOutwaitsARevertThreadPreemptedAfterItsLastCount)
{
	ASSERT_NO_FATAL_FAILURE(switched_tracker());
	auto revert = ZS_SYM(qxs_revert_bitmap);
	preempt_count_of = &vars()->revert_in_progress;
	PreemptGate gate(revert_thread_after_last_count);
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
	revert("a");
	ASSERT_TRUE(gate.wait_held(deadline));

	mark();
	std::atomic<task_struct *> unload_task{nullptr};
	std::atomic<bool> unloaded{false};
	std::thread unloader([&] {
		unload_task = get_current();
		EXPECT_EQ(unload(), 0);
		unloaded = true;
	});
	// the unload ends, or sleeps before its next step while the thread is away
	while (!unloaded && std::chrono::steady_clock::now() < deadline &&
	       !(unload_task && ksim_task_sleeping(unload_task) &&
		 !has_line("<6>zelsnap: terminating controller...")))
		std::this_thread::yield();
	gate.let_go();
	unloader.join();
	EXPECT_EQ(count("kernel thread(s) running"), 0) << log();
	EXPECT_TRUE(logged_in_order(
	    {"<6>zelsnap: terminating controller...", "<6>zelsnap: module unloaded"}));
	EXPECT_EQ(ksim_kthread_count("qxsrbm_a"), 0);
}

} // namespace
