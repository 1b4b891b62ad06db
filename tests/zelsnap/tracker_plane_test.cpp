// Plane switches: immediate, queued while snapshots are deactivated and applied
// at activation with the listed devices frozen, and the switch of a snapshot's
// creation.
#include "tracker_fixture.h"

#include <cstring>
#include <thread>

#include <ksim/block.h>
#include <ksim/disk.h>
#include <ksim/dm.h>
#include <linux/errno.h>

namespace
{

const char *U1 = "11111111-2222-3333-4444-555555555555";
const char *U2 = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
const char *U3 = "33333333-3333-3333-3333-333333333333";

class TrackerPlaneTest : public TrackerTest
{
      protected:
	void SetUp() override
	{
		TrackerTest::SetUp();
		ASSERT_NO_FATAL_FAILURE(write_header(
		    0, 3, {{"alpha", 64, 8, 0x40000100}, {"beta", 128, 16}, {"idle", 192, 8}}));
		ASSERT_NO_FATAL_FAILURE(load_tracking());
		ASSERT_EQ(enable("alpha", "/dev/sda1", U1), "0");
		ksim_freeze_record_clear();
	}
	std::string freezes()
	{
		char buf[4096];
		int n = ksim_freeze_record(buf, sizeof(buf));
		return n < 0 ? "?" : std::string(buf, (size_t)n);
	}
	void set_deactivated(int on)
	{
		__atomic_store_n(&vars()->snapshot_deactivated, on, __ATOMIC_RELAXED);
	}
};

TEST_F(TrackerPlaneTest, SwitchMakesTheOtherPlaneCurrent)
{
	tracker_struct *tr = tracker("alpha");
	tr_entry &e = table()->tr[0];
	dev_write("sda1", 0, zs_pattern(4096, 1));

	EXPECT_EQ(switch_to("alpha", U2), "0");
	EXPECT_TRUE(has_line("<6>zelsnap: alpha: switching plane "
			     "uuid=aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"));
	EXPECT_EQ(e.cur_plane, 0x40000101u) << "the index toggles, the other bits stay";
	EXPECT_EQ(zs_uuid_text(tr->uu_saved), U1);
	EXPECT_EQ(zs_uuid_text(tr->uu_current), U2);
	EXPECT_EQ(zs_uuid_text(e.uuid), U2);
	EXPECT_EQ(tr->hk.bm_offset, 72u);
	EXPECT_EQ(get_uuid("alpha"), U2);

	dev_write("sda1", 8, zs_pattern(4096, 2));
	drain();
	EXPECT_TRUE(in_plane(64, U1, 0));
	EXPECT_FALSE(in_plane(64, U1, 1));
	EXPECT_TRUE(in_plane(72, U2, 1));
	EXPECT_FALSE(in_plane(72, U2, 0));

	EXPECT_EQ(switch_to("alpha", U3), "0");
	EXPECT_EQ(e.cur_plane, 0x40000100u);
	EXPECT_EQ(zs_uuid_text(tr->uu_saved), U2);
	EXPECT_EQ(zs_uuid_text(tr->uu_current), U3);
	EXPECT_EQ(tr->hk.bm_offset, 64u);
	// the plane that comes back counts as empty under its new uuid
	EXPECT_FALSE(in_plane(64, U3, 0));

	EXPECT_EQ(switch_to("nobody", U2), "2 nobody: no such tracker found\n");
	EXPECT_EQ(switch_to("idle", U2), "2 idle: not enabled tracker\n");
	EXPECT_TRUE(has_line("<3>zelsnap: idle: not enabled tracker"));
}

TEST_F(TrackerPlaneTest, QueuedSwitchesWaitForTheActivation)
{
	set_deactivated(1);
	strcpy(cmd_error, "stale");
	EXPECT_EQ(switch_to("alpha", U2), "0") << "a queued switch answers too";
	EXPECT_EQ(switch_to("nobody", U2), "0") << "nothing is looked up yet";
	EXPECT_EQ(switch_to("alpha", U3), "0");
	tracker_struct *tr = tracker("alpha");
	EXPECT_EQ(zs_uuid_text(tr->uu_current), U1);
	EXPECT_EQ(table()->tr[0].cur_plane & 0xffu, 0u);

	mark();
	EXPECT_EQ(activate("/dev/sda3 /dev/nothing /dev/sda2"), "0");
	EXPECT_EQ(freezes(), "freeze sda3\nfreeze sda2\nthaw sda2\nthaw sda3\n");
	EXPECT_TRUE(has_line("<3>zelsnap: fail to open block device /dev/nothing"));
	EXPECT_EQ(count("<7>zelsnap!freeze_all_bdevs("), 2);
	EXPECT_EQ(count("): freezing /dev/sda3"), 1);
	EXPECT_EQ(count("<7>zelsnap!thaw_all_bdevs("), 2);
	EXPECT_EQ(count("): thawing /dev/sda2"), 1);
	// newest first: U3, nobody, then U2, each toggling the plane
	EXPECT_TRUE(logged_in_order({"<6>zelsnap: alpha: switching plane "
				     "uuid=33333333-3333-3333-3333-333333333333",
				     "<3>zelsnap: nobody: no such tracker found",
				     "<6>zelsnap: alpha: switching plane "
				     "uuid=aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"}));
	EXPECT_EQ(zs_uuid_text(tr->uu_current), U2);
	EXPECT_EQ(zs_uuid_text(tr->uu_saved), U3);
	EXPECT_EQ(table()->tr[0].cur_plane & 0xffu, 0u);
	EXPECT_EQ(vars()->snapshot_deactivated, 0);

	ksim_freeze_record_clear();
	EXPECT_EQ(activate(""), "0");
	EXPECT_EQ(freezes(), "");
}

TEST_F(TrackerPlaneTest, SwitchesNeverAppliedAreDroppedAtUnload)
{
	set_deactivated(1);
	EXPECT_EQ(switch_to("alpha", U2), "0");
	mark();
	ASSERT_EQ(unload(), 0);
	EXPECT_TRUE(has_line("<4>zelsnap: alpha: pending plane switch dropped "
			     "uuid=aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"));
	// TearDown proves that nothing of the queue is left allocated
}

// A snapshot with a uuid starts the tracker's new change set at its creation:
// a write that completed before is in the old plane, one after in the new.
TEST_F(TrackerPlaneTest, SnapshotCreationSwitchesThePlane)
{
	dev_write("sda1", 0, zs_pattern(4096, 1));
	std::string table_line = zs_snap_table(kPart1Sectors, "s", "/dev/sda1", "/dev/sdc", U2);
	mark();
	ASSERT_EQ(create("snap", table_line), 0);
	// the older series add one line when they take the original's queue limits
	EXPECT_EQ(count("<7>zelsnap!qxsnap_ctr(") - count("): inheriting restrictions"), 12)
	    << log();
	EXPECT_EQ(count("): switching plane"), 1);
	EXPECT_EQ(count("): switched"), 1);
	EXPECT_TRUE(has_line("<6>zelsnap: alpha: switching plane "
			     "uuid=aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"));
	EXPECT_EQ(std::string(cmd_error), "0") << "the switch's report";
	dev_write("sda1", 8, zs_pattern(4096, 2));
	drain();
	EXPECT_TRUE(in_plane(64, U1, 0));
	EXPECT_FALSE(in_plane(64, U1, 1));
	EXPECT_TRUE(in_plane(72, U2, 1));
	EXPECT_FALSE(in_plane(72, U2, 0));
	ASSERT_EQ(remove_dm("snap"), 0);

	// without a tracker on the original nothing is switched and nothing reported
	strcpy(cmd_error, "untouched");
	table_line = zs_snap_table(kPart2Sectors, "s2", "/dev/sda2", "/dev/sdc", U3);
	ASSERT_EQ(create("snap2", table_line), 0);
	EXPECT_EQ(std::string(cmd_error), "untouched");
	ASSERT_EQ(remove_dm("snap2"), 0);

	// while deactivated the creation's switch is queued
	set_deactivated(1);
	table_line = zs_snap_table(kPart1Sectors, "s3", "/dev/sda1", "/dev/sdc", U3);
	ASSERT_EQ(create("snap3", table_line), 0);
	EXPECT_EQ(zs_uuid_text(tracker("alpha")->uu_current), U2);
	EXPECT_EQ(activate(""), "0");
	EXPECT_EQ(zs_uuid_text(tracker("alpha")->uu_current), U3);
	ASSERT_EQ(remove_dm("snap3"), 0);
}

} // namespace
