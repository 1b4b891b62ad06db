// The command language through the control device: argument checks, echoes and the
// result texts of each command.
#include "ctl_fixture.h"

#include <string>

#include <ksim/disk.h>
#include <ksim/syscalls.h>

namespace
{

class CtlCommandsTest : public CtlTest
{
      protected:
	void SetUp() override
	{
		CtlTest::SetUp();
		ASSERT_EQ(ksim_disk_create("sda", 10000), 0);
		ASSERT_GT(ksim_part_create("sda", 1, 2048, 1000), 0);
		ASSERT_NO_FATAL_FAILURE(load_ctl());
	}
};

TEST_F(CtlCommandsTest, MissingWordsAreRefusedWithTheUsageLine)
{
	struct Case {
		const char *line;
		const char *usage;
	} cases[] = {
	    {"snapshot_info", "snapshot_info <name>"},
	    {"exclude_region /dev/sda1 0", "exclude_region <dev> <start> <size>"},
	    {"revert_bitmap", "revert_bitmap <name>"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.line);
		cmd("enum_snapshots");
		mark();
		cmd(c.line);
		EXPECT_EQ(cmd_line(), "");
		EXPECT_EQ(cmd_error(), "22 too few arguments\n");
		EXPECT_TRUE(logged_in_order({"<3>zelsnap: too few arguments",
					     std::string("<3>zelsnap: usage: ") + c.usage}))
		    << log();
	}
}

TEST_F(CtlCommandsTest, EchoesAreNormalised)
{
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
	cmd("enum_snapshots");
	EXPECT_EQ(cmd_error(), "2\n");
	cmd("snapshot_info nosuch");
	EXPECT_EQ(cmd_line(), "snapshot_info nosuch");
	EXPECT_EQ(cmd_error(), "2\nNo such snapshot\n");
}

TEST_F(CtlCommandsTest, RevertOfAnUnknownTrackerAnswersZero)
{
	cmd("enum_snapshots");
	mark();
	cmd("revert_bitmap nosuch");
	EXPECT_EQ(cmd_line(), "revert_bitmap nosuch");
	EXPECT_EQ(cmd_error(), "0");
	EXPECT_EQ(count("zelsnap"), 0) << log();
}

TEST_F(CtlCommandsTest, ExcludeRegionsAreAddedAndCleared)
{
	ASSERT_EQ(set_param("debug_flags", "1"), 0);
	mark();
	cmd("exclude_region /dev/sda1 100 8");
	EXPECT_EQ(cmd_line(), "exclude_region /dev/sda1 100 8");
	EXPECT_EQ(cmd_error(), "0");
	// the operation got the numbers as parsed
	EXPECT_EQ(count("): exclude /dev/sda1 64 8"), 1) << log();

	mark();
	cmd("exclude_region /dev/nosuch 0 8");
	EXPECT_EQ(cmd_line(), "exclude_region /dev/nosuch 0 8");
	EXPECT_EQ(cmd_error(), "15 fail to open block device\n");
	EXPECT_TRUE(has_line("<3>zelsnap: fail to open block device"));

	mark();
	cmd("clear_exclusion");
	EXPECT_EQ(cmd_line(), "clear_exclusion");
	EXPECT_EQ(cmd_error(), "0");
	EXPECT_TRUE(has_line("<6>zelsnap: exclude regions removed"));
}

} // namespace
