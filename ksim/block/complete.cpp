/*
 * Completion threads: every disk completion runs here, in interrupt context
 * (ksim_irq_enter/exit), as a disk's interrupt handler would run it. A small
 * pool of threads, each with its own queue; a submitting thread always feeds
 * the same queue, so its completions keep their order unless delayed or held.
 * Delayed completions wait on a timer thread first.
 *
 * The pool lives for the whole process (its threads are never joined).
 */
#include "blk_internal.h"

#include <ksim/boot.h>
#include <ksim/disk.h>
#include <ksim/irq.h>

#include <linux/bio.h>
#include <linux/errno.h>
#include <linux/kernel.h>

#include <chrono>
#include <pthread.h>
#include <sched.h>
#include <thread>

namespace kblk
{

static const int NR_COMPLETION_THREADS = 4;

struct cqueue {
	std::mutex mu;
	std::condition_variable cv;
	std::vector<completion_item> items;
	bool sleeping = false;
	std::atomic<int> queued{0}; /* items.size(), for a look without the lock */
	std::atomic<int> cpu{-1};   /* the host CPU its thread last ran on */
};

/*
 * A completion thread looks for more work this long before it sleeps: a
 * wake-up costs far more than the completion itself while I/O streams.
 */
static const auto SPIN_TIME = std::chrono::microseconds(50);

static std::atomic<long> in_flight_total{0};
static std::atomic<int> idle_waiters{0};
static std::mutex idle_mu;
static std::condition_variable idle_cv;

void inflight_inc()
{
	in_flight_total.fetch_add(1);
}

void inflight_dec()
{
	if (in_flight_total.fetch_sub(1) == 1 && idle_waiters.load() > 0) {
		std::lock_guard<std::mutex> g(idle_mu);
		idle_cv.notify_all();
	}
}

void completion_run(const completion_item &it)
{
	struct bio *bio = it.bio;
	kdisk *d = it.disk;
	int error = it.error;

	ksim_irq_enter();
	if (it.transfer && !error)
		error = it.transfer(d, bio);
	if (d->advance_on_complete) {
		/* As a request-based disk ends a bio: its range has been consumed. */
		bio->bi_sector += bio->bi_size >> 9;
		bio->bi_size = 0;
	}
	/*
	 * The count drops before the submitter can be woken, so that a removal
	 * right after finds the disk idle. The disk may go from here on: nothing
	 * of it is used after; the submitter's open keeps it meanwhile.
	 */
	d->in_flight.fetch_sub(1);
	bio_endio(bio, error);
	ksim_irq_exit();
	inflight_dec();
}

static void worker(cqueue *q, int nr)
{
	std::vector<completion_item> batch;
	char comm[16];

	snprintf(comm, sizeof(comm), "ksim_irq/%d", nr);
	ksim_set_task_comm(comm);
	/* the host's name too, or it keeps the name of the thread that made it */
	pthread_setname_np(pthread_self(), comm);
	ksim::defer_host_wakes();
	unsigned placed = 0;
	for (;;) {
		ksim::place_irq_thread(&placed);
		ksim::watch_until(std::chrono::steady_clock::now() + SPIN_TIME,
				  [q] { return q->queued.load(std::memory_order_relaxed) > 0; });
		{
			std::unique_lock<std::mutex> g(q->mu);
			while (q->items.empty()) {
				q->sleeping = true;
				q->cv.wait(g);
			}
			q->sleeping = false;
			batch.swap(q->items);
			q->queued.store(0, std::memory_order_relaxed);
		}
		if (ksim::counting_handoffs())
			q->cpu.store(ksim::host_cpu(), std::memory_order_relaxed);
		for (const completion_item &it : batch)
			completion_run(it);
		batch.clear();
	}
}

static cqueue *pool()
{
	static cqueue *queues = [] {
		cqueue *qs = new cqueue[NR_COMPLETION_THREADS];
		for (int i = 0; i < NR_COMPLETION_THREADS; i++)
			std::thread(worker, &qs[i], i).detach();
		return qs;
	}();
	return queues;
}

static void pool_push(const completion_item &it)
{
	static std::atomic<unsigned> next{0};
	static thread_local int mine = -1;
	cqueue *qs = pool();

	if (mine < 0)
		mine = (int)(next.fetch_add(1) % NR_COMPLETION_THREADS);
	cqueue *q = &qs[mine];
	bool wake;

	ksim::count_handoff(q->cpu.load(std::memory_order_relaxed));
	{
		std::lock_guard<std::mutex> g(q->mu);
		q->items.push_back(it);
		q->queued.store((int)q->items.size(), std::memory_order_relaxed);
		wake = q->sleeping;
	}
	if (wake)
		q->cv.notify_one();
}

void completion_push(const completion_item &it)
{
	pool_push(it);
}

void completion_queue(const completion_item &it, unsigned delay_us, bool released)
{
	if (!delay_us) {
		pool_push(it);
		return;
	}
	timer_add(std::chrono::steady_clock::now() + std::chrono::microseconds(delay_us), it,
		  released ? END_RELEASED : END_DELAYED);
}

} // namespace kblk

using namespace kblk;

extern "C" long ksim_io_in_flight(void)
{
	return in_flight_total.load();
}

extern "C" int ksim_wait_io_idle(unsigned int timeout_ms)
{
	auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	std::unique_lock<std::mutex> g(idle_mu);
	idle_waiters.fetch_add(1);
	bool ok = idle_cv.wait_until(g, deadline, [] { return in_flight_total.load() == 0; });
	idle_waiters.fetch_sub(1);
	return ok ? 0 : -ETIMEDOUT;
}
