/*
 * Timed ends of bios, on one timer thread that lives for the whole process:
 * the delays that the host asks for, and the service model of a disk.
 *
 * The service model: every bio takes a service time per 4 KiB that it
 * moves, on one of a number of channels that serve bios in parallel, as a
 * solid-state disk does with several commands in flight. A bio starts on
 * the channel that falls free first (at once when one is idle) and ends
 * when its service time has passed, in interrupt context on the timer
 * thread, as a disk's interrupt handler would end it. A driver that leaves
 * its transfer to the end (driver_serve) has the data moved there, before
 * the bio ends. A delayed completion goes to the completion threads when
 * its time has come.
 *
 * Either is kept back instead when the disk's completions are held by then
 * (one that the host released is not held again).
 *
 * For the service model the thread sleeps until shortly before the next
 * end is due and watches the clock for the rest, so that ends of tens of
 * microseconds keep their time; delays it only sleeps out. It never watches while a task bound to
 * its host CPU is runnable: it would take the CPU from the very task that the end is for.
 */
#include "blk_internal.h"

#include <ksim/boot.h>
#include <ksim/disk.h>

#include <linux/errno.h>
#include <linux/kernel.h>

#include <algorithm>
#include <pthread.h>
#include <queue>
#include <sched.h>
#include <sys/prctl.h>
#include <thread>

namespace kblk
{

using timer_clock = std::chrono::steady_clock;

struct timed_item {
	timer_clock::time_point when;
	uint64_t seq;
	completion_item it;
	timed_end how;
	bool operator>(const timed_item &o) const
	{
		return when != o.when ? when > o.when : seq > o.seq;
	}
};

struct timer_state {
	std::mutex mu;
	std::condition_variable cv;
	/* in a wait until wake_at (max(): nothing queued); a new earlier end wakes it */
	bool sleeping = false;
	timer_clock::time_point wake_at;
	std::atomic<int> queued{0}; /* q.size(), for a look without the lock */
	std::priority_queue<timed_item, std::vector<timed_item>, std::greater<timed_item>> q;
	uint64_t seq = 0;
};

/*
 * Below this much time before an end the thread watches instead of
 * sleeping; with nothing queued it watches this long for a new bio before
 * it sleeps, as a wake-up would cost more than the service time.
 */
static const auto WATCH_TIME = std::chrono::microseconds(30);
static const auto IDLE_WATCH = std::chrono::microseconds(200);

static void run_due(const timed_item &ti)
{
	if (ti.how != END_RELEASED && driver_hold_back(ti.it.disk, ti.it))
		return;
	if (ti.how == END_SERVED)
		completion_run(ti.it);
	else
		completion_push(ti.it);
}

static void timer_thread(timer_state *s)
{
	ksim_set_task_comm("ksim_irq_disk");
	pthread_setname_np(pthread_self(), "ksim_irq_disk");
	/* the kernel's default slack would add tens of microseconds to each sleep */
	prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
	ksim::defer_host_wakes();
	std::unique_lock<std::mutex> g(s->mu);
	bool served = false; /* the last end was the service model's */
	unsigned placed = 0;
	for (;;) {
		ksim::place_irq_thread(&placed);
		if (s->q.empty()) {
			if (served) {
				g.unlock();
				ksim::watch_until(timer_clock::now() + IDLE_WATCH, [s] {
					return s->queued.load(std::memory_order_acquire) > 0;
				});
				g.lock();
			}
			if (s->q.empty()) {
				s->sleeping = true;
				s->wake_at = timer_clock::time_point::max();
				s->cv.wait(g);
				s->sleeping = false;
			}
			continue;
		}
		auto when = s->q.top().when;
		auto now = timer_clock::now();
		/* a delay is the host's own: it keeps its time without a watch */
		bool watch = s->q.top().how == END_SERVED;
		if (now + (watch ? WATCH_TIME : timer_clock::duration::zero()) < when) {
			s->sleeping = true;
			s->wake_at = watch ? when - WATCH_TIME : when;
			s->cv.wait_until(g, s->wake_at);
			s->sleeping = false;
			continue;
		}
		if (now < when) {
			g.unlock();
			int seen = s->queued.load(std::memory_order_relaxed);
			bool watched = ksim::watch_until(when, [s, when, seen] {
				return s->queued.load(std::memory_order_acquire) != seen ||
				       timer_clock::now() >= when;
			});
			g.lock();
			if (!watched) {
				/* a bound task needs this CPU: sleep the rest */
				s->sleeping = true;
				s->wake_at = when;
				s->cv.wait_until(g, when);
				s->sleeping = false;
			}
			continue; /* an earlier end may have come in meanwhile */
		}
		timed_item ti = s->q.top();
		s->q.pop();
		s->queued.fetch_sub(1, std::memory_order_relaxed);
		g.unlock();
		run_due(ti);
		served = ti.how == END_SERVED;
		g.lock();
	}
}

static timer_state *timer()
{
	static timer_state *s = [] {
		timer_state *st = new timer_state;
		std::thread(timer_thread, st).detach();
		return st;
	}();
	return s;
}

void timer_add(std::chrono::steady_clock::time_point when, const completion_item &it, timed_end how)
{
	timer_state *s = timer();
	bool wake;
	{
		std::lock_guard<std::mutex> g(s->mu);
		wake = s->sleeping && when < s->wake_at;
		s->q.push({when, s->seq++, it, how});
		s->queued.fetch_add(1, std::memory_order_release);
	}
	if (wake)
		s->cv.notify_one();
}

bool service_queue(kdisk *d, const completion_item &it, unsigned int bytes)
{
	unsigned ns = d->service_ns.load(std::memory_order_relaxed);
	if (!ns)
		return false;
	unsigned pages = std::max(1u, (bytes + 4095) / 4096);
	auto now = timer_clock::now();
	timer_clock::time_point done;
	{
		std::lock_guard<std::mutex> g(d->service_mu);
		if (d->channels.empty())
			return false;
		auto ch = std::min_element(d->channels.begin(), d->channels.end());
		timer_clock::time_point start = std::max(now, *ch);
		done = start + std::chrono::nanoseconds((uint64_t)ns * pages);
		*ch = done;
	}
	timer_add(done, it, END_SERVED);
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
		d->channels.assign(usec_per_4k ? parallel : 0, timer_clock::now());
		d->service_ns = usec_per_4k * 1000u;
	}
	put_part(p);
	return r;
}
