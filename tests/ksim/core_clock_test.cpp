// The simulated clock: jiffies near the wrap, advances that end timed waits at
// once, and the remaining time of an interrupted wait counted in jiffies.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <ksim/boot.h>
#include <ksim/clock.h>

#include <linux/completion.h>
#include <linux/delay.h>
#include <linux/jiffies.h>
#include <linux/sched.h>
#include <linux/semaphore.h>
#include <linux/time.h>
#include <linux/wait.h>

#include "core_test_util.h"

namespace
{

// Runs first in this program: nothing has advanced the clock yet.
TEST(ClockTest, JiffiesStartShortlyBeforeTheWrap)
{
	ksim_boot();
	ASSERT_EQ(0ULL, ksim_clock_advanced_ns());
	unsigned long j = jiffies;
	// Unsigned subtraction from zero gives the ticks left before the counter reaches 0, so a value
	// 10 ticks short of the wrap yields 10. The lower bound of 250 s leaves up to 50 s for host
	// time that passes before the read.
	unsigned long to_wrap = 0UL - j;
	EXPECT_GT(to_wrap, 250UL * HZ);
	EXPECT_LE(to_wrap, 300UL * HZ);
	EXPECT_EQ(j, ksim_clock_jiffies());
}

TEST(ClockTest, JiffiesComparisonsHoldAcrossTheWrap)
{
	unsigned long before = jiffies;
	// At most 300 s are left before the wrap, so 400 s is sure to cross it. This relies on the
	// clock still being near its start, as the test above left it.
	ksim_clock_advance_seconds(400);
	unsigned long after = jiffies;
	EXPECT_LT(after, before) << "the counter wrapped";
	EXPECT_TRUE(time_after(after, before));
	EXPECT_TRUE(time_before(before, after));
	EXPECT_TRUE(time_after_eq(after, before + 400UL * HZ));
	// Host time moves the clock as well, so the difference may exceed 400 s a little. This check
	// allows up to one more second.
	EXPECT_FALSE(time_after(after, before + 401UL * HZ));
	EXPECT_GE(after - before, 400UL * HZ);
	EXPECT_TRUE(time_in_range(before + 200UL * HZ, before, after));

	u64 j64a = get_jiffies_64();
	ksim_clock_advance_days(1);
	// Dividing and multiplying by HZ drops the part of a second that host time added: at 250 ticks
	// a second, 21600010 becomes 21600000, which is 86400 * 250.
	EXPECT_EQ(86400ULL * HZ, (get_jiffies_64() - j64a) / HZ * HZ);
}

TEST(ClockTest, ConversionsRoundUp)
{
	struct {
		unsigned int ms;
		// The table assumes a tick of 4 ms: 4 ms fits in one tick, 5 ms needs a second one, and
		// 100 ms is exactly 25.
		unsigned long j;
	} cases[] = {{0, 0}, {1, 1}, {4, 1}, {5, 2}, {100, 25}, {1000, HZ}};
	for (const auto &c : cases)
		EXPECT_EQ(c.j, msecs_to_jiffies(c.ms)) << c.ms << " ms";
	EXPECT_EQ(1000u, jiffies_to_msecs(HZ));
	// 0x80000000 is negative when seen as an int, and such a value means an endless wait, not a
	// long one.
	EXPECT_EQ((unsigned long)MAX_JIFFY_OFFSET, msecs_to_jiffies(0x80000000u));
}

TEST(ClockTest, AdvancePastATimedWaitEndsItAtOnce)
{
	DECLARE_WAIT_QUEUE_HEAD(wq);
	std::atomic<struct task_struct *> waiter{nullptr};
	std::atomic<long> result{-1};
	auto start = std::chrono::steady_clock::now();
	std::thread t([&] {
		waiter = get_current();
		result = wait_event_timeout(wq, false, 100 * HZ);
	});
	// The advance must come after the waiter sleeps. A wait that began later would count its 100 s
	// from the new time and really last that long.
	ASSERT_TRUE(wait_until_asleep(waiter));
	ksim_clock_advance_seconds(200);
	t.join();
	EXPECT_EQ(0, result.load());
	EXPECT_LT(host_seconds_since(start), 5.0);
}

TEST(ClockTest, AdvanceShortOfTheTimeOutLeavesTheRestToWait)
{
	std::atomic<struct task_struct *> sleeper{nullptr};
	std::atomic<long> left{-1};
	std::thread t([&] {
		sleeper = get_current();
		left = schedule_timeout_interruptible(100 * HZ);
	});
	ASSERT_TRUE(wait_until_asleep(sleeper));
	ksim_clock_advance_seconds(30);
	// Still asleep: 70 s remain.
	EXPECT_EQ(TASK_INTERRUPTIBLE, ksim_task_state(sleeper.load()));
	// The wake-up ends the sleep early, and the call then returns the ticks left: 100 s - 30 s =
	// 70 s, less the host time spent. The lower bound grants the host 5 s.
	wake_up_process(sleeper.load());
	t.join();
	EXPECT_LE(left.load(), 70L * HZ);
	EXPECT_GT(left.load(), 65L * HZ);
}

TEST(ClockTest, EveryTimedWaitFollowsTheClock)
{
	struct completion done;
	// Nobody completes this or raises the semaphore below, so the three waits can end by time
	// alone.
	init_completion(&done);
	struct semaphore sem;
	sema_init(&sem, 0);
	std::atomic<struct task_struct *> a{nullptr}, b{nullptr}, c{nullptr};
	std::atomic<long> ra{-1}, rb{-1}, rc{-1};
	auto start = std::chrono::steady_clock::now();
	std::thread ta([&] {
		a = get_current();
		ra = (long)wait_for_completion_timeout(&done, 3600UL * HZ);
	});
	std::thread tb([&] {
		b = get_current();
		rb = down_timeout(&sem, 3600L * HZ);
	});
	std::thread tc([&] {
		c = get_current();
		msleep(3600 * 1000);
		rc = 0;
	});
	ASSERT_TRUE(wait_until_asleep(a));
	ASSERT_TRUE(wait_until_asleep(b));
	ASSERT_TRUE(wait_until_asleep(c));
	ksim_clock_advance_seconds(3601);
	ta.join();
	tb.join();
	tc.join();
	EXPECT_EQ(0, ra.load());
	// Running out of time is 0 for the completion but -ETIME for the semaphore, where 0 would mean
	// that the count was taken.
	EXPECT_EQ(-ETIME, rb.load());
	EXPECT_EQ(0, rc.load());
	EXPECT_LT(host_seconds_since(start), 5.0);
}

TEST(ClockTest, HostTimeMovesTheClockToo)
{
	auto start = std::chrono::steady_clock::now();
	unsigned long j = jiffies;
	msleep(100);
	double elapsed = host_seconds_since(start);
	EXPECT_GE(elapsed, 0.099);
	EXPECT_LT(elapsed, 2.0);
	// The unsigned difference stays right even if the counter wraps during the sleep.
	EXPECT_GE(jiffies - j, msecs_to_jiffies(100));
}

TEST(ClockTest, TimeOfDayMovesWithTheClock)
{
	struct timeval a, b;
	do_gettimeofday(&a);
	ksim_clock_advance_days(2);
	do_gettimeofday(&b);
	// The microsecond part may be negative and still adds up: from 10.9 s to 12.1 s is 2000000 -
	// 800000 = 1200000.
	long long us = (b.tv_sec - a.tv_sec) * 1000000LL + (b.tv_usec - a.tv_usec);
	EXPECT_GE(us, 2LL * 86400 * 1000000);
	EXPECT_LT(us, 2LL * 86400 * 1000000 + 2000000);
	EXPECT_GE(a.tv_sec, 1600000000); // starts from the host's time of day
}

} // namespace
