// The command language through the control device: argument checks, echoes and the
// result texts of each command.
#include "ctl_fixture.h"

#include <cstring>
#include <string>

#include <ksim/disk.h>
#include <ksim/syscalls.h>

namespace
{

// The tests send a command with cmd() and then read two texts: cmd_line(), the command as the
// module understood it, and cmd_error(), a positive errno or 0 followed by the result. Both keep
// the state of the last command, so several tests first send another command whose answer differs
// from the one they expect.
class CtlCommandsTest : public CtlTest
{
      protected:
	void SetUp() override
	{
		CtlTest::SetUp();
		ASSERT_NO_FATAL_FAILURE(make_disks({
		    {"sda", 10000, {{2048, 1000}}},
		}));
		ASSERT_NO_FATAL_FAILURE(load_ctl());
	}
};

TEST_F(CtlCommandsTest, MissingWordsAreRefusedWithTheUsageLine)
{
	struct Case {
		const char *line;
		const char *usage;
	} cases[] = {
	    {"load_tr_table", "load_tr_table <name> <orig> <start> <size> <boot>"},
	    // four words are too few, also on a marker line
	    {"load_tr_table _BEGIN_ /dev/sda1 0 100",
	     "load_tr_table <name> <orig> <start> <size> <boot>"},
	    {"enable_tracker a", "enable_tracker <name> <orig> <uuid>"},
	    // the count is checked first, even when the last word looks like a uuid
	    {"enable_tracker a 01234567-89ab-cdef-0123-456789abcdef",
	     "enable_tracker <name> <orig> <uuid>"},
	    {"disable_tracker", "disable_tracker <name>"},
	    {"switch_plane a", "switch_plane <name> <uuid>"},
	    {"snapshot_info", "snapshot_info <name>"},
	    {"tracker_info  ", "tracker_info <name>"},
	    {"exclude_region /dev/sda1 0", "exclude_region <dev> <start> <size>"},
	    {"revert_bitmap", "revert_bitmap <name>"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.line);
		// A command that succeeds in being parsed leaves its name as the echo. The empty echo
		// expected below therefore shows that a refused line clears it and does not just leave it
		// alone.
		cmd("enum_snapshots");
		mark();
		cmd(c.line);
		EXPECT_EQ(cmd_line(), "");
		// 22 is EINVAL, given as a positive number; the usage goes to the kernel log and not into
		// this text.
		EXPECT_EQ(cmd_error(), "22 too few arguments\n");
		EXPECT_TRUE(logged_in_order({"<3>zelsnap: too few arguments",
					     std::string("<3>zelsnap: usage: ") + c.usage}))
		    << log();
	}
}

TEST_F(CtlCommandsTest, MalformedUuidsAreRefusedWithoutUsage)
{
	// Each pair is the line and the word that the message must repeat. The words are no uuid at
	// all, one with a "g" as its last digit, one that is a digit short, and a well-formed one in
	// braces, which are not accepted.
	const char *cases[][2] = {
	    {"enable_tracker a /dev/sda1 not-a-uuid", "not-a-uuid"},
	    {"enable_tracker a /dev/sda1 01234567-89ab-cdef-0123-456789abcdeg",
	     "01234567-89ab-cdef-0123-456789abcdeg"},
	    {"switch_plane a 01234567-89ab-cdef-0123-456789abcde",
	     "01234567-89ab-cdef-0123-456789abcde"},
	    {"switch_plane a {01234567-89ab-cdef-0123-456789abcdef}",
	     "{01234567-89ab-cdef-0123-456789abcdef}"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c[0]);
		cmd("enum_snapshots");
		mark();
		cmd(c[0]);
		EXPECT_EQ(cmd_line(), "");
		EXPECT_EQ(cmd_error(), std::string("22 invalid uuid ") + c[1] + "\n");
		EXPECT_TRUE(has_line(std::string("<3>zelsnap: invalid uuid ") + c[1])) << log();
		// The number of words was right, so no usage line is due.
		EXPECT_EQ(count("usage:"), 0);
	}
}

TEST_F(CtlCommandsTest, EchoesAreNormalised)
{
	// The echo is put together from the parsed words: repeated spaces and surplus words are gone,
	// and numbers appear as they were read. "12abc" becomes 12 and "007" becomes 7, while "x9" and
	// "+5" do not begin with a digit and become 0.
	struct Case {
		const char *line;
		const char *echo;
	} cases[] = {
	    {"enum_snapshots a b c", "enum_snapshots"},
	    {"snapshot_info  s1  extra", "snapshot_info s1"},
	    // numbers are their leading digits, 0 without any
	    {"exclude_region /dev/sda1 12abc x9", "exclude_region /dev/sda1 12 0"},
	    {"exclude_region /dev/sda1 007 +5 more", "exclude_region /dev/sda1 7 0"},
	    {"clear_exclusion now", "clear_exclusion"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.line);
		cmd(c.line);
		EXPECT_EQ(cmd_line(), c.echo);
	}
}

TEST_F(CtlCommandsTest, SnapshotCommandsAnswerForMissingNames)
{
	// 2 is ENOENT: with no snapshot to list, the enumeration itself answers with an error and no
	// names.
	cmd("enum_snapshots");
	EXPECT_EQ(cmd_error(), "2\n");
	cmd("snapshot_info nosuch");
	EXPECT_EQ(cmd_line(), "snapshot_info nosuch");
	EXPECT_EQ(cmd_error(), "2\nNo such snapshot\n");
}

TEST_F(CtlCommandsTest, RevertOfAnUnknownTrackerAnswersZero)
{
	// Leaves "2\n" as the result, so the "0" expected below must come from revert_bitmap.
	cmd("enum_snapshots");
	mark();
	cmd("revert_bitmap nosuch");
	EXPECT_EQ(cmd_line(), "revert_bitmap nosuch");
	EXPECT_EQ(cmd_error(), "0");
	EXPECT_EQ(count("zelsnap"), 0) << log();
}

TEST_F(CtlCommandsTest, ExcludeRegionsAreAddedAndCleared)
{
	// The line that shows the parsed numbers is a debug line and needs this flag.
	ASSERT_EQ(set_param("debug_flags", "1"), 0);
	mark();
	// The debug line prints the start in hex, so 100 appears there as 64.
	cmd("exclude_region /dev/sda1 100 8");
	EXPECT_EQ(cmd_line(), "exclude_region /dev/sda1 100 8");
	EXPECT_EQ(cmd_error(), "0");
	// the operation got the numbers as parsed
	EXPECT_EQ(count("): exclude /dev/sda1 64 8"), 1) << log();

	mark();
	cmd("exclude_region /dev/nosuch 0 8");
	EXPECT_EQ(cmd_line(), "exclude_region /dev/nosuch 0 8");
	// 15 is ENOTBLK, also for a path that does not exist; the command does not pass on ENOENT.
	EXPECT_EQ(cmd_error(), "15 fail to open block device\n");
	EXPECT_TRUE(has_line("<3>zelsnap: fail to open block device"));

	mark();
	cmd("clear_exclusion");
	EXPECT_EQ(cmd_line(), "clear_exclusion");
	EXPECT_EQ(cmd_error(), "0");
	EXPECT_TRUE(has_line("<6>zelsnap: exclude regions removed"));
}

// ---- tracker commands ----------------------------------------------------

class CtlTrackerTest : public CtlTest
{
      protected:
	void SetUp() override
	{
		CtlTest::SetUp();
		ASSERT_NO_FATAL_FAILURE(make_disks({
		    {"sda", 10000, {{2048, 1000}}},
		    {"sdt", 256},
		}));
		// "QXTR", version 1, clean, one slot: t1, planes of 8 sectors at 8 and 16
		unsigned char hdr[512] = {'Q', 'X', 'T', 'R', 1, 0, 0, 0,   0,
					  0,   0,   0,	 1,   0, 0, 0, 't', '1'};
		// Two pairs of start and size: sectors 8 to 15 and 16 to 23. They are copied to byte 48,
		// behind the 16 bytes at the front and the 32 bytes kept for the name.
		const uint64_t planes[4] = {8, 8, 16, 8}; // little-endian on the hosts we build for
		memcpy(hdr + 16 + 32, planes, sizeof(planes));
		// The table has to be on the disk before the module is loaded with this device as its
		// tracking_bitmap.
		ASSERT_EQ(ksim_disk_poke("sdt", 0, hdr, sizeof(hdr)), 0);
		ASSERT_NO_FATAL_FAILURE(load_ctl({"tracking_bitmap=/dev/sdt"}));
	}
};

const char *const kU1 = "0a1b2c3d-0000-4000-8000-00000000aa01";
const char *const kU2 = "0a1b2c3d-0000-4000-8000-00000000aa02";
const char *const kU3 = "0a1b2c3d-0000-4000-8000-00000000aa03";

TEST_F(CtlTrackerTest, TableLoadLinesAreEchoedAndAnswered)
{
	// A marker line needs all five arguments as well; here they are just fillers.
	cmd("load_tr_table _BEGIN_ x 0 0 x");
	EXPECT_EQ(cmd_line(), "load_tr_table _BEGIN_ x 0 0 x");
	EXPECT_EQ(cmd_error(), "0");
	// start and size as parsed, the boot word as given
	cmd("load_tr_table t1 /dev/sda1 40x 16 off extra");
	EXPECT_EQ(cmd_line(), "load_tr_table t1 /dev/sda1 40 16 off");
	EXPECT_EQ(cmd_error(), "0");
	// t1 takes sectors 40 to 55 (40 + 16), so 48 falls inside it and 56 is the first start that
	// does not collide.
	cmd("load_tr_table t2 /dev/sda1 48 16 off");
	EXPECT_EQ(cmd_error(), "22 tracker table t2 overwrapped with t1\n");
	// The start is free now, so it is the size that fails, by one sector.
	cmd("load_tr_table t2 /dev/sda1 56 15 off");
	EXPECT_EQ(cmd_error(),
		  "22 too few sectors allocated for tracker t2.  16 sectors required\n");
	cmd("load_tr_table t2 /dev/nosuch 56 16 off");
	EXPECT_EQ(cmd_error(), "15 fail to open block device\n");
	mark();
	// The refused lines for t2 do not spoil the load: the end marker still puts the table with t1
	// into use.
	cmd("load_tr_table __END__ x 0 0 x");
	EXPECT_EQ(cmd_error(), "0");
	EXPECT_TRUE(has_line("<6>zelsnap: Tracker table loaded")) << log();

	// the new table: t1 is there, the slot of the header's table is gone
	cmd(std::string("enable_tracker t1 /dev/sda1 ") + kU1);
	EXPECT_EQ(cmd_error(), "0");
	cmd("enum_trackers");
	EXPECT_EQ(cmd_error(), "0\nt1\n");
}

TEST_F(CtlTrackerTest, EnableInfoAndDisable)
{
	mark();
	// The uuid is given in capitals and comes back in small letters, both in the echo and in the
	// log.
	cmd("enable_tracker t1 /dev/sda1 0A1B2C3D-0000-4000-8000-00000000AA01");
	EXPECT_EQ(cmd_line(), std::string("enable_tracker t1 /dev/sda1 ") + kU1);
	EXPECT_EQ(cmd_error(), "0");
	EXPECT_TRUE(logged_in_order(
	    {"<6>zelsnap: enabling tracker t1",
	     std::string("<6>zelsnap: t1: enabling tracker bdev=/dev/sda1 uuid=") + kU1}))
	    << log();
	// 114 is EALREADY. The refused call must not change the uuid either, which get_uuid confirms
	// further down by answering kU1.
	cmd(std::string("enable_tracker t1 /dev/sda1 ") + kU2);
	EXPECT_EQ(cmd_error(), "114 t1: alread enabled\n");
	cmd(std::string("enable_tracker nosuch /dev/sda1 ") + kU2);
	EXPECT_EQ(cmd_error(), "2 nosuch: no such tracker found\n");

	cmd("enum_trackers and more");
	EXPECT_EQ(cmd_line(), "enum_trackers");
	EXPECT_EQ(cmd_error(), "0\nt1\n");
	// The name is found regardless of case, while the echo keeps the spelling of the caller. The
	// answer names the tracked device first, then the device that holds the bitmap.
	cmd("tracker_info T1");
	EXPECT_EQ(cmd_line(), "tracker_info T1");
	EXPECT_EQ(cmd_error(), "0\n/dev/sda1\n/dev/sdt\n");
	cmd("tracker_info nosuch");
	EXPECT_EQ(cmd_error(), "2\nNo such tracker\n");

	// get_uuid asks about the dump target
	cmd("get_uuid t1");
	// The argument is dropped from the echo and has no influence: with dump_target not set yet,
	// the result is empty even though t1 is enabled.
	EXPECT_EQ(cmd_line(), "get_uuid");
	EXPECT_EQ(cmd_error(), "");
	ASSERT_EQ(set_param("dump_target", "t1"), 0);
	cmd("get_uuid");
	EXPECT_EQ(cmd_error(), kU1);

	// every page written and the header clean
	cmd("clear_dirtyflag");
	EXPECT_EQ(cmd_line(), "clear_dirtyflag");
	EXPECT_EQ(cmd_error(), "0");

	// a revert answers at once; its thread runs on its own
	cmd("revert_bitmap t1");
	EXPECT_EQ(cmd_line(), "revert_bitmap t1");
	// An unknown tracker gets the same "0", so this answer says nothing about the outcome of the
	// revert.
	EXPECT_EQ(cmd_error(), "0");

	mark();
	cmd("disable_tracker t1");
	EXPECT_EQ(cmd_line(), "disable_tracker t1");
	EXPECT_EQ(cmd_error(), "0");
	EXPECT_TRUE(has_line("<6>zelsnap: disabling tracker t1"));
	// t1 is still in the table, but the enumeration lists enabled trackers, so none is left.
	cmd("enum_trackers");
	EXPECT_EQ(cmd_error(), "2\n");
	cmd("disable_tracker nosuch");
	EXPECT_EQ(cmd_error(), "2 nosuch: no such tracker found\n");
}

TEST_F(CtlTrackerTest, PlaneSwitchesAtOnceOrQueuedWhileDeactivated)
{
	cmd(std::string("enable_tracker t1 /dev/sda1 ") + kU1);
	ASSERT_EQ(cmd_error(), "0");
	// get_uuid answers for the dump target. Pointing it at t1 lets the test see which uuid is in
	// force after each step.
	ASSERT_EQ(set_param("dump_target", "t1"), 0);

	mark();
	cmd(std::string("switch_plane t1 ") + kU2 + " ignored");
	EXPECT_EQ(cmd_line(), std::string("switch_plane t1 ") + kU2);
	EXPECT_EQ(cmd_error(), "0");
	EXPECT_TRUE(has_line(std::string("<6>zelsnap: t1: switching plane uuid=") + kU2));
	cmd("get_uuid");
	EXPECT_EQ(cmd_error(), kU2);
	// While snapshots are active the name is checked at once; the same command is accepted further
	// down, when it is merely queued.
	cmd(std::string("switch_plane nosuch ") + kU3);
	EXPECT_EQ(cmd_error(), "2 nosuch: no such tracker found\n");

	mark();
	cmd("deactivate_snapshots now");
	EXPECT_EQ(cmd_line(), "deactivate_snapshots");
	EXPECT_EQ(cmd_error(), "0");
	EXPECT_TRUE(has_line("<6>zelsnap: Deactivating snapshots..."));
	EXPECT_EQ(param("snapshot_deactivated"), "1");

	// queued, and taken even for a name that exists nowhere
	cmd("enum_snapshots");
	// The enum_snapshots before this leaves "2\n", so that the "0" below is the answer of the
	// queued switch and not the one of deactivate_snapshots.
	cmd(std::string("switch_plane t1 ") + kU3);
	EXPECT_EQ(cmd_line(), std::string("switch_plane t1 ") + kU3);
	EXPECT_EQ(cmd_error(), "0");
	cmd(std::string("switch_plane nosuch ") + kU3);
	EXPECT_EQ(cmd_error(), "0");
	// Still the uuid of the switch made before the deactivation: the queued one has not been
	// applied.
	cmd("get_uuid");
	EXPECT_EQ(cmd_error(), kU2);

	// a second deactivation applies the queue and stays deactivated
	mark();
	cmd("deactivate_snapshots");
	// The queue also holds the switch for nosuch. A record whose tracker cannot be found does not
	// make the command fail, nor does it keep t1 from getting kU3.
	EXPECT_EQ(cmd_error(), "0");
	EXPECT_TRUE(logged_in_order(
	    {"<6>zelsnap: Deactivating snapshots...",
	     "<4>zelsnap: Snapshots are already deactivated.  Clearing pending records."}))
	    << log();
	EXPECT_EQ(param("snapshot_deactivated"), "1");
	cmd("get_uuid");
	EXPECT_EQ(cmd_error(), kU3);

	// activation applies what was queued since, freezing the listed devices meanwhile
	cmd(std::string("switch_plane t1 ") + kU1);
	mark();
	// A listed device that cannot be opened is logged and passed over; the activation goes on and
	// still answers "0". The echo leaves the device list out.
	cmd("activate_snapshots /dev/sda1 /dev/nosuch");
	EXPECT_EQ(cmd_line(), "activate_snapshots");
	EXPECT_EQ(cmd_error(), "0");
	EXPECT_TRUE(has_line("<6>zelsnap: Activating snapshots...")) << log();
	EXPECT_TRUE(has_line("<3>zelsnap: fail to open block device /dev/nosuch")) << log();
	EXPECT_EQ(param("snapshot_deactivated"), "0");
	// kU1 was queued after the second deactivation, so it is this activation that applied it.
	cmd("get_uuid");
	EXPECT_EQ(cmd_error(), kU1);

	// activating what is active applies nothing and answers "0"
	cmd("activate_snapshots");
	EXPECT_EQ(cmd_error(), "0");
}

TEST_F(CtlTrackerTest, WithoutTrackingBitmapDeviceTheTrackerCommandsSaySo)
{
	// SetUp loaded the module with a bitmap device. It is unloaded and loaded again without the
	// parameter, after the test's open files have been closed.
	close_all();
	ASSERT_EQ(unload(), 0);
	ASSERT_NO_FATAL_FAILURE(load_ctl());
	// 6 is ENXIO. The arguments below are well formed, so the commands pass the parser and fail
	// for want of the device.
	const char *err = "6 tracking bitmap device is not attached\n";
	for (const std::string &line :
	     {std::string("enable_tracker t1 /dev/sda1 ") + kU1, std::string("disable_tracker t1"),
	      std::string("switch_plane t1 ") + kU1}) {
		cmd(line);
		EXPECT_EQ(cmd_error(), err) << line;
	}
}

} // namespace
