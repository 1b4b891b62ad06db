// The shell's reports: which line failed with which error, whether the script
// went on, and the exit status, for failed commands, expects and syntax.
#include <gtest/gtest.h>

#include "shell_run.h"

namespace
{

// Runs scripts through the real shell binary and checks the exit status, standard output and
// standard error it leaves. The fixture gives a test its own temporary directory; run() writes the
// text there as s.ksim, and where() builds the "SCRIPT:LINE: " prefix for that same path, so both
// must use the same file name. The table of cases feeds one test that compares each row with a run
// of its script. Tests that need other arguments, another working directory or a script on
// standard input call run_shell_args() themselves.
class ShellErrors : public ::testing::Test
{
      protected:
	// A fatal failure here skips the test body but not TearDown(), where remove_tree() ignores an
	// empty path.
	void SetUp() override
	{
		dir = shell_tmpdir();
		ASSERT_FALSE(dir.empty());
	}
	void TearDown() override
	{
		remove_tree(dir);
	}
	// Rewrites s.ksim on every call and starts a new shell without --state, so one test can call
	// it repeatedly.
	ShellRun run(const std::string &text)
	{
		return run_shell(dir, "s.ksim", text);
	}
	std::string where(int line)
	{
		return dir + "/s.ksim:" + std::to_string(line) + ": ";
	}
	std::string dir;
};

// The rows below are initialized by position, so a new or moved field means editing all of them.
struct Case {
	const char *what;
	const char *script;
	// In the table, 0 also covers failures taken by an expect, 1 means a line failed, and 2 means
	// the loop structure is wrong and no line ran.
	int status;
	// Compared as a prefix, so only the first report is checked: when "cat /m$i" fails for i=1 and
	// i=2, the row names just the /m1 report.
	const char *err; // expected stderr after the "SCRIPT:LINE: " prefix ("" = none)
	int line;
	bool reached_end; // the last line, "echo end", ran
};

// Each row gets a shell of its own and must make the disks, files and modules it uses. Sizes are
// chosen to force the error: 32 blocks of 4K ask for 128K on a 64K disk, hence ENOSPC.
const Case cases[] = {
    {"failed command is reported and the script goes on", "cat /nonexistent\necho end\n", 1,
     "cat: /nonexistent: error -2 (ENOENT)", 1, true},
    {"expect fail with the right errno takes the failure",
     "cat /nonexistent\n\n# why\nexpect fail ENOENT\necho end\n", 0, "", 0, true},
    {"expect fail by number", "cat /nonexistent\nexpect fail -2\necho end\n", 0, "", 0, true},
    {"expect fail with another errno stops", "cat /nonexistent\nexpect fail EINVAL\necho end\n", 1,
     "expect failed: expect fail EINVAL: cat failed with error -2 (ENOENT), not error -22 "
     "(EINVAL)",
     2, false},
    {"expect fail after a success stops", "echo hi\nexpect fail\necho end\n", 1,
     "expect failed: expect fail: the previous command (echo) succeeded", 2, false},
    {"a failure two lines back is not the previous command",
     "cat /nonexistent\necho x\nexpect fail\necho end\n", 1, "cat: /nonexistent: error -2 (ENOENT)",
     1, false},
    {"expect file mismatch stops",
     "echo abc > /tmp/f\nexpect file /tmp/f equals \"abd\"\necho end\n", 1,
     "expect failed: expect file /tmp/f equals abd: the file holds \"abc\"", 2, false},
    {"unterminated quote is a syntax error", "echo \"abc\necho end\n", 1, "syntax: unterminated \"",
     1, true},
    {"unknown command", "frobnicate\necho end\n", 1, "frobnicate: command not found (try: help)", 1,
     true},
    {"substitution of a missing file", "echo $(cat /missing)\necho end\n", 1,
     "$(cat /missing): cat: /missing: error -2 (ENOENT)", 1, true},
    {"a bad substitution is a syntax error of its line", "echo $(echo a &)\necho end\n", 1,
     "syntax: $(echo a &) must be one command, without > or &", 1, true},
    {"an unset variable fails its line", "echo $nosuch\necho end\n", 1, "$nosuch is not set", 1,
     true},
    {"a loop without done runs nothing", "echo first\nfor i in 1..3\necho $i\necho end\n", 2,
     "syntax: for without done", 2, false},
    {"done without a loop runs nothing", "echo first\ndone\necho end\n", 2,
     "syntax: done without for", 2, false},
    {"a bad loop header", "for 1x in a\ndone\necho end\n", 2, "syntax: usage: for VAR in WORD ...",
     1, false},
    {"a failure in a loop names the turn", "for i in 1..2\ncat /m$i\ndone\necho end\n", 1,
     "[i=1] cat: /m1: error -2 (ENOENT)", 2, true},
    {"a failed expect in a loop stops the script",
     "for i in 1..3\necho $i > /tmp/f\nexpect file /tmp/f equals 1\ndone\necho end\n", 1,
     "[i=2] expect failed: expect file /tmp/f equals 1: the file holds \"2\"", 3, false},
    {"exit ends the script cleanly", "echo a\nexit\necho end\n", 0, "", 0, false},
    {"quit too, inside a loop", "for i in 1..3\nquit\ndone\necho end\n", 0, "", 0, false},
    // A new user's mistakes get an answer that says what to do.
    {"a refused module says where the reason is", "insmod ksim_test_module.ko nosuch=1\necho end\n",
     1, "insmod: could not insert module ksim_test_module.ko: error -2 (ENOENT); see dmesg", 1,
     true},
    {"a missing module file names where it was looked for", "insmod nosuch.ko\necho end\n", 1,
     "insmod: nosuch.ko: no such module file (looked for " KSIM_BUILD_DIR "/nosuch.ko): error -2 "
     "(ENOENT)",
     1, true},
    {"a refused table says where the reason is",
     "disk sda 1M\ninsmod ksim_dev_test.ko\ndmsetup create x --table \"0 8 testlinear /dev/sda "
     "0 bogus\"\necho end\n",
     1, "dmsetup: create x: error -22 (EINVAL); see dmesg", 3, true},
    {"a taken name says so",
     "disk sda 1M\ninsmod ksim_dev_test.ko\ndmsetup create x --table \"0 8 testlinear /dev/sda "
     "0\"\ndmsetup create x --table \"0 8 testlinear /dev/sda 0\"\necho end\n",
     1, "dmsetup: create x: error -16 (EBUSY); a mapped device of that name exists", 4, true},
    {"sources refuse writes",
     "echo x > /dev/zero\nexpect fail EINVAL\necho x > /dev/pattern:1\n"
     "echo end\n",
     1, "echo: write /dev/pattern:1: error -22 (EINVAL)", 3, true},
    {"sector 0 holds the partition table", "disk sda 1M\npart sda 0 512K\necho end\n", 1,
     "part: sector 0 holds the partition table: start at 1 or later (2048 is usual): error -22 "
     "(EINVAL)",
     2, true},
    {"a crash ends background jobs first",
     "disk sda 64M\ndd if=/dev/pattern:1 of=/dev/sda bs=4K &\ndd if=/dev/pattern:2 of=/dev/sda "
     "bs=64K &\ncrash\necho end\n",
     0, "", 0, false},
    {"only dd runs in the background", "echo x &\necho end\n", 1,
     "echo: only dd runs in the background", 1, true},
    {"a usage error names the usage", "disk sda\nexpect fail EINVAL\necho end\n", 0, "", 0, true},
    {"a bad expect form stops", "expect nothing\necho end\n", 1,
     "usage: expect [not] file PATH equals|matches TEXT", 1, false},
    {"bad regex stops", "echo a > /tmp/f\nexpect file /tmp/f matches \"(\"\necho end\n", 1,
     "expect: bad regular expression \"(\"", 2, false},
    {"grep without a match fails as grep does", "echo abc | grep x\necho end\n", 1,
     "echo | grep: no line contains \"x\"", 1, true},
    {"cmp reports the first differing byte", "cmp /dev/pattern:1 /dev/pattern:2 100\necho end\n", 1,
     "cmp: /dev/pattern:1 /dev/pattern:2 differ: byte 1", 1, true},
    {"a failed background dd is reported at wait with its own line",
     "disk sda 64K\ndd if=/dev/zero of=/dev/sda bs=4K count=32 &\nwait\necho end\n", 1,
     "wait: background job of line 2 failed: dd: write /dev/sda: error -28 (ENOSPC)", 3, true},
    {"crash stops at once", "echo a\ncrash\necho b\necho end\n", 0, "", 0, false},
    {"crash keeps the exit status of earlier failures", "cat /nonexistent\ncrash\necho end\n", 1,
     "cat: /nonexistent: error -2 (ENOENT)", 1, false},
};

TEST_F(ShellErrors, Reports)
{
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		ShellRun r = run(c.script);
		EXPECT_EQ(r.status, c.status) << r.err;
		// An empty string is found at position 0 of any text, so rows that expect silence need the
		// exact comparison instead.
		if (*c.err)
			EXPECT_EQ(r.err.find(where(c.line) + c.err), 0u) << r.err;
		else
			EXPECT_EQ(r.err, "");
		// Searches the whole output, so no script may print a line ending in "end" except through
		// its last line.
		EXPECT_EQ(r.out.find("end\n") != std::string::npos, c.reached_end) << r.out;
	}
}

TEST_F(ShellErrors, BadInvocationsAreExitTwoWithAReason)
{
	// Filled at run time because the paths depend on dir; this array hides the file-level table of
	// the same name.
	struct {
		std::vector<std::string> args;
		std::string err;
	} cases[] = {
	    {{dir + "/missing.ksim"},
	     "ksim: " + dir + "/missing.ksim: No such file or directory\n"},
	    {{dir}, "ksim: " + dir + " is a directory, not a script\n"},
	    {{"--state"}, "ksim: --state needs a directory: ksim --state DIR [SCRIPT]\n"},
	    {{"--bogus"}, "ksim: unknown option --bogus\n"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.err);
		ShellRun r = run_shell_args(dir, c.args);
		EXPECT_EQ(r.status, 2);
		EXPECT_EQ(r.err.find(c.err), 0u) << r.err;
	}
}

TEST_F(ShellErrors, ModulesAreFoundBesideTheProgramFromAnyDirectory)
{
	// As from the repository root: the working directory has no module, the build has.
	std::string script = dir + "/s.ksim";
	// The temporary stream is closed at the end of the statement, so the script is complete on
	// disk before the shell starts. The grep fails the script if the module was not loaded.
	std::ofstream(script) << "insmod ksim_test_module.ko\nlsmod | grep ksim_test_module\n";
	ShellRun r = run_shell_args(dir, {script}, dir);
	EXPECT_EQ(r.status, 0) << r.err;
	std::ofstream(script) << "insmod nosuch.ko\n";
	r = run_shell_args(dir, {script}, dir);
	EXPECT_EQ(r.status, 1);
	// Run from dir, the report names two places, the working directory first and then the build.
	// The table's row for a missing module runs in the shell's own directory and names just one.
	EXPECT_NE(r.err.find("(looked for " + dir + "/nosuch.ko and " KSIM_BUILD_DIR "/nosuch.ko)"),
		  std::string::npos)
	    << r.err;
}

TEST_F(ShellErrors, StandardInputStopsAtExit)
{
	std::string in = dir + "/in.ksim";
	std::ofstream(in) << "echo a\nexit\necho b\n";
	// The "-" argument makes the shell read its script from standard input; the empty cwd selects
	// the default directory.
	ShellRun r = run_shell_args(dir, {"-"}, "", in);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "a\n");
}

// Each refused dd is followed by an expect, so status 0 means that all of them failed with EINVAL.
TEST_F(ShellErrors, ARefusedCopyLeavesNoFileItMade)
{
	std::string host = dir + "/out.img";
	ShellRun r = run("disk sda 1M\n"
			 "dd if=/dev/zero of=host:" +
			 host +
			 "\nexpect fail EINVAL\n"
			 "dd if=/dev/sda of=host:" +
			 host +
			 " bs=100\nexpect fail EINVAL\n"
			 "dd if=/dev/sda of=/tmp/out bs=100\nexpect fail EINVAL\n"
			 "cat /tmp/out\nexpect fail ENOENT\n"
			 "echo keep > /tmp/kept\n"
			 "dd if=/dev/sda of=/tmp/kept bs=100\nexpect fail EINVAL\n"
			 "cat /tmp/kept\n");
	EXPECT_EQ(r.status, 0) << r.err;
	// The host file is checked from outside the shell; /tmp/out exists only inside it, so the
	// script checks that one with cat and ENOENT.
	EXPECT_NE(access(host.c_str(), F_OK), 0);
	// The last cat succeeds yet prints nothing: a file that existed before the refused copy stays,
	// but its "keep" is gone.
	EXPECT_EQ(r.out, "");
}

TEST_F(ShellErrors, RedirectionIsOneWriteAndAppends)
{
	// The first write has no newline, so the append of b completes the line "ab"; the later >
	// replaces all of it with z.
	ShellRun r = run("echo -n a > /tmp/f\necho b >> /tmp/f\necho c >> /tmp/f\ncat /tmp/f\n"
			 "echo z > /tmp/f\ncat /tmp/f\n");
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "ab\nc\nz\n");
}

TEST_F(ShellErrors, QuotingAndSubstitution)
{
	ShellRun r = run("echo '3 4' > /tmp/n\n"
			 "echo \"<$(cat /tmp/n)>\" x\\ y '$(cat /tmp/n)' \"a\\tb\\\"\"\n");
	EXPECT_EQ(r.status, 0) << r.err;
	// The substitution drops the newline that ends /tmp/n and keeps its inner space. Single quotes
	// leave $( ) alone, the escaped space joins x and y, and \t becomes a tab within double
	// quotes.
	EXPECT_EQ(r.out, "<3 4> x y $(cat /tmp/n) a\tb\"\n");
}

TEST_F(ShellErrors, LoopsAndCommandSubstitution)
{
	// Ranges count up or down, words are taken as they are, loops nest, a
	// loop variable is restored after its loop, $( ) runs any command.
	ShellRun r =
	    run("for i in 1..3 x\n"
		"  for j in 2..1\n"
		"    echo -n \"$i${j}-\"\n"
		"  done\n"
		"done\n"
		"echo\n"
		"for i in 7\n"
		"  echo \"[$(echo -n $i | grep 7)] $(printf %s-%d a $i)\" '$i' \\$i $ \"\\$i\"\n"
		"done\n"
		"echo $i\n"
		"expect fail EINVAL\n");
	// Status 0 also proves the restored variable: after the loop i is unset again, so "echo $i"
	// fails and the final expect takes that EINVAL.
	EXPECT_EQ(r.status, 0) << r.err;
	// For i=1 the inner range 2..1 prints "12-11-", and the word x gives "x2-x1-"; the bare echo
	// then ends the line. In the second loop a quoted or escaped $i and a lone $ stay literal.
	EXPECT_EQ(r.out, "12-11-22-21-32-31-x2-x1-\n[7] a-7 $i $i $ $i\n");
}

} // namespace
