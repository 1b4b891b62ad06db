// Enabling and disabling trackers, their listings, and the devices a tracker
// may not share sectors with.
#include "preempt_gate.h"
#include "tracker_fixture.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <ksim/disk.h>
#include <ksim/dm.h>
#include <ksim/sched.h>
#include <linux/blkdev.h>
#include <linux/errno.h>
#include <linux/sched.h>

namespace
{

const char *U1 = "11111111-2222-3333-4444-555555555555";
const char *U2 = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
const char *UNSET = "00000000-0000-0000-0000-000000000000";

class TrackerOpsTest : public TrackerTest
{
      protected:
	// alpha tracks sda1 (planes of 8 at 64), beta sda2 (planes of 16 at 128)
	void load_two(const std::vector<ZsTrSlot> &more = {})
	{
		std::vector<ZsTrSlot> slots = {{"alpha", 64, 8, 0x00000300, U2}, {"beta", 128, 16}};
		slots.insert(slots.end(), more.begin(), more.end());
		ASSERT_NO_FATAL_FAILURE(write_header(0, (uint32_t)slots.size(), slots));
		ASSERT_NO_FATAL_FAILURE(load_tracking());
	}
	// sdb1 holds the tracking bitmap (header, alpha's planes at 64 and 72), sdb2 is free
	void load_bitmap_on_sdb1()
	{
		ASSERT_EQ(ksim_disk_remove("sdb"), 0);
		ASSERT_NO_FATAL_FAILURE(make_disks({
		    {"sdb",
		     2 * kBitmapSectors,
		     {{0, kBitmapSectors}, {kBitmapSectors, kBitmapSectors}}},
		}));
		ASSERT_NO_FATAL_FAILURE(write_header(0, 1, {{"alpha", 64, 8}}, {},
						     TRACKER_SIGNATURE, TRACKER_VERSION, "sdb1"));
		ASSERT_NO_FATAL_FAILURE(load_tracking({}, "/dev/sdb1"));
	}
	MAKE_REQUEST_FN queue_fn(const char *disk)
	{
		return bdev_get_queue(ksim_disk_bdev(disk))->make_request_fn;
	}
};

TEST_F(TrackerOpsTest, EnabledTrackerMarksWritesAndAnswersQuestions)
{
	ASSERT_NO_FATAL_FAILURE(load_two());
	MAKE_REQUEST_FN plain = queue_fn("sda");
	EXPECT_EQ(list(), "2\n");
	EXPECT_EQ(info("alpha"), "2\nNo such tracker\n") << "in the table, not enabled";

	EXPECT_EQ(enable("alpha", "/dev/sda1", U1), "0");
	EXPECT_TRUE(logged_in_order({"<6>zelsnap: opening /dev/sda1 for tracking target",
				     "<6>zelsnap: alpha: enabling tracker bdev=/dev/sda1 "
				     "uuid=11111111-2222-3333-4444-555555555555"}));
	EXPECT_NE(queue_fn("sda"), plain) << "the disk is hooked";
	tr_entry &e = table()->tr[0];
	tracker_struct *tr = tracker("alpha");
	ASSERT_NE(tr, nullptr);
	EXPECT_EQ(e.tracker, tr);
	EXPECT_EQ(tr->tr_ent, &e);
	EXPECT_EQ(zs_uuid_text(e.uuid), U1);
	EXPECT_EQ(zs_uuid_text(tr->uu_current), U1);
	EXPECT_EQ(zs_uuid_text(tr->uu_saved), UNSET);
	EXPECT_EQ(tr->hk.bm_offset, 64u) << "plane index 0";

	EXPECT_EQ(list(), "0\nalpha\n");
	EXPECT_EQ(info("ALPHA"), "0\n/dev/sda1\n/dev/sdb\n");
	EXPECT_EQ(get_uuid("Alpha"), U1);
	EXPECT_EQ(get_uuid(""), "");
	EXPECT_EQ(get_uuid(" alpha"), "");
	EXPECT_EQ(get_uuid("gamma"), "");

	// chunks across an edge; the neighbour partition is not tracked
	dev_write("sda1", 6, zs_pattern(2048, 1));
	dev_write("sda2", 0, zs_pattern(4096, 2));
	drain();
	EXPECT_TRUE(in_plane(64, U1, 0));
	EXPECT_TRUE(in_plane(64, U1, 1));
	EXPECT_FALSE(in_plane(64, U1, 2));
	EXPECT_FALSE(in_plane(72, U1, 0));

	// the slot is named exactly; a second enable leaves the running one alone
	EXPECT_EQ(enable("ALPHA", "/dev/sda1", U2), "2 ALPHA: no such tracker found\n");
	EXPECT_TRUE(has_line("<3>zelsnap: ALPHA: no such tracker found"));
	EXPECT_EQ(enable("alpha", "/dev/sda1", U2), "114 alpha: alread enabled\n");
	EXPECT_TRUE(has_line("<4>zelsnap: alpha: alread enabled"));
	EXPECT_EQ(tracker("alpha"), tr);
	EXPECT_EQ(zs_uuid_text(tr->uu_current), U1);
}

TEST_F(TrackerOpsTest, FailedEnablesCancelTheSlot)
{
	// beta's planes are sized for a device of 32640 x 8 sectors: sda2 has one more
	ASSERT_NO_FATAL_FAILURE(load_two({{"gamma", 256, 8, 0x00000001, U2}}));
	struct {
		const char *name, *dev, *reply;
		int slot;
	} cases[] = {
	    {"gamma", "/dev/nothing", "15 fail to open block device\n", 2},
	    {"beta", "/dev/sda2", "0", -1}, // planes of 16 for the sector more: accepted
	    {"alpha", "/dev/sda2",
	     "22 alpha: disk size may be changed.  you need to load the "
	     "table again\n",
	     0},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		mark();
		EXPECT_EQ(enable(c.name, c.dev, U1), c.reply);
		if (c.slot < 0)
			continue;
		const tr_entry &e = table()->tr[c.slot];
		EXPECT_EQ(zs_uuid_text(e.uuid), UNSET);
		EXPECT_EQ(e.cur_plane & 0xffu, 0u);
		EXPECT_EQ(e.tracker, nullptr);
		EXPECT_EQ(tracker(c.name), nullptr);
		std::string text = c.reply;
		EXPECT_TRUE(
		    has_line("<3>zelsnap: " +
			     text.substr(text.find(' ') + 1, text.size() - text.find(' ') - 2)))
		    << log();
	}
	EXPECT_EQ(table()->tr[0].cur_plane, 0x00000300u) << "bits 8 on stay";
	EXPECT_EQ(list(), "0\nbeta\n");
}

TEST_F(TrackerOpsTest, DisableCancelsUnhooksAndReleases)
{
	ASSERT_NO_FATAL_FAILURE(load_two());
	MAKE_REQUEST_FN plain = queue_fn("sda");
	ASSERT_EQ(enable("alpha", "/dev/sda1", U1), "0");
	dev_write("sda1", 0, zs_pattern(4096, 1));
	EXPECT_EQ(disable("alpha"), "0");
	EXPECT_EQ(queue_fn("sda"), plain);
	EXPECT_EQ(tracker("alpha"), nullptr);
	drain();
	struct ksim_disk_info di {
	};
	ASSERT_EQ(ksim_disk_info("sda1", &di), 0);
	EXPECT_EQ(di.openers, 0) << "the last reference closed the device";
	EXPECT_EQ(zs_uuid_text(table()->tr[0].uuid), UNSET);
	EXPECT_EQ(table()->tr[0].tracker, nullptr);

	// again: it can be enabled anew
	EXPECT_EQ(enable("alpha", "/dev/sda1", U2), "0");
	EXPECT_EQ(disable("beta"), "0") << "a slot without a tracker";
	EXPECT_EQ(disable("nobody"), "2 nobody: no such tracker found\n");
}

TEST_F(TrackerOpsTest, AfterADirtyAttachOnlyDisableFindsTheSlots)
{
	ASSERT_NO_FATAL_FAILURE(write_header(1, 2, {{"alpha", 64, 8, 0, U1}, {"beta", 128, 16}}));
	ASSERT_NO_FATAL_FAILURE(load_tracking());
	EXPECT_EQ(enable("alpha", "/dev/sda1", U1), "2 alpha: no such tracker found\n");
	EXPECT_EQ(disable("beta"), "0");
}

TEST_F(TrackerOpsTest, SecondTrackerOfADeviceIsRefusedAndUndone)
{
	ASSERT_NO_FATAL_FAILURE(load_two({{"again", 256, 8}}));
	ASSERT_EQ(enable("alpha", "/dev/sda1", U1), "0");
	EXPECT_EQ(enable("again", "/dev/sda1", U2),
		  "16 again: /dev/sda1 is already tracked by alpha\n");
	EXPECT_TRUE(has_line("<3>zelsnap: again: /dev/sda1 is already tracked by alpha"));
	EXPECT_EQ(table()->tr[2].tracker, nullptr);
	EXPECT_EQ(zs_uuid_text(table()->tr[2].uuid), UNSET);
	EXPECT_EQ(list(), "0\nalpha\n");
	struct ksim_disk_info di {
	};
	ASSERT_EQ(ksim_disk_info("sda1", &di), 0);
	EXPECT_EQ(di.openers, 1) << "only alpha's handle";
}

TEST_F(TrackerOpsTest, NoTrampolineLeftIsRefused)
{
	ASSERT_NO_FATAL_FAILURE(load_two());
	// every slot stands for another request function already
	down_write(hookups_lock);
	for (uintptr_t i = 0; i < QXS_NR_HOOKS; i++)
		ASSERT_GE(m.add_hook((MAKE_REQUEST_FN)(0x1000 + 16 * i)), 0);
	up_write(hookups_lock);
	EXPECT_EQ(enable("alpha", "/dev/sda1", U1), "28 alpha: no free hook for /dev/sda1\n");
	EXPECT_EQ(table()->tr[0].tracker, nullptr);
	EXPECT_EQ(tracker("alpha"), nullptr);
}

TEST_F(TrackerOpsTest, TrackerSharesNoSectorsWithOtherData)
{
	// sdc1 is a live snapshot's COW device; sdb holds the header and the planes
	ASSERT_EQ(ksim_part_create("sdc", 1, 64, kPart1Sectors), 1);
	ASSERT_NO_FATAL_FAILURE(load_two({{"oncow", 256, 8}, {"onbitmap", 320, 8}}));
	hookup_device *snap;
	ASSERT_EQ(add_snapshot("s", "/dev/sda3", "/dev/sdc1", &snap), 0);
	dev_write("sda3", 0, zs_pattern(4096, 5));
	drain();
	ASSERT_TRUE(marked(snap, 0)) << "the COW bitmap lives in the cache";

	EXPECT_EQ(enable("oncow", "/dev/sdc1", U1),
		  "16 oncow: /dev/sdc1 overlaps a device in use by s\n");
	EXPECT_TRUE(marked(snap, 0)) << "the refused enable dropped no page of the snapshot";
	EXPECT_EQ(enable("onbitmap", "/dev/sdb", U1),
		  "16 onbitmap: /dev/sdb overlaps the tracking bitmap\n");
	EXPECT_EQ(list(), "2\n");
}

// The tracking-bitmap device holds the header and the table's planes whether a tracker
// is enabled or not, and a table load may put planes anywhere on it: a COW device there
// would overwrite them with saved chunks and its bitmap. Another partition of the same
// disk is free.
TEST_F(TrackerOpsTest, NoCowDeviceOnTheTrackingBitmap)
{
	ASSERT_NO_FATAL_FAILURE(load_bitmap_on_sdb1());
	ASSERT_EQ(list(), "2\n") << "no tracker is enabled";
	ASSERT_EQ(ksim_disk_create("sdg", 1024), 0);

	for (const char *cow : {"/dev/sdb1", "/dev/sdb"}) {
		SCOPED_TRACE(cow);
		mark();
		std::string table = zs_snap_table(1024, "s", "/dev/sdg", cow);
		EXPECT_EQ(create("snap", table), -EINVAL);
		EXPECT_TRUE(has_line("<3>zelsnap: cow backing device overlaps a device in use"))
		    << log();
	}
	std::string table = zs_snap_table(1024, "s", "/dev/sdg", "/dev/sdb2");
	ASSERT_EQ(create("snap", table), 0);
	ASSERT_EQ(remove_dm("snap"), 0);
	// the table still holds its slot
	EXPECT_EQ(enable("alpha", "/dev/sda1", U1), "0");
}

TEST_F(TrackerOpsTest, TrackingBitmapIsNeverASnapshotSource)
{
	ASSERT_NO_FATAL_FAILURE(load_bitmap_on_sdb1());
	ASSERT_EQ(enable("alpha", "/dev/sda1", U1), "0");

	std::string table = zs_snap_table(kBitmapSectors, "s", "/dev/sdb1", "/dev/sdc");
	EXPECT_EQ(create("snap", table), -EBUSY);
	EXPECT_TRUE(has_line("<3>zelsnap: original device holds the tracking bitmap"));
	table = zs_snap_table(2 * kBitmapSectors, "w", "/dev/sdb", "/dev/sdc");
	EXPECT_EQ(create("whole", table), -EBUSY) << "the whole disk holds it too";
	// another partition of the same disk is free
	table = zs_snap_table(kBitmapSectors, "s2", "/dev/sdb2", "/dev/sdc");
	EXPECT_EQ(create("snap2", table), 0);
	ASSERT_EQ(remove_dm("snap2"), 0);

	// the other way round: a snapshot of the bitmap's disk first, then no tracker
	ASSERT_EQ(disable("alpha"), "0");
	table = zs_snap_table(2 * kBitmapSectors, "w", "/dev/sdb", "/dev/sdc");
	ASSERT_EQ(create("whole", table), 0);
	EXPECT_EQ(enable("alpha", "/dev/sda1", U1),
		  "16 alpha: the tracking bitmap lies on the snapshot source of w\n");
	ASSERT_EQ(remove_dm("whole"), 0);
}

MAKE_REQUEST_FN next_fn;
int stacked_in_front(struct request_queue *q, struct bio *bio)
{
	return next_fn(q, bio);
}

// Another driver stacked itself in front of a tracker's trampoline. Once a write has
// come through it, the module is held: rmmod answers busy until the tracker could be
// unhooked. Before any write, rmmod cannot tell and cannot refuse; it unhooks the
// tracker as soon as the other driver gives the function back, and not before.
TEST_F(TrackerOpsTest, UnloadWaitsForADriverStackedInFront)
{
	ASSERT_NO_FATAL_FAILURE(load_two());
	MAKE_REQUEST_FN plain = queue_fn("sda");
	ASSERT_EQ(enable("alpha", "/dev/sda1", U1), "0");
	struct request_queue *q = bdev_get_queue(ksim_disk_bdev("sda"));
	MAKE_REQUEST_FN tramp = q->make_request_fn;
	next_fn = tramp;
	q->make_request_fn = stacked_in_front;

	dev_write("sda1", 0, zs_pattern(4096, 1));
	drain();
	EXPECT_EQ(unload(), -EBUSY) << "the other driver calls into the module";
	q->make_request_fn = tramp;
	EXPECT_EQ(unload(), -EBUSY) << "held until the tracker is unhooked";
	ASSERT_EQ(disable("alpha"), "0");
	EXPECT_EQ(queue_fn("sda"), plain);
	ASSERT_EQ(unload(), 0);

	ASSERT_NO_FATAL_FAILURE(load_two());
	ASSERT_EQ(enable("beta", "/dev/sda2", U1), "0");
	tramp = q->make_request_fn;
	next_fn = tramp;
	q->make_request_fn = stacked_in_front;
	mark();
	std::atomic<int> rm{1};
	std::thread rmmod([&] { rm = unload(); });
	EXPECT_TRUE(wait_for("<4>zelsnap: waiting for the make request function of sda to be "
			     "given back.  unload the driver that replaced it"))
	    << log();
	EXPECT_EQ(rm.load(), 1);
	EXPECT_TRUE(loaded());
	EXPECT_EQ(count("module unloaded"), 0);
	// writes that come through meanwhile still go down
	dev_write("sda2", 0, zs_pattern(4096, 2));
	q->make_request_fn = tramp;
	rmmod.join();
	EXPECT_EQ(rm.load(), 0);
	EXPECT_EQ(queue_fn("sda"), plain);
	EXPECT_TRUE(logged_in_order(
	    {"<2>zelsnap: OOPS! someone steal the request function.  give up to restore the make "
	     "request function.  you should review drivers recently installed",
	     "<4>zelsnap: waiting for the make request function of sda to be given back.  unload "
	     "the driver that replaced it",
	     "<6>zelsnap: closing original device /dev/sda2", "<6>zelsnap: module unloaded"}));
}

// An enable preempted at its first spin lock release once its slot links the
// tracker; a "disable_tracker" of that name runs meanwhile. Whichever comes
// first, the disable leaves no tracker registered, or hooked, behind a slot it
// cancelled, and nothing is taken for another driver stacked in front.
std::atomic<task_struct *> enabler{nullptr};
tracker_info *enable_table = nullptr;

bool enabler_linked()
{
	return get_current() == enabler.load() && enable_table->tr[0].tracker;
}

TEST_F(TrackerOpsTest, DisableDuringAnEnableLeavesNoTrackerBehind)
{
	ASSERT_NO_FATAL_FAILURE(load_two());
	MAKE_REQUEST_FN plain = queue_fn("sda");
	enable_table = table();
	PreemptGate gate(enabler_linked);
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
	std::string enabled, disabled;
	std::thread enabling([&] {
		enabler = get_current();
		enabled = enable("alpha", "/dev/sda1", U1);
	});
	ASSERT_TRUE(gate.wait_held(deadline));
	mark();
	std::atomic<bool> disable_done{false};
	std::thread disabling([&] {
		disabled = disable("alpha");
		disable_done = true;
	});
	// the disable ends, or waits for the enable's hold of the hookup list
	while (!disable_done && !ksim_rwsem_waiters(hookups_lock) &&
	       std::chrono::steady_clock::now() < deadline)
		std::this_thread::yield();
	gate.let_go();
	enabling.join();
	disabling.join();
	enabler = nullptr;

	EXPECT_EQ(disabled, "0");
	EXPECT_EQ(enabled, "0");
	EXPECT_EQ(table()->tr[0].tracker, nullptr);
	EXPECT_EQ(tracker("alpha"), nullptr);
	EXPECT_EQ(queue_fn("sda"), plain);
	EXPECT_EQ(count("someone steal"), 0) << log();
	ASSERT_EQ(unload(), 0);
}

} // namespace
