// A state directory makes a second shell run a reboot of the same machine:
// image disks and partitions come back with their data, RAM disks do not,
// and a crash keeps what was written before it.
#include <gtest/gtest.h>

#include "shell_run.h"

namespace
{

class ShellState : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		dir = shell_tmpdir();
		ASSERT_FALSE(dir.empty());
		state = dir + "/state";
	}
	void TearDown() override
	{
		remove_tree(dir);
	}
	ShellRun boot(const std::string &name, const std::string &text)
	{
		return run_shell(dir, name, text, {"--state", state});
	}
	std::string dir, state;
};

TEST_F(ShellState, RebootKeepsImageDisksAndPartitions)
{
	ShellRun r = boot("first.ksim", "disk sda 8M --file\n"
					"part sda 2048 2M\n"
					"part sda 6144 1M\n"
					"disk loop0 1M --file\n"
					"part loop0 8 512K\n"
					"disk sdb 1M\n"
					"dd if=/dev/pattern:3 of=/dev/sda1 bs=4K\n"
					"dd if=/dev/pattern:4 of=/dev/sda2 bs=64K count=16\n"
					"dd if=/dev/pattern:5 of=/dev/loop0p1 bs=4K count=1\n");
	ASSERT_EQ(r.status, 0) << r.err;

	r = boot("second.ksim", "cmp /dev/sda1 /dev/pattern:3\n"
				"cmp /dev/sda2 /dev/pattern:4\n"
				"cmp /dev/loop0p1 /dev/pattern:5 4K\n"
				"dd if=/dev/sda of=/dev/null bs=1M count=8\n"
				"cat /dev/sdb\n"
				"expect fail ENOENT\n"
				"disk sda 8M --file\n"
				"expect fail EEXIST\n"
				"part sda 8192 1M\n"
				"dd if=/dev/pattern:6 of=/dev/sda3 bs=4K count=1\n");
	ASSERT_EQ(r.status, 0) << r.err;

	// The third partition made in the second run is part of the layout too.
	r = boot("third.ksim", "cmp /dev/sda3 /dev/pattern:6 4K\ncmp /dev/sda1 /dev/pattern:3\n");
	EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(ShellState, CrashKeepsWhatWasWritten)
{
	ShellRun r = boot("first.ksim", "disk sda 1M --file\n"
					"part sda 64 512K\n"
					"dd if=/dev/pattern:9 of=/dev/sda1 bs=4K count=8\n"
					"crash\n"
					"dd if=/dev/zero of=/dev/sda1 bs=4K count=8\n");
	ASSERT_EQ(r.status, 0) << r.err;
	r = boot("second.ksim", "cmp /dev/sda1 /dev/pattern:9 32K\n");
	EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(ShellState, WithoutStateNothingStays)
{
	ShellRun r = run_shell(dir, "a.ksim",
			       "disk sda 1M --file\n"
			       "dd if=/dev/pattern:1 of=/dev/sda bs=4K count=1\n");
	ASSERT_EQ(r.status, 0) << r.err;
	r = run_shell(dir, "b.ksim", "cat /dev/sda\nexpect fail ENOENT\n");
	EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(ShellState, BadLayoutStopsTheBoot)
{
	ShellRun r = boot("first.ksim", "disk sda 1M --file\n");
	ASSERT_EQ(r.status, 0) << r.err;
	{
		std::ofstream f(state + "/layout", std::ios::app);
		f << "part nosuchdisk 1 0 8\n";
	}
	r = boot("second.ksim", "echo never\n");
	EXPECT_EQ(r.status, 2);
	EXPECT_NE(r.err.find("layout:3: bad line"), std::string::npos) << r.err;
	EXPECT_EQ(r.out, "");
}

// A clean end runs the exits of the loaded modules (after removing the tables
// that hold them); a crash runs none. The log is echoed to stderr to see it.
TEST_F(ShellState, CleanEndUnloadsCrashDoesNot)
{
	setenv("KSIM_DMESG_ECHO", "1", 1);
	const std::string load = "disk sda 1M\n"
				 "insmod ksim_test_module.ko\n"
				 "insmod ksim_dev_test.ko\n"
				 "dmsetup create lin --table \"0 2048 testlinear /dev/sda 0\"\n";
	ShellRun clean = run_shell(dir, "clean.ksim", load);
	ShellRun crash = run_shell(dir, "crash.ksim", load + "crash\n");
	unsetenv("KSIM_DMESG_ECHO");

	EXPECT_EQ(clean.status, 0) << clean.err;
	EXPECT_NE(clean.err.find("<6>ksim_test_module: unloaded"), std::string::npos) << clean.err;
	EXPECT_EQ(clean.err.find("leaked"), std::string::npos) << clean.err;
	EXPECT_EQ(crash.status, 0) << crash.err;
	EXPECT_NE(crash.err.find("<6>ksim_test_module: loaded"), std::string::npos) << crash.err;
	EXPECT_EQ(crash.err.find("unloaded"), std::string::npos) << crash.err;
}

} // namespace
