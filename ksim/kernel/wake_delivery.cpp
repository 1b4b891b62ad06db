/*
 * Delivery of host wake-ups for the tasks that must not pay for them.
 *
 * A task blocked in task_sleep() waits on its host condition variable, and
 * the host's wake-up of a sleeping thread costs the waker tens of
 * microseconds in a virtual machine: it must interrupt an idle CPU, and
 * the waker waits in the hypervisor meanwhile. A kernel's wake-up costs
 * its waker a microsecond or two. So the tasks whose time the module's
 * throughput is made of (those bound to a CPU, and the disks' interrupt
 * threads) set the woken task running as usual and leave the host's part
 * to this thread, as a CPU leaves an interrupt to the interrupt
 * controller. The thread watches for work a while before it sleeps, so
 * that under load handing it a wake-up costs a queue operation.
 */
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <thread>

#include <ksim/boot.h>
#include <linux/sched.h>

#include "core.h"

namespace ksim
{

namespace
{

struct delivery {
	std::mutex mu;
	std::condition_variable work_cv, idle_cv;
	std::deque<task *> queue;   /* mu: in the order they were handed over */
	task *delivering = nullptr; /* mu: the task whose wake-up is under way */
	bool sleeping = false;	    /* mu: in work_cv's wait */
	std::atomic<int> queued{0}; /* queue.size(), for a look without the lock */
};

/* It watches this long for work before it sleeps, as an idle CPU polls. */
const auto WATCH_TIME = std::chrono::microseconds(200);

void deliver_loop(delivery *d)
{
	pthread_setname_np(pthread_self(), "ksim_wake");
	unsigned placed = 0;
	std::unique_lock<std::mutex> g(d->mu);
	for (;;) {
		place_irq_thread(&placed);
		if (d->queue.empty()) {
			g.unlock();
			watch_until(std::chrono::steady_clock::now() + WATCH_TIME,
				    [d] { return d->queued.load(std::memory_order_acquire) > 0; });
			g.lock();
			if (d->queue.empty()) {
				d->sleeping = true;
				d->work_cv.wait(g);
				d->sleeping = false;
				continue;
			}
		}
		task *t = d->queue.front();
		d->queue.pop_front();
		d->queued.store((int)d->queue.size(), std::memory_order_relaxed);
		d->delivering = t;
		g.unlock();
		pthread_mutex_lock(&t->lock);
		pthread_cond_broadcast(&t->cond);
		pthread_mutex_unlock(&t->lock);
		g.lock();
		d->delivering = nullptr;
		d->idle_cv.notify_all();
	}
}

std::atomic<delivery *> started{nullptr};

/* The thread starts with the first wake-up handed to it. */
delivery *the_delivery(void)
{
	static delivery *d = [] {
		auto *dv = new delivery;
		std::thread(deliver_loop, dv).detach();
		started.store(dv, std::memory_order_release);
		return dv;
	}();
	return d;
}

thread_local bool defers_wakes = false;

} // namespace

void defer_host_wakes(void)
{
	defers_wakes = true;
}

bool waker_defers_host_wake(const task *waker)
{
	return defers_wakes || (waker && waker->bound_cpu >= 0);
}

void post_host_wake(task *t)
{
	delivery *d = the_delivery();
	bool wake;
	{
		std::lock_guard<std::mutex> g(d->mu);
		d->queue.push_back(t);
		d->queued.store((int)d->queue.size(), std::memory_order_release);
		wake = d->sleeping;
	}
	if (wake)
		d->work_cv.notify_one();
}

void forget_host_wakes(task *t)
{
	delivery *d = started.load(std::memory_order_acquire);
	if (!d)
		return; /* nothing was ever handed over */
	std::unique_lock<std::mutex> g(d->mu);
	d->queue.erase(std::remove(d->queue.begin(), d->queue.end(), t), d->queue.end());
	d->queued.store((int)d->queue.size(), std::memory_order_relaxed);
	d->idle_cv.wait(g, [d, t] { return d->delivering != t; });
}

} // namespace ksim
