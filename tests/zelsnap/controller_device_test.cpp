// The control device: registration at start and removal at unload, their failures,
// and the framing of writes into command lines.
#include "ctl_fixture.h"

#include <string>
#include <thread>
#include <vector>

#include <ksim/disk.h>
#include <ksim/dm.h>
#include <ksim/faults.h>
#include <ksim/syscalls.h>
#include <linux/errno.h>

namespace
{

using CtlDeviceTest = CtlTest;

TEST_F(CtlDeviceTest, RegisteredLastAndRemovedFirst)
{
	ASSERT_NO_FATAL_FAILURE(load_ctl());
	std::string major = param("cdev_major");
	EXPECT_TRUE(logged_in_order(
	    {"<6>zelsnap: initializing snapshot...", "<6>zelsnap: initializing controller...",
	     "<6>zelsnap: zelsctl(major=" + major + ") registered", "<6>zelsnap: module loaded"}))
	    << log();

	// an open file holds the module
	EXPECT_EQ(unload(), -EBUSY);
	close_all();
	mark();
	ASSERT_EQ(unload(), 0);
	EXPECT_TRUE(logged_in_order(
	    {"<6>zelsnap: terminating controller...", "<6>zelsnap: zelsctl unregistered",
	     "<6>zelsnap: terminating snapshot...", "<6>zelsnap: module unloaded"}))
	    << log();
	// the number is gone with the module
	EXPECT_EQ(ksim_open(ZS_CTL_NODE, KSIM_O_RDWR), -ENXIO);
}

TEST_F(CtlDeviceTest, NameAndMinorAreTakenFromTheParameters)
{
	ASSERT_NO_FATAL_FAILURE(
	    load_ctl({"cdev_minor=5", "cdev_name=ctl2", "debug_flags=0x11"}, 5));
	std::string major = param("cdev_major");
	EXPECT_TRUE(has_line("<6>zelsnap: ctl2(major=" + major + ") registered")) << log();
	EXPECT_EQ(count("<7>zelsnap!qxcdev_open("), 1) << log();
	EXPECT_EQ(count("): ctl2(" + major + ":5) open"), 1) << log();

	// minor 0 of the same major is no device of ours
	unsigned int maj = (unsigned int)std::stoul(major);
	ASSERT_EQ(ksim_mknod("/dev/ctl0", KSIM_S_IFCHR | 0600, KSIM_MKDEV(maj, 0)), 0);
	EXPECT_EQ(ksim_open("/dev/ctl0", KSIM_O_RDWR), -ENXIO);
	ksim_unlink("/dev/ctl0");

	cmd("enum_snapshots");
	EXPECT_EQ(cmd_error(), "2\n");
	close_all();
	mark();
	ASSERT_EQ(unload(), 0);
	EXPECT_TRUE(has_line("<6>zelsnap: ctl2 unregistered"));

	// the same number was given back: the next load gets it again and answers on it
	ASSERT_NO_FATAL_FAILURE(load_ctl({"cdev_minor=5"}, 5));
	EXPECT_EQ(param("cdev_major"), major);
}

TEST_F(CtlDeviceTest, FailedRegistrationFailsTheLoadAndUndoesEverything)
{
	struct Case {
		ksim_fault_point point;
		int err;
		const char *line;
	} cases[] = {
	    {KSIM_FAULT_ALLOC_CHRDEV_REGION, -EBUSY,
	     "<3>zelsnap: alloc_chrdev_region() failed (-16)"},
	    {KSIM_FAULT_CDEV_ADD, -ENOMEM, "<3>zelsnap: cdev_add() failed (-12)"},
	};
	ASSERT_NO_FATAL_FAILURE(load_ok());
	std::string major = param("cdev_major");
	ASSERT_EQ(unload(), 0);

	for (const Case &c : cases) {
		SCOPED_TRACE(ksim_fault_name(c.point));
		mark();
		ZsBaseline base = zs_baseline();
		ksim_fault_inject(c.point, 0, 1, c.err);
		EXPECT_EQ(load(), -EPERM);
		ksim_fault_clear(c.point);
		EXPECT_TRUE(has_line(c.line)) << log();
		EXPECT_EQ(count("): initialization failed (1)"), 1) << log();
		EXPECT_EQ(count("registered"), 0);
		EXPECT_EQ(count("module loaded"), 0);
		zs_expect_clean(base, "after the failed load");

		// the target was unregistered and the region given back: the next load
		// registers both again, on the same major
		ASSERT_NO_FATAL_FAILURE(load_ok());
		EXPECT_EQ(param("cdev_major"), major);
		ASSERT_EQ(unload(), 0);
	}
}

// ---- framing -------------------------------------------------------------

TEST_F(CtlDeviceTest, OneWriteRunsOneWholeLine)
{
	ASSERT_NO_FATAL_FAILURE(load_ctl());
	EXPECT_EQ(write_raw("enum_snapshots\n"), 15);
	EXPECT_EQ(cmd_line(), "enum_snapshots");
	EXPECT_EQ(cmd_error(), "2\n");

	// two lines in one buffer: the first runs, the rest is not taken
	std::string two = "snapshot_info a\nsnapshot_info b\n";
	EXPECT_EQ(write_raw(two), 16);
	EXPECT_EQ(cmd_line(), "snapshot_info a");
	EXPECT_EQ(write_raw(two.substr(16)), 16);
	EXPECT_EQ(cmd_line(), "snapshot_info b");
	EXPECT_EQ(cmd_error(), "2\nNo such snapshot\n");

	// a write of nothing takes nothing and starts no discarding
	EXPECT_EQ(write_raw(""), 0);
	EXPECT_EQ(write_raw("enum_snapshots\n"), 15);
	EXPECT_EQ(cmd_line(), "enum_snapshots");
}

TEST_F(CtlDeviceTest, LongAndSplitLinesAreDroppedToTheNextNewline)
{
	ASSERT_NO_FATAL_FAILURE(load_ctl());
	auto line_of = [](size_t len) {
		std::string l = "snapshot_info ";
		return l + std::string(len - l.size(), 'n');
	};
	// 511 characters and the newline: 512 bytes, run
	EXPECT_EQ(write_raw(line_of(511) + "\n"), 512);
	EXPECT_EQ(cmd_line(), line_of(511));
	EXPECT_EQ(cmd_error(), "2\nNo such snapshot\n");

	cmd("enum_snapshots");
	struct Case {
		const char *what;
		std::vector<std::string> writes;
		std::vector<long> taken;
	} cases[] = {
	    {"512 characters and the newline", {line_of(512) + "\n", "\n"}, {512, 1}},
	    {"600 bytes without a newline", {std::string(600, 'x'), "\n"}, {512, 1}},
	    {"a line split over two writes", {"snapshot_in", "fo a\n"}, {11, 5}},
	    {"a NUL ends the search for the newline",
	     {std::string("snapshot_info a\0\n", 17), "\n"},
	     {17, 1}},
	    {"discarding lasts over several writes", {"x", "y", "z\nsnapshot_info a\n"}, {1, 1, 2}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		for (size_t i = 0; i < c.writes.size(); i++)
			EXPECT_EQ(write_raw(c.writes[i]), c.taken[i]) << i;
		// nothing ran: both texts are those of the last command that did
		EXPECT_EQ(cmd_line(), "enum_snapshots");
		EXPECT_EQ(cmd_error(), "2\n");
		// and the next whole line runs
		cmd("enum_snapshots");
		EXPECT_EQ(cmd_line(), "enum_snapshots");
	}
}

TEST_F(CtlDeviceTest, DiscardingIsOneFlagForAllOpeners)
{
	ASSERT_NO_FATAL_FAILURE(load_ctl());
	cmd("enum_snapshots");
	int other = open_node();
	ASSERT_GE(other, 0);
	EXPECT_EQ(write_raw("snapshot_info", other), 13);
	ksim_close(other);
	// a later opener's line is the tail of the dropped one
	int third = open_node();
	ASSERT_GE(third, 0);
	EXPECT_EQ(write_raw("snapshot_info x\n", third), 16);
	EXPECT_EQ(cmd_line(), "enum_snapshots");
	EXPECT_EQ(write_raw("snapshot_info x\n"), 16);
	EXPECT_EQ(cmd_line(), "snapshot_info x");
}

TEST_F(CtlDeviceTest, FaultingBufferChangesNothing)
{
	ASSERT_NO_FATAL_FAILURE(load_ctl());
	cmd("snapshot_info a");
	std::string line = "enum_snapshots\n";
	ksim_uaccess_fail_next(1);
	EXPECT_EQ(write_raw(line), -EFAULT);
	EXPECT_EQ(cmd_line(), "snapshot_info a");
	EXPECT_EQ(cmd_error(), "2\nNo such snapshot\n");

	// the discarding flag neither starts nor ends on a faulting write
	ksim_uaccess_fail_next(1);
	EXPECT_EQ(write_raw(std::string(20, 'x')), -EFAULT);
	cmd("enum_snapshots");
	EXPECT_EQ(cmd_line(), "enum_snapshots");

	EXPECT_EQ(write_raw("x"), 1);
	// a fault in the middle of the taken bytes is a fault too
	std::string buf = "enum_snapshots\n";
	ksim_uaccess_poison(&buf[8], 1);
	EXPECT_EQ(ksim_write(fd_, buf.data(), buf.size()), -EFAULT);
	ksim_uaccess_unpoison_all();
	EXPECT_EQ(write_raw("\n"), 1); // still discarding: the tail of "x"
	EXPECT_EQ(cmd_line(), "enum_snapshots");
	cmd("snapshot_info b");
	EXPECT_EQ(cmd_line(), "snapshot_info b");
}

TEST_F(CtlDeviceTest, LinesAreTrimmedAndCutAtBlanksOnly)
{
	ASSERT_NO_FATAL_FAILURE(load_ctl());
	struct Case {
		const char *bytes;
		const char *line;  // cmd_line afterwards
		const char *error; // cmd_error afterwards
	} cases[] = {
	    {" \t snapshot_info   a  \t\r\n", "snapshot_info a", "2\nNo such snapshot\n"},
	    {"enum_snapshots  extra words\n", "enum_snapshots", "2\n"},
	    // a tab does not separate: one word, unknown
	    {"snapshot_info\ta\n", "", "22 unknown cmd=\"snapshot_info\ta\", args=\"\"\n"},
	    // the rest of the line, trimmed at both ends, is shown as the arguments
	    {"frob  a   b \r\n", "", "22 unknown cmd=\"frob\", args=\"a   b\"\n"},
	    {"ENUM_SNAPSHOTS\n", "", "22 unknown cmd=\"ENUM_SNAPSHOTS\", args=\"\"\n"},
	    {"   \t\n", "", "22 unknown cmd=\"\", args=\"\"\n"},
	    {"\n", "", "22 unknown cmd=\"\", args=\"\"\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.bytes);
		cmd("enum_snapshots");
		mark();
		EXPECT_EQ(write_raw(c.bytes), (long)strlen(c.bytes));
		EXPECT_EQ(cmd_line(), c.line);
		EXPECT_EQ(cmd_error(), c.error);
		if (!*c.line) {
			std::string err = c.error;
			EXPECT_TRUE(has_line("<3>zelsnap: " + err.substr(3, err.size() - 4)))
			    << log();
		}
	}
}

TEST_F(CtlDeviceTest, WritersOnSeveralFilesEachRunTheirWholeLines)
{
	ASSERT_EQ(ksim_disk_create("sda", 10000), 0);
	ASSERT_NO_FATAL_FAILURE(load_ctl({"debug_flags=1"}));
	const int kThreads = 4, kLines = 100;
	std::vector<std::thread> th;
	for (int t = 0; t < kThreads; t++)
		th.emplace_back([&, t] {
			int fd = ksim_open(ZS_CTL_NODE, KSIM_O_RDWR);
			for (int i = 0; i < kLines; i++) {
				std::string l = "exclude_region /dev/sda " +
						std::to_string(t * 1000 + i) + " 8\n";
				EXPECT_EQ(ksim_write(fd, l.data(), l.size()), (long)l.size());
			}
			ksim_close(fd);
		});
	for (std::thread &t : th)
		t.join();
	// every line ran, none was lost to another writer's line
	EXPECT_EQ(count("): exclude /dev/sda "), kThreads * kLines);
	cmd("clear_exclusion");
	EXPECT_EQ(cmd_error(), "0");
}

// ---- reads ---------------------------------------------------------------

TEST_F(CtlDeviceTest, ReadsStreamTheBitmapOfTheDumpTarget)
{
	ASSERT_NO_FATAL_FAILURE(make_disks({
	    {"sda", 4096, {{2048, 1000}}},
	    {"sdb", 1008},
	}));
	ASSERT_NO_FATAL_FAILURE(load_ctl());
	ASSERT_EQ(create("s1", "0 1000 zelsnap s1 /dev/sda1 /dev/sdb"), 0);

	std::string got;
	// no dump target: nothing to read
	EXPECT_EQ(read_raw(100, &got), 0);

	// chunks 3 and 17 are saved by the first writes to them
	int dev = ksim_open("/dev/sda1", KSIM_O_RDWR);
	ASSERT_GE(dev, 0);
	std::string data(4096, 'w');
	EXPECT_EQ(ksim_pwrite(dev, data.data(), data.size(), 3 * 4096), 4096);
	EXPECT_EQ(ksim_pwrite(dev, data.data(), data.size(), 17 * 4096), 4096);
	ksim_close(dev);

	ASSERT_EQ(set_param("dump_target", "S1"), 0); // names match without case
	ASSERT_EQ(set_param("debug_flags", "0x11"), 0);
	mark();
	// a faulting buffer: -EFAULT, and the position stays
	ksim_uaccess_fail_next(1);
	EXPECT_EQ(read_raw(100, &got), -EFAULT);
	// 125 chunks: a stream of 16 bytes, bit b of byte k for chunk 8k + b
	EXPECT_EQ(read_raw(100, &got), 16);
	std::string want(16, '\0');
	want[0] = 0x08;
	want[2] = 0x02;
	EXPECT_EQ(got, want);
	EXPECT_EQ(read_raw(100, &got), 0);
	EXPECT_EQ(count("<7>zelsnap!qxcdev_read("), 3) << log();
	EXPECT_EQ(count("): read 100 bytes *f_pos=16 from S1"), 1) << log();

	// each opener reads from its own position
	int other = open_node();
	ASSERT_GE(other, 0);
	EXPECT_EQ(read_raw(5, &got, other), 5);
	EXPECT_EQ(got, want.substr(0, 5));
	close_all();
	EXPECT_EQ(remove_dm("s1"), 0);
}

} // namespace
