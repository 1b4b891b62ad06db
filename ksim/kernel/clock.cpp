/*
 * The simulated clock: host monotonic time since boot plus everything the
 * host has advanced it by. jiffies, the time of day and every timed sleep
 * derive from it.
 */
#include <atomic>
#include <time.h>
#include <unistd.h>

#include <ksim/clock.h>
#include <linux/delay.h>
#include <linux/jiffies.h>
#include <linux/sched.h>
#include <linux/time.h>

#include "core.h"

namespace ksim
{

namespace
{

struct clock_base {
	unsigned long long boot_host_ns;
	/* Wall-clock time at boot, in ns since the epoch. */
	unsigned long long boot_wall_ns;
};

std::atomic<unsigned long long> advanced_ns{0};

const clock_base &base(void)
{
	static const clock_base b = [] {
		struct timespec wall;
		clock_gettime(CLOCK_REALTIME, &wall);
		return clock_base{host_now_ns(), (unsigned long long)wall.tv_sec * 1000000000ULL +
						     (unsigned long long)wall.tv_nsec};
	}();
	return b;
}

void advance(unsigned long long ns)
{
	boot_once();
	advanced_ns.fetch_add(ns);
	/* Every timed sleep recomputes what is left from the new time. */
	wake_all_tasks_for_clock();
}

} // namespace

unsigned long long host_now_ns(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (unsigned long long)ts.tv_sec * 1000000000ULL + (unsigned long long)ts.tv_nsec;
}

unsigned long long clock_now_ns(void)
{
	const clock_base &b = base();
	return host_now_ns() - b.boot_host_ns + advanced_ns.load();
}

} // namespace ksim

using namespace ksim;

extern "C" {

unsigned long ksim_jiffies(void)
{
	return INITIAL_JIFFIES + (unsigned long)clock_now_ticks();
}

u64 get_jiffies_64(void)
{
	/* The low bits are jiffies; on 32-bit builds the upper word keeps counting. */
	return (u64)(unsigned long)INITIAL_JIFFIES + clock_now_ticks();
}

void do_gettimeofday(struct timeval *tv)
{
	unsigned long long ns = base().boot_wall_ns + clock_now_ns();
	tv->tv_sec = (time_t)(ns / 1000000000ULL);
	tv->tv_usec = (suseconds_t)((ns % 1000000000ULL) / 1000ULL);
}

void getnstimeofday(struct timespec *ts)
{
	unsigned long long ns = base().boot_wall_ns + clock_now_ns();
	ts->tv_sec = (time_t)(ns / 1000000000ULL);
	ts->tv_nsec = (long)(ns % 1000000000ULL);
}

struct timespec current_kernel_time(void)
{
	struct timespec ts;
	getnstimeofday(&ts);
	return ts;
}

unsigned long get_seconds(void)
{
	return (unsigned long)((base().boot_wall_ns + clock_now_ns()) / 1000000000ULL);
}

void msleep(unsigned int msecs)
{
	check_might_sleep(__builtin_return_address(0));
	unsigned long timeout = msecs_to_jiffies(msecs) + 1;
	while (timeout)
		timeout = (unsigned long)schedule_timeout_uninterruptible((long)timeout);
}

unsigned long msleep_interruptible(unsigned int msecs)
{
	check_might_sleep(__builtin_return_address(0));
	unsigned long timeout = msecs_to_jiffies(msecs) + 1;
	while (timeout)
		timeout = (unsigned long)schedule_timeout_interruptible((long)timeout);
	return 0;
}

void ksim_udelay(unsigned long usecs)
{
	unsigned long long end = host_now_ns() + (unsigned long long)usecs * 1000ULL;
	while (host_now_ns() < end) {
	}
}

void ksim_clock_advance_ns(unsigned long long ns)
{
	advance(ns);
}

void ksim_clock_advance_ms(unsigned long long ms)
{
	advance(ms * 1000000ULL);
}

void ksim_clock_advance_seconds(unsigned long long seconds)
{
	advance(seconds * 1000000000ULL);
}

void ksim_clock_advance_days(unsigned long long days)
{
	advance(days * 86400ULL * 1000000000ULL);
}

unsigned long long ksim_clock_ns(void)
{
	return clock_now_ns();
}

unsigned long ksim_clock_jiffies(void)
{
	return ksim_jiffies();
}

unsigned long long ksim_clock_advanced_ns(void)
{
	return advanced_ns.load();
}

} // extern "C"
