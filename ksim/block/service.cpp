/*
 * The service model of a disk: every bio takes a service time per 4 KiB
 * that it moves, on one of a number of channels that serve bios in
 * parallel, as a solid-state disk does with several commands in flight. A
 * bio starts on the channel that falls free first (at once when one is
 * idle) and ends when its service time has passed, in interrupt context on
 * the service thread, as a disk's interrupt handler would end it. The data
 * itself moves when the bio is submitted.
 *
 * The service thread sleeps until shortly before the next end is due and
 * watches the clock for the rest, so that ends of tens of microseconds keep
 * their time; it lives for the whole process.
 */
#include "blk_internal.h"

#include <ksim/boot.h>
#include <ksim/disk.h>

#include <linux/errno.h>
#include <linux/kernel.h>

#include <algorithm>
#include <chrono>
#include <queue>
#include <sys/prctl.h>
#include <thread>

namespace kblk
{

using service_clock = std::chrono::steady_clock;

struct service_item {
	service_clock::time_point when;
	uint64_t seq;
	completion_item it;
	bool operator>(const service_item &o) const
	{
		return when != o.when ? when > o.when : seq > o.seq;
	}
};

struct service_state {
	std::mutex mu;
	std::condition_variable cv;
	bool sleeping = false;	    /* in cv.wait() with nothing queued */
	std::atomic<int> queued{0}; /* q.size(), for a look without the lock */
	std::priority_queue<service_item, std::vector<service_item>, std::greater<service_item>> q;
	uint64_t seq = 0;
};

/*
 * Below this much time before an end the thread watches instead of sleeping;
 * with nothing queued it watches this long for a new bio before it sleeps,
 * as a wake-up would cost more than the service time.
 */
static const auto WATCH_TIME = std::chrono::microseconds(30);
static const auto IDLE_WATCH = std::chrono::microseconds(200);

static inline void watch_pause()
{
#if defined(__i386__) || defined(__x86_64__)
	__builtin_ia32_pause();
#endif
}

static void service_thread(service_state *s)
{
	ksim_set_task_comm("ksim_irq_disk");
	/* the kernel's default slack would add tens of microseconds to each sleep */
	prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
	std::unique_lock<std::mutex> g(s->mu);
	for (;;) {
		if (s->q.empty()) {
			auto end = service_clock::now() + IDLE_WATCH;
			g.unlock();
			while (s->queued.load(std::memory_order_acquire) == 0 &&
			       service_clock::now() < end)
				watch_pause();
			g.lock();
			if (s->q.empty()) {
				s->sleeping = true;
				s->cv.wait(g);
				s->sleeping = false;
			}
			continue;
		}
		auto when = s->q.top().when;
		auto now = service_clock::now();
		if (now + WATCH_TIME < when) {
			s->cv.wait_until(g, when - WATCH_TIME);
			continue;
		}
		if (now < when) {
			g.unlock();
			while (service_clock::now() < when)
				watch_pause();
			g.lock();
			continue; /* an earlier end may have come in meanwhile */
		}
		completion_item it = s->q.top().it;
		s->q.pop();
		s->queued.fetch_sub(1, std::memory_order_relaxed);
		g.unlock();
		completion_run(it);
		g.lock();
	}
}

static service_state *service()
{
	static service_state *s = [] {
		service_state *st = new service_state;
		std::thread(service_thread, st).detach();
		return st;
	}();
	return s;
}

bool service_queue(kdisk *d, const completion_item &it, unsigned int bytes)
{
	unsigned ns = d->service_ns.load(std::memory_order_relaxed);
	if (!ns)
		return false;
	unsigned pages = std::max(1u, (bytes + 4095) / 4096);
	auto now = service_clock::now();
	service_clock::time_point done;
	{
		std::lock_guard<std::mutex> g(d->service_mu);
		if (d->channels.empty())
			return false;
		auto ch = std::min_element(d->channels.begin(), d->channels.end());
		service_clock::time_point start = std::max(now, *ch);
		done = start + std::chrono::nanoseconds((uint64_t)ns * pages);
		*ch = done;
	}
	service_state *s = service();
	bool wake;
	{
		std::lock_guard<std::mutex> g(s->mu);
		/* a sleeping thread, or one that sleeps until a later end */
		wake = s->sleeping || (!s->q.empty() && done < s->q.top().when);
		s->q.push({done, s->seq++, it});
		s->queued.fetch_add(1, std::memory_order_release);
	}
	if (wake)
		s->cv.notify_one();
	return true;
}

} // namespace kblk

using namespace kblk;

extern "C" int ksim_disk_set_service(const char *name, unsigned int usec_per_4k,
				     unsigned int parallel)
{
	if (usec_per_4k && !parallel)
		return -EINVAL;
	kpart *p = ref_by_name(name);
	if (!p)
		return -ENOENT;
	kdisk *d = p->disk;
	int r = 0;
	if (d->is_dm || d->is_file) {
		r = -EINVAL; /* a mapped device's completions are its targets', a file's its ring's
			      */
	} else {
		std::lock_guard<std::mutex> g(d->service_mu);
		d->channels.assign(usec_per_4k ? parallel : 0, service_clock::now());
		d->service_ns = usec_per_4k * 1000u;
	}
	put_part(p);
	return r;
}
