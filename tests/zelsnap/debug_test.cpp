// Diagnostics: debug-line categories, fault injection, the hex dump, rate limits.
#include "zelsnap_fixture.h"

#include <atomic>
#include <cstring>
#include <thread>

#include <ksim/clock.h>
#include <ksim/dmesg.h>
#include <ksim/irq.h>
#include <linux/errno.h>
#include <linux/jiffies.h>
#include <linux/slab.h>

#include "core/debug.h"

// The debug macros are the header's: exercised here over a record of this
// program's own (the module's is out of reach of a macro compiled in a test).
struct qxs_vars_struct qxs_vars;

namespace
{

static int debug_line_general()
{
	qxs_debug("general %d\n", 1);
	return __LINE__ - 1;
}

static void debug_lines_all()
{
	qxs_debug("cat general\n");
	qxs_debug_cat(QXS_DBG_INIT, "cat init\n");
	qxs_debug_cat(QXS_DBG_IO, "cat io\n");
	qxs_debug_cat(QXS_DBG_DUMP, "cat dump\n");
	qxs_debug_cat(QXS_DBG_CDEV, "cat cdev\n");
}

TEST(DebugLines, FormatNamesFunctionAndLine)
{
	qxs_vars.debug_flags = 1;
	unsigned long long seq = ksim_dmesg_seq();
	int line = debug_line_general();
	std::string want = "<7>zelsnap!debug_line_general(" + std::to_string(line) + "): general 1";
	EXPECT_TRUE(ksim_dmesg_has_line_since(seq, want.c_str())) << ksim_dmesg_text(seq);
}

TEST(DebugLines, CategoriesNeedTheGeneralBitAndAreReadAtEachLine)
{
	struct Case {
		unsigned int flags;
		bool general, init, io, dump, cdev;
	} cases[] = {
	    {0x00, false, false, false, false, false}, {0x01, true, false, false, false, false},
	    {0x02, false, false, false, false, false}, {0x03, true, true, false, false, false},
	    {0x04, false, false, false, false, false}, {0x05, true, false, true, false, false},
	    {0x08, false, false, false, false, false}, {0x09, true, false, false, true, false},
	    {0x10, false, false, false, false, false}, {0x11, true, false, false, false, true},
	    {0x1f, true, true, true, true, true},
	};
	// one flag value after the other without any other step: each line
	// must see the value stored just before it
	for (const Case &c : cases) {
		qxs_vars.debug_flags = c.flags;
		unsigned long long seq = ksim_dmesg_seq();
		debug_lines_all();
		auto n = [&](const char *what) { return ksim_dmesg_count_since(seq, what); };
		EXPECT_EQ(n("): cat general"), c.general ? 1 : 0) << "flags " << c.flags;
		EXPECT_EQ(n("): cat init"), c.init ? 1 : 0) << "flags " << c.flags;
		EXPECT_EQ(n("): cat io"), c.io ? 1 : 0) << "flags " << c.flags;
		EXPECT_EQ(n("): cat dump"), c.dump ? 1 : 0) << "flags " << c.flags;
		EXPECT_EQ(n("): cat cdev"), c.cdev ? 1 : 0) << "flags " << c.flags;
	}
	qxs_vars.debug_flags = 3;
}

class DebugTest : public ZelsnapTest
{
      protected:
	void SetUp() override
	{
		ZelsnapTest::SetUp();
		ASSERT_NO_FATAL_FAILURE(load_ok());
		alloc = ZS_SYM(ei_kmalloc);
		ioerr = ZS_SYM(inject_io_error);
		dump = ZS_SYM(__prnt_data);
		step = ZS_SYM(qxs_ratelimit_step);
	}

	// n allocations through ei_kmalloc; returns how many failed
	int failed_allocs(int n)
	{
		int failed = 0;
		for (int i = 0; i < n; i++) {
			void *p = alloc(64, GFP_NOIO);
			if (!p)
				failed++;
			kfree(p);
		}
		return failed;
	}

	decltype(ei_kmalloc) *alloc = nullptr;
	decltype(inject_io_error) *ioerr = nullptr;
	decltype(__prnt_data) *dump = nullptr;
	decltype(qxs_ratelimit_step) *step = nullptr;
};

TEST_F(DebugTest, InjectionEnabledAndRate)
{
	struct Case {
		const char *enabled, *rate;
		int calls, failures;
		const char *enabled_after;
	} cases[] = {
	    {"0", "100", 20, 0, "0"},				 // off, whatever the rate
	    {"0", "-1", 20, 0, "0"},				 //
	    {"1", "0", 20, 0, "1"},				 // on with rate 0: never
	    {"1", "100", 20, 20, "1"},				 // above 99: always
	    {"1", "1000", 20, 20, "1"}, {"1", "-1", 20, 1, "0"}, // negative: exactly one, then off
	    {"1", "-7", 20, 1, "0"},
	};
	for (const Case &c : cases) {
		for (const char *point : {"kmalloc", "ioerror"}) {
			std::string en = std::string("ei_") + point + "_enabled";
			std::string rate = std::string("ei_") + point + "_rate";
			ASSERT_EQ(set_param(rate, c.rate), 0);
			ASSERT_EQ(set_param(en, c.enabled), 0);
			int failures = 0;
			if (!strcmp(point, "kmalloc")) {
				failures = failed_allocs(c.calls);
			} else {
				for (int i = 0; i < c.calls; i++) {
					int r = ioerr(i % 2 ? 0 : -ENOSPC);
					if (r == -EIO)
						failures++;
					else
						EXPECT_EQ(r, i % 2 ? 0 : -ENOSPC)
						    << "passed through unchanged";
				}
			}
			EXPECT_EQ(failures, c.failures)
			    << point << " enabled=" << c.enabled << " rate=" << c.rate;
			EXPECT_EQ(param(en), c.enabled_after) << point << " rate=" << c.rate;
			EXPECT_EQ(param(rate), c.rate) << "the rate stays";
			ASSERT_EQ(set_param(en, "0"), 0);
		}
	}
}

TEST_F(DebugTest, NegativeRateFailsOnceAndCanBeArmedAgain)
{
	ASSERT_EQ(set_param("ei_ioerror_rate", "-1"), 0);
	ASSERT_EQ(set_param("ei_ioerror_enabled", "1"), 0);

	// many callers at once, some in completion context: still exactly one failure
	std::atomic<int> failures{0};
	std::vector<std::thread> threads;
	for (int t = 0; t < 8; t++)
		threads.emplace_back([&, t] {
			for (int i = 0; i < 200; i++) {
				if (t % 2)
					ksim_irq_enter();
				if (ioerr(0) == -EIO)
					failures++;
				if (t % 2)
					ksim_irq_exit();
			}
		});
	for (auto &th : threads)
		th.join();
	EXPECT_EQ(failures.load(), 1);
	EXPECT_EQ(param("ei_ioerror_enabled"), "0");
	EXPECT_EQ(param("ei_ioerror_rate"), "-1");

	ASSERT_EQ(set_param("ei_ioerror_enabled", "1"), 0);
	EXPECT_EQ(ioerr(0), -EIO);
	EXPECT_EQ(ioerr(0), 0);
}

TEST_F(DebugTest, RateIsAPercentageDrawnAfresh)
{
	ASSERT_EQ(set_param("ei_kmalloc_rate", "50"), 0);
	ASSERT_EQ(set_param("ei_kmalloc_enabled", "1"), 0);
	const int n = 2000;
	int failed = failed_allocs(n);
	ASSERT_EQ(set_param("ei_kmalloc_enabled", "0"), 0);
	// 50 % of 2000: far outside 800..1200 only with odds below 1e-18
	EXPECT_GT(failed, 800);
	EXPECT_LT(failed, 1200);

	ASSERT_EQ(set_param("ei_kmalloc_rate", "10"), 0);
	ASSERT_EQ(set_param("ei_kmalloc_enabled", "1"), 0);
	failed = failed_allocs(n);
	ASSERT_EQ(set_param("ei_kmalloc_enabled", "0"), 0);
	EXPECT_GT(failed, 100);
	EXPECT_LT(failed, 320);
}

TEST_F(DebugTest, HexDump)
{
	unsigned char buf[64];
	for (int i = 0; i < 64; i++)
		buf[i] = (unsigned char)(0xa0 + i);
	memset(buf + 16, 0, 16); // second line all zero

	char addr[64];
	ksim_snprintf(addr, sizeof(addr), "%p", (void *)buf);

	struct Case {
		int size;
		std::vector<std::string> lines;
	} cases[] = {
	    {0, {}},
	    {20,
	     {
		 "<7> 0000: a0 a1 a2 a3 a4 a5 a6 a7 a8 a9 aa ab ac ad ae af",
		 // zero second line is left out; a short line would be padded
	     }},
	    {36,
	     {"<7> 0000: a0 a1 a2 a3 a4 a5 a6 a7 a8 a9 aa ab ac ad ae af",
	      "<7> 0020: c0 c1 c2 c3 00 00 00 00 00 00 00 00 00 00 00 00"}},
	};
	for (const Case &c : cases) {
		mark();
		dump("<7>", buf, c.size);
		std::vector<std::string> want = {"<7>zelsnap: dump data " + std::string(addr) +
						 " size = " + std::to_string(c.size)};
		want.insert(want.end(), c.lines.begin(), c.lines.end());
		EXPECT_EQ(log_lines(), want) << "size " << c.size;
	}

	// a short last line shows its bytes followed by zeros
	unsigned char small[20];
	for (int i = 0; i < 20; i++)
		small[i] = (unsigned char)(i + 1);
	ksim_snprintf(addr, sizeof(addr), "%p", (void *)small);
	mark();
	dump("<7>", small, 20);
	std::vector<std::string> want = {
	    "<7>zelsnap: dump data " + std::string(addr) + " size = 20",
	    "<7> 0000: 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10",
	    "<7> 0010: 11 12 13 14 00 00 00 00 00 00 00 00 00 00 00 00",
	};
	EXPECT_EQ(log_lines(), want);
}

TEST_F(DebugTest, RateLimitAcrossTheJiffiesWrap)
{
	// jiffies start shortly before they wrap; a 32-bit count wraps again
	// every 198 days, a 64-bit one never once the first wrap is behind
	unsigned long to_wrap = 0UL - ksim_clock_jiffies();
	if (to_wrap > 200UL * 86400 * HZ)
		GTEST_SKIP() << "jiffies have wrapped already in this process";
	if (to_wrap > 50UL * HZ)
		ksim_clock_advance_ms((unsigned long long)(to_wrap - 50UL * HZ) * 1000 / HZ);
	qxs_ratelimit rl = QXS_RATELIMIT_INIT;
	EXPECT_EQ(step(&rl, QXS_WINDOW_NOTICE), 1);
	ksim_clock_advance_seconds(90); // past the wrap, inside the window
	EXPECT_EQ(step(&rl, QXS_WINDOW_NOTICE), 2);
	ksim_clock_advance_seconds(20);
	EXPECT_EQ(step(&rl, QXS_WINDOW_NOTICE), 1);
}

TEST_F(DebugTest, RateLimitWindowsEndAfterQuietSpellsOfAnyLength)
{
	// 2^31 jiffies (a negative signed difference where long has 32 bits) and
	// 2^32 jiffies plus a little (a small difference in 32 bits)
	const unsigned long long spells[] = {(1ULL << 31) / HZ + 60, (1ULL << 32) / HZ + 10};
	for (unsigned int window : {QXS_WINDOW_DAY, QXS_WINDOW_HOUR, QXS_WINDOW_NOTICE}) {
		for (unsigned long long quiet : spells) {
			SCOPED_TRACE("window " + std::to_string(window) + " s, quiet " +
				     std::to_string(quiet) + " s");
			qxs_ratelimit rl = QXS_RATELIMIT_INIT;
			EXPECT_EQ(step(&rl, window), 1);
			EXPECT_EQ(step(&rl, window), 2);
			ksim_clock_advance_seconds(quiet);
			EXPECT_EQ(step(&rl, window), 1) << "the window ended long ago";
		}
	}
}

TEST_F(DebugTest, RateLimitWindows)
{
	for (unsigned int window : {QXS_WINDOW_DAY, QXS_WINDOW_HOUR, QXS_WINDOW_NOTICE}) {
		qxs_ratelimit rl = QXS_RATELIMIT_INIT;
		EXPECT_EQ(step(&rl, window), 1) << "the first event opens a window: logs";
		EXPECT_EQ(step(&rl, window), 2) << "counted silently";
		ksim_clock_advance_seconds(window - 1);
		EXPECT_EQ(step(&rl, window), 3) << "still inside the " << window << " s window";
		ksim_clock_advance_seconds(2);
		EXPECT_EQ(step(&rl, window), 1) << "first event after the window: logs again";
		EXPECT_EQ(step(&rl, window), 2);
		// the new window runs from the event that opened it
		ksim_clock_advance_seconds(window - 1);
		EXPECT_EQ(step(&rl, window), 3);
		ksim_clock_advance_seconds(2);
		EXPECT_EQ(step(&rl, window), 1);
	}
}

} // namespace
