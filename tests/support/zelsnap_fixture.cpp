#include "zelsnap_fixture.h"

#include <ksim/block.h>
#include <ksim/boot.h>
#include <ksim/disk.h>
#include <ksim/dm.h>
#include <ksim/dmesg.h>
#include <ksim/faults.h>

#include <cstring>
#include <sstream>

ZsBaseline zs_baseline()
{
	ZsBaseline b{};
	ksim_mem_counts(&b.mem);
	b.bios = ksim_bio_live();
	b.kthreads = ksim_kthread_count(nullptr);
	b.leak_reports = ksim_leak_reports();
	return b;
}

static std::vector<std::string> zs_disk_names()
{
	std::vector<std::string> names;
	char buf[8192];
	int n = ksim_disk_list(buf, sizeof(buf));
	if (n <= 0)
		return names;
	std::istringstream in(std::string(buf, (size_t)n));
	std::string line;
	while (std::getline(in, line))
		if (!line.empty())
			names.push_back(line);
	return names;
}

void zs_expect_clean(const ZsBaseline &base, const char *what)
{
	EXPECT_FALSE(ksim_module_loaded(ZS_MODULE)) << what;
	struct ksim_mem_counts leaks {
	};
	if (ksim_module_leaks(ZS_MODULE, &leaks) == 0) {
		EXPECT_EQ(leaks.objects, 0) << what << ": kmalloc objects left by the module";
		EXPECT_EQ(leaks.pages, 0) << what << ": pages left by the module";
	}
	EXPECT_EQ(ksim_leak_reports(), base.leak_reports) << what << ": the loader reported a leak";
	for (const char *comm : {"qxsw_top", "qxsw_bot", "qxsw_trc"})
		EXPECT_EQ(ksim_kthread_count(comm), 0) << what << ": thread " << comm;
	EXPECT_EQ(ksim_kthread_count(nullptr), base.kthreads) << what << ": kernel threads";
	EXPECT_EQ(ksim_bio_live(), base.bios) << what << ": live bios";
	for (const std::string &d : zs_disk_names()) {
		struct ksim_disk_info info {
		};
		if (ksim_disk_info(d.c_str(), &info) == 0) {
			EXPECT_EQ(info.openers, 0) << what << ": " << d << " still open";
		}
	}
}

void ZelsnapTest::SetUp()
{
	ksim_boot();
	ksim_fault_clear_all();
	if (ksim_module_loaded(ZS_MODULE))
		ksim_rmmod(ZS_MODULE);
	base_ = zs_baseline();
	mark();
}

void ZelsnapTest::TearDown()
{
	ksim_fault_clear_all();
	ksim_wait_io_idle(20000);
	ksim_dm_remove_all();
	if (loaded()) {
		EXPECT_EQ(unload(), 0) << "rmmod at the end of the test";
	}
	ksim_wait_io_idle(20000);
	if (check_clean_)
		zs_expect_clean(base_, "at the end of the test");
	ksim_disk_remove_all();
}

int ZelsnapTest::load(const std::vector<std::string> &args)
{
	std::vector<const char *> argv;
	for (const std::string &a : args)
		argv.push_back(a.c_str());
	return ksim_insmod(ZELSNAP_KO, (int)argv.size(), argv.empty() ? nullptr : argv.data());
}

void ZelsnapTest::load_ok(const std::vector<std::string> &args)
{
	int r = load(args);
	ASSERT_EQ(r, 0) << "insmod " ZELSNAP_KO " failed\n" << log();
}

int ZelsnapTest::unload()
{
	return ksim_rmmod(ZS_MODULE);
}

bool ZelsnapTest::loaded() const
{
	return ksim_module_loaded(ZS_MODULE) != 0;
}

std::string ZelsnapTest::param(const std::string &name) const
{
	char buf[8192];
	int n = ksim_param_get(ZS_MODULE, name.c_str(), buf, sizeof(buf));
	if (n < 0)
		throw std::runtime_error("cannot read parameter " + name + ": " +
					 std::to_string(n));
	std::string s(buf, (size_t)n);
	if (!s.empty() && s.back() == '\n')
		s.pop_back();
	return s;
}

int ZelsnapTest::set_param(const std::string &name, const std::string &value)
{
	return ksim_param_set(ZS_MODULE, name.c_str(), value.c_str());
}

void ZelsnapTest::mark()
{
	mark_ = ksim_dmesg_seq();
}

std::string ZelsnapTest::log() const
{
	return ksim_dmesg_text(mark_);
}

std::vector<std::string> ZelsnapTest::log_lines() const
{
	std::vector<std::string> lines;
	std::istringstream in(log());
	std::string line;
	while (std::getline(in, line))
		lines.push_back(line);
	return lines;
}

bool ZelsnapTest::has_line(const std::string &line) const
{
	return ksim_dmesg_has_line_since(mark_, line.c_str()) != 0;
}

int ZelsnapTest::count(const std::string &text) const
{
	return ksim_dmesg_count_since(mark_, text.c_str());
}

bool ZelsnapTest::wait_for(const std::string &text, unsigned int timeout_ms) const
{
	return ksim_dmesg_wait_for(mark_, text.c_str(), timeout_ms) == 1;
}

::testing::AssertionResult ZelsnapTest::logged_in_order(const std::vector<std::string> &lines) const
{
	std::vector<std::string> got = log_lines();
	size_t at = 0;
	for (const std::string &want : lines) {
		while (at < got.size() && got[at] != want)
			at++;
		if (at == got.size())
			return ::testing::AssertionFailure()
			       << "line \"" << want << "\" missing or out of order in:\n"
			       << log();
		at++;
	}
	return ::testing::AssertionSuccess();
}
