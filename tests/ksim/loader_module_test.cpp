// The module loader and parameter files, driven through the test module.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>

#include <string>
#include <vector>

#include <ksim/boot.h>
#include <ksim/dmesg.h>
#include <ksim/memory.h>
#include <ksim/module.h>
#include <ksim/syscalls.h>

#include <linux/errno.h>
#include <linux/gfp.h>
#include <linux/module.h>

#include "module_sym.h"

namespace
{

// Loading goes by the path of the .ko file, everything afterwards by this name, so it has to match
// the name the loader gives the module.
const char *const kName = "ksim_test_module";

// argv points into the strings of args, which is taken by value and so lives until ksim_insmod
// returns. Without arguments the count is 0 and the module comes up with its defaults.
int insmod(std::vector<std::string> args = {})
{
	std::vector<const char *> argv;
	for (auto &a : args)
		argv.push_back(a.c_str());
	return ksim_insmod(KSIM_TEST_MODULE_KO, (int)argv.size(), argv.data());
}

// Returns the parameter's text cut to the reported length, or "error " and the code. An unknown
// parameter or an unloaded module reads as "error -2", which is -ENOENT, so tests can compare
// failures like values.
std::string param(const char *name)
{
	char buf[8192];
	int n = ksim_param_get(kName, name, buf, sizeof(buf));
	return n < 0 ? "error " + std::to_string(n) : std::string(buf, (size_t)n);
}

class LoaderTest : public ::testing::Test
{
      protected:
	// Unloads what a test left behind, also when an ASSERT ended it early; otherwise the next
	// insmod would get -EEXIST. The check is needed because some tests unload the module
	// themselves, and a second rmmod returns -ENOENT.
	void TearDown() override
	{
		if (ksim_module_loaded(kName)) {
			ASSERT_EQ(0, ksim_rmmod(kName));
		}
	}
};

TEST_F(LoaderTest, LoadsWithParametersAndShowsThemAsFiles)
{
	// Taken before the load so that the search below can't be satisfied by the same line from an
	// earlier load.
	unsigned long long mark = ksim_dmesg_seq();
	// The values cover the parsing rules: hex is accepted (0x10 shows as 16), quotes keep a space
	// inside one value and are dropped, and 4294967295 is the largest value a 32-bit unsigned long
	// holds, so the row works on i386 too.
	ASSERT_EQ(0, insmod({"int_param=-5", "uint_param=0x10", "ulong_param=4294967295",
			     "charp_param=world", "str_param=\"two words\"", "bool_param=Y",
			     "ro_param=1"}));
	EXPECT_TRUE(ksim_module_loaded(kName));
	EXPECT_EQ("-5\n", param("int_param"));
	EXPECT_EQ("16\n", param("uint_param"));
	EXPECT_EQ("4294967295\n", param("ulong_param"));
	EXPECT_EQ("world\n", param("charp_param"));
	EXPECT_EQ("two words\n", param("str_param"));
	EXPECT_EQ("Y\n", param("bool_param"));
	EXPECT_EQ("1\n", param("ro_param"));
	EXPECT_TRUE(ksim_dmesg_has_line_since(
	    mark, "<6>ksim_test_module: loaded int_param=-5 uint_param=16 ulong_param=4294967295 "
		  "charp_param=world str_param=two words bool_param=1 ro_param=1\n"));

	char list[1024];
	ASSERT_GT(ksim_param_list(kName, list, sizeof(list)), 0);
	EXPECT_NE(std::string(list).find("charp_param\n"), std::string::npos);
	EXPECT_NE(std::string(list).find("loads\n"), std::string::npos);

	auto this_module = module_sym<struct module *()>(kName, "ktm_this_module");
	EXPECT_STREQ(kName, this_module()->name);
	char info[64];
	ASSERT_GT(ksim_module_info(kName, "license", info, sizeof(info)), 0);
	EXPECT_STREQ("GPL", info);
}

TEST_F(LoaderTest, ParameterWritesFollowTypesBoundsAndModes)
{
	ASSERT_EQ(0, insmod());
	// The rows share one load and run in order. "shows" is the text expected after the write, so a
	// refused write must show the value from before it: -2147483648 survives the four bad
	// int_param rows. Parameters not yet written show their defaults, such as 8 for uint_param.
	// str_param takes 15 characters and refuses 16.
	struct Case {
		const char *param, *value;
		int result;
		const char *shows;
	} cases[] = {
	    {"int_param", "12\n", 0, "12\n"},
	    {"int_param", "-2147483648", 0, "-2147483648\n"},
	    {"int_param", "2147483648", -EINVAL, "-2147483648\n"},
	    {"int_param", "12x", -EINVAL, "-2147483648\n"},
	    {"int_param", "", -EINVAL, "-2147483648\n"},
	    {"int_param", " 3", -EINVAL, "-2147483648\n"},
	    {"uint_param", "-1", -EINVAL, "8\n"},
	    {"uint_param", "4294967295", 0, "4294967295\n"},
	    {"ulong_param", "18446744073709551616", -EINVAL, "9\n"},
	    // unsigned long is 32 bits on i386.
	    {"ulong_param", "4294967296", sizeof(long) == 4 ? -EINVAL : 0,
	     sizeof(long) == 4 ? "9\n" : "4294967296\n"},
	    {"bool_param", "maybe", -EINVAL, "N\n"},
	    {"bool_param", "1", 0, "Y\n"},
	    {"ro_param", "1", -EPERM, "42\n"},
	    {"loads", "5", -EPERM, "1\n"},
	    {"str_param", "123456789012345", 0, "123456789012345\n"},
	    {"str_param", "1234567890123456", -ENOSPC, "123456789012345\n"},
	    // A charp keeps what was written, newline included, as the kernel does.
	    {"charp_param", "new\n", 0, "new\n\n"},
	    {"no_such_param", "1", -ENOENT, "error -2"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.param) + " <- \"" + c.value + "\"");
		EXPECT_EQ(c.result, ksim_param_set(kName, c.param, c.value));
		// Read back after failures too, which catches a write that returns an error but has
		// already changed the value.
		EXPECT_EQ(c.shows, param(c.param));
	}
	EXPECT_EQ(-ENOENT, ksim_param_set("no_such_module", "int_param", "1"));
}

TEST_F(LoaderTest, ParameterFilesInTheNamespace)
{
	ASSERT_EQ(0, insmod({"ulong_param=77"}));
	const std::string dir = "/sys/module/ksim_test_module/parameters/";
	auto read_file = [&](const char *name) {
		int fd = ksim_open((dir + name).c_str(), O_RDONLY);
		if (fd < 0)
			return "error " + std::to_string(fd);
		char buf[256];
		long n = ksim_read(fd, buf, sizeof(buf));
		ksim_close(fd);
		return n < 0 ? "error " + std::to_string(n) : std::string(buf, (size_t)n);
	};
	// The return type is spelled out because the two returns differ, int for fd and long for n,
	// and deduction would reject that.
	auto write_file = [&](const char *name, const char *text) -> long {
		int fd = ksim_open((dir + name).c_str(), O_WRONLY);
		if (fd < 0)
			return fd;
		long n = ksim_write(fd, text, strlen(text));
		ksim_close(fd);
		return n;
	};
	EXPECT_EQ("77\n", read_file("ulong_param"));
	EXPECT_EQ(3, write_file("int_param", "-1\n"));
	EXPECT_EQ("-1\n", read_file("int_param"));
	// Just the sign is checked, so the refusal may come from the open or from the write.
	EXPECT_LT(write_file("ro_param", "5\n"), 0);
	EXPECT_EQ("42\n", read_file("ro_param"));
	ASSERT_EQ(0, ksim_rmmod(kName));
	// With the module gone the open or read yields an "error" text; all that matters here is that
	// the old value can't be read any more.
	EXPECT_NE("77\n", read_file("ulong_param"));
}

TEST_F(LoaderTest, BadLoadParametersRefuseTheLoad)
{
	unsigned long long mark = ksim_dmesg_seq();
	EXPECT_EQ(-ENOENT, insmod({"bogus=1"}));
	EXPECT_TRUE(
	    ksim_dmesg_has_line_since(mark, "<3>ksim_test_module: Unknown parameter `bogus'"));
	EXPECT_EQ(-EINVAL, insmod({"int_param=abc"}));
	EXPECT_TRUE(ksim_dmesg_has_line_since(
	    mark, "<3>ksim_test_module: `abc' invalid for parameter `int_param'"));
	// Twenty characters exceed the 15 that str_param holds. The code is the same -ENOSPC that a
	// write to the loaded module gives.
	EXPECT_EQ(-ENOSPC, insmod({"str_param=12345678901234567890"}));
	EXPECT_FALSE(ksim_module_loaded(kName));
	EXPECT_EQ(-ENOENT, ksim_insmod("/nonexistent/x.ko", 0, nullptr));
}

TEST_F(LoaderTest, ReloadStartsFromFreshStatics)
{
	ASSERT_EQ(0, insmod());
	EXPECT_EQ("1\n", param("loads"));
	// Moves two parameters away from their defaults, so that 7 and "hello" after the reload prove
	// the module's data was set up anew. The loads counter at 1 instead of 2 shows the same for a
	// variable the module changes itself.
	ASSERT_EQ(0, ksim_param_set(kName, "int_param", "99"));
	ASSERT_EQ(0, ksim_param_set(kName, "charp_param", "changed"));
	ASSERT_EQ(0, ksim_rmmod(kName));
	EXPECT_FALSE(ksim_module_loaded(kName));
	EXPECT_EQ("error -2", param("int_param"));

	ASSERT_EQ(0, insmod());
	EXPECT_EQ("1\n", param("loads"));
	EXPECT_EQ("7\n", param("int_param"));
	EXPECT_EQ("hello\n", param("charp_param"));
	// Refused because the name is taken; the first instance stays loaded and is removed by
	// TearDown.
	EXPECT_EQ(-EEXIST, insmod());
}

TEST_F(LoaderTest, FailingInitLeavesNothingLoaded)
{
	struct ksim_mem_counts before, after, left;
	ksim_mem_counts(&before);
	unsigned long long mark = ksim_dmesg_seq();
	// The code chosen through init_result, here -12 (-ENOMEM), comes back unchanged as the result
	// of the load.
	EXPECT_EQ(-12, insmod({"init_result=-12", "charp_param=kept"}));
	EXPECT_FALSE(ksim_module_loaded(kName));
	EXPECT_TRUE(ksim_dmesg_has_line_since(mark, "<6>ksim_test_module: init fails with -12"));
	ksim_mem_counts(&after);
	// Whatever the failed load allocated must have been given back, so the global counts return to
	// where they were.
	EXPECT_EQ(before.objects, after.objects);
	EXPECT_EQ(before.bytes, after.bytes);
	// The leak record can be asked for by name although the module isn't loaded.
	ASSERT_EQ(0, ksim_module_leaks(kName, &left));
	EXPECT_EQ(0, left.objects);
	EXPECT_EQ(0, ksim_dmesg_count_since(mark, "leaked"));

	// And the next load is a fresh one.
	ASSERT_EQ(0, insmod());
	EXPECT_EQ("1\n", param("loads"));
}

TEST_F(LoaderTest, RmmodWaitsForReferences)
{
	ASSERT_EQ(0, insmod());
	// Looked up after the load, because the functions live in the module's image and can be called
	// only while it is loaded.
	auto hold = module_sym<int()>(kName, "ktm_hold");
	auto release = module_sym<void()>(kName, "ktm_release");
	ASSERT_EQ(1, hold());
	// The result 1 means the reference was taken; it isn't a count, as the second call returns 1
	// as well. The count shows up in ksim_lsmod as 2.
	ASSERT_EQ(1, hold());
	char ls[256];
	ASSERT_GT(ksim_lsmod(ls, sizeof(ls)), 0);
	EXPECT_NE(std::string(ls).find("ksim_test_module 2\n"), std::string::npos);
	EXPECT_EQ(-EBUSY, ksim_rmmod(kName));
	release();
	// One of the two references is still held, so the unload is refused again. A refused rmmod has
	// to leave the module usable, or the next release() would call into an unloaded image.
	EXPECT_EQ(-EBUSY, ksim_rmmod(kName));
	release();
	EXPECT_TRUE(ksim_module_loaded(kName));
	EXPECT_EQ(0, ksim_rmmod(kName));
	EXPECT_EQ(-ENOENT, ksim_rmmod(kName));
}

TEST_F(LoaderTest, UnloadThatLeaksIsReported)
{
	// Earlier tests may have caused reports, so the checks below compare against this starting
	// value.
	long reports = ksim_leak_reports();
	unsigned long long mark = ksim_dmesg_seq();
	ASSERT_EQ(0, insmod({"leak_bytes=64"}));
	struct ksim_mem_counts live;
	ASSERT_EQ(0, ksim_module_mem_counts(kName, &live));
	EXPECT_EQ(1, live.objects); // the init entry's scratch buffer
	// The 128 bytes are that one buffer; the 64 leaked bytes aren't allocated yet. They appear
	// during the unload, which frees the buffer and leaves one object of 64 bytes.
	EXPECT_EQ(128, live.bytes);
	ASSERT_EQ(0, ksim_rmmod(kName));
	EXPECT_TRUE(ksim_dmesg_has_line_since(
	    mark, "<3>ksim: module ksim_test_module leaked 1 object(s) (64 bytes) and 0 page(s)"));
	struct ksim_mem_counts left;
	ASSERT_EQ(0, ksim_module_leaks(kName, &left));
	EXPECT_EQ(1, left.objects);
	EXPECT_EQ(64, left.bytes);
	EXPECT_EQ(reports + 1, ksim_leak_reports());

	// A clean unload reports nothing and clears the record.
	ASSERT_EQ(0, insmod());
	ASSERT_EQ(0, ksim_rmmod(kName));
	ASSERT_EQ(0, ksim_module_leaks(kName, &left));
	EXPECT_EQ(0, left.objects);
	// Still one above the start: the second unload added no report.
	EXPECT_EQ(reports + 1, ksim_leak_reports());
}

TEST_F(LoaderTest, SymbolsResolveInsideTheModuleOnly)
{
	ASSERT_EQ(0, insmod());
	EXPECT_NE(nullptr, ksim_module_symbol(kName, "ktm_hold"));
	// Found by dlsym in a dependency, not in the module: refused.
	EXPECT_EQ(nullptr, ksim_module_symbol(kName, "malloc"));
	// A ksim function the module can call but doesn't define, so it is refused like malloc.
	EXPECT_EQ(nullptr, ksim_module_symbol(kName, "printk"));
	EXPECT_EQ(nullptr, ksim_module_symbol("nope", "ktm_hold"));
}

TEST_F(LoaderTest, ShutdownUnloadsModulesThenRunsHooks)
{
	// Static because the hook is a lambda without captures, passed as a plain function pointer.
	// Being static they keep their values between runs in one process, hence the reset of
	// hook_calls.
	static int hook_calls;
	static bool loaded_at_hook;
	hook_calls = 0;
	ksim_register_shutdown_hook(
	    [](void *arg) {
		    // Adds the number passed at registration, so a total of 1 shows both that the hook ran
		    // once and that it received its argument.
		    hook_calls += *static_cast<int *>(arg);
		    loaded_at_hook = ksim_module_loaded(kName);
	    },
	    new int(1));
	ASSERT_EQ(0, insmod());
	unsigned long long mark = ksim_dmesg_seq();
	ksim_shutdown();
	EXPECT_FALSE(ksim_module_loaded(kName));
	EXPECT_TRUE(ksim_dmesg_has_line_since(mark, "<6>ksim_test_module: unloaded"));
	EXPECT_EQ(1, hook_calls);
	// False means the module was already gone when the hook ran. The check relies on the count
	// above, since the flag also starts out false.
	EXPECT_FALSE(loaded_at_hook);
	ksim_shutdown(); // hooks run once
	EXPECT_EQ(1, hook_calls);
}

} // namespace
