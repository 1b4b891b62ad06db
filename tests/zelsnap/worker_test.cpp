// Private worker queues: FIFO threads, immediate queue, flush, yield, timing, start and stop.
#include "zelsnap_fixture.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <ksim/boot.h>
#include <ksim/clock.h>
#include <ksim/faults.h>
#include <ksim/irq.h>
#include <ksim/sched.h>
#include <linux/completion.h>
#include <linux/errno.h>
#include <linux/list.h>
#include <linux/sched.h>
#include <linux/spinlock.h>

#include "core/qxsworker.h"

namespace
{

struct Item {
	struct work_struct w; // first: the work function gets the item's address
	int producer = 0;
	int seq = 0;
	struct completion *gate = nullptr; // the function waits for it when set
};

struct Record {
	int producer, seq;
	std::string comm;
};

std::mutex g_mu;
std::vector<Record> g_ran;
std::atomic<int> g_running{0};
std::atomic<int> g_overlaps{0};
std::atomic<int> g_started{0};

void record_fn(struct work_struct *w)
{
	Item *it = reinterpret_cast<Item *>(w);
	if (g_running.fetch_add(1) != 0)
		g_overlaps++;
	g_started++;
	if (it->gate)
		wait_for_completion(it->gate);
	{
		std::lock_guard<std::mutex> l(g_mu);
		g_ran.push_back({it->producer, it->seq, get_current()->comm});
	}
	g_running--;
}

void reset_records()
{
	std::lock_guard<std::mutex> l(g_mu);
	g_ran.clear();
	g_running = 0;
	g_overlaps = 0;
	g_started = 0;
}

std::vector<Record> records()
{
	std::lock_guard<std::mutex> l(g_mu);
	return g_ran;
}

class WorkerTest : public ZelsnapTest
{
      protected:
	void SetUp() override
	{
		ZelsnapTest::SetUp();
		reset_records();
		ASSERT_NO_FATAL_FAILURE(load_ok());
		top = *ZS_SYM(qxsw_top);
		bot = *ZS_SYM(qxsw_bot);
		trc = *ZS_SYM(qxsw_trc);
		imm = *ZS_SYM(qxsw_imm);
		queue = ZS_SYM(queue_qxswork);
		flush = ZS_SYM(flush_qxsworkqueue);
	}

	void init(Item &it, int producer, int seq, work_func_t fn = record_fn)
	{
		QXS_INIT_WORK(&it.w, fn);
		it.producer = producer;
		it.seq = seq;
	}

	// items waiting in a queue's list (not the one running)
	int queued(qxs_workqueue_struct *wq)
	{
		unsigned long flags;
		int n = 0;
		struct list_head *p;
		spin_lock_irqsave(&wq->lock, flags);
		list_for_each(p, &wq->list) n++;
		spin_unlock_irqrestore(&wq->lock, flags);
		return n;
	}

	// waits on a condition (host time, at most 20 s)
	template <typename Pred> bool wait_until(Pred pred)
	{
		auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
		while (std::chrono::steady_clock::now() < end) {
			if (pred())
				return true;
			std::this_thread::yield();
		}
		return pred();
	}

	qxs_workqueue_struct *top = nullptr, *bot = nullptr, *trc = nullptr, *imm = nullptr;
	decltype(queue_qxswork) *queue = nullptr;
	decltype(flush_qxsworkqueue) *flush = nullptr;
};

TEST_F(WorkerTest, QueuePointers)
{
	EXPECT_EQ(imm, nullptr);
	EXPECT_EQ(std::string(top->name), "qxsw_top");
	EXPECT_EQ(std::string(bot->name), "qxsw_bot");
	EXPECT_EQ(std::string(trc->name), "qxsw_trc");
	EXPECT_EQ(std::string(top->th->comm), "qxsw_top");
	EXPECT_EQ(std::string(bot->th->comm), "qxsw_bot");
	EXPECT_EQ(std::string(trc->th->comm), "qxsw_trc");
}

TEST_F(WorkerTest, FifoOneAtATimeUnderConcurrentQueuing)
{
	const int kProducers = 6, kPerProducer = 400;
	for (qxs_workqueue_struct *wq : {top, bot, trc}) {
		SCOPED_TRACE(wq->name);
		reset_records();
		std::vector<Item> items(kProducers * kPerProducer);
		std::vector<std::thread> producers;
		std::atomic<int> go{0};
		for (int p = 0; p < kProducers; p++)
			producers.emplace_back([&, p] {
				while (!go.load())
					std::this_thread::yield();
				// half of the producers queue from completion context
				bool irq = p % 2;
				for (int s = 0; s < kPerProducer; s++) {
					Item &it = items[p * kPerProducer + s];
					init(it, p, s);
					if (irq)
						ksim_irq_enter();
					EXPECT_EQ(queue(wq, &it.w), 0);
					if (irq)
						ksim_irq_exit();
				}
			});
		go = 1;
		for (auto &t : producers)
			t.join();
		flush(wq);

		std::vector<Record> ran = records();
		ASSERT_EQ(ran.size(), items.size());
		EXPECT_EQ(g_overlaps.load(), 0) << "two items of one queue ran at once";
		std::vector<int> next(kProducers, 0);
		for (const Record &r : ran) {
			EXPECT_EQ(r.comm, wq->name) << "item ran outside the queue's thread";
			ASSERT_EQ(r.seq, next[r.producer])
			    << "producer " << r.producer << " out of order";
			next[r.producer]++;
		}
	}
}

TEST_F(WorkerTest, ImmediateQueueRunsInTheCaller)
{
	for (bool irq : {false, true}) {
		reset_records();
		Item it;
		init(it, 1, 1);
		ksim_set_task_comm("imm-caller");
		if (irq)
			ksim_irq_enter();
		EXPECT_EQ(queue(imm, &it.w), 0);
		if (irq)
			ksim_irq_exit();
		std::vector<Record> ran = records();
		ASSERT_EQ(ran.size(), 1u) << "ran before queue_qxswork returned";
		EXPECT_EQ(ran[0].comm, "imm-caller");
	}
	flush(imm); // returns at once
}

TEST_F(WorkerTest, FlushWaitsForEverythingQueuedBefore)
{
	// an idle queue: the flush returns without waking its thread
	struct ksim_handoffs h0, h1;
	ksim_handoffs_read(&h0);
	for (qxs_workqueue_struct *wq : {top, bot, trc})
		flush(wq);
	ksim_handoffs_read(&h1);
	EXPECT_EQ(h1.same_cpu + h1.cross_cpu, h0.same_cpu + h0.cross_cpu);

	struct completion gate;
	init_completion(&gate);
	Item first, second, third;
	init(first, 0, 0);
	first.gate = &gate;
	init(second, 0, 1);
	init(third, 0, 2);
	queue(top, &first.w);
	queue(top, &second.w);
	queue(top, &third.w);

	std::atomic<bool> flushed{false};
	std::thread flusher([&] {
		flush(top);
		flushed = true;
	});
	// the first item holds the thread; the marker waits behind the other two
	bool ready = wait_until([&] { return g_started.load() == 1 && queued(top) == 3; });
	EXPECT_TRUE(ready);
	if (ready) {
		EXPECT_FALSE(flushed.load());
		EXPECT_TRUE(records().empty());
	}

	complete(&gate);
	flusher.join();
	EXPECT_TRUE(flushed.load());
	std::vector<Record> ran = records();
	ASSERT_EQ(ran.size(), 3u);
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(ran[i].seq, i);
}

TEST_F(WorkerTest, FlushWaitsForAnItemThatHasLeftTheListButStillRuns)
{
	struct completion gate;
	init_completion(&gate);
	Item running;
	init(running, 0, 0);
	running.gate = &gate;
	queue(trc, &running.w);
	ASSERT_TRUE(wait_until([&] { return g_started.load() == 1 && queued(trc) == 0; }));

	std::atomic<bool> flushed{false};
	std::thread flusher([&] {
		flush(trc);
		flushed = true;
	});
	// the list is empty, but the item has not returned: the flush queues its marker and waits
	EXPECT_TRUE(wait_until([&] { return flushed.load() || queued(trc) == 1; }));
	EXPECT_FALSE(flushed.load());
	complete(&gate);
	flusher.join();
	EXPECT_EQ(records().size(), 1u);
}

TEST_F(WorkerTest, TopAndTrackerQueuesYieldButDoNotWaitForTheBottomQueue)
{
	// the bottom thread is held inside an item while another waits in its list
	struct completion gate;
	init_completion(&gate);
	Item held, waiting;
	init(held, 9, 0);
	held.gate = &gate;
	init(waiting, 9, 1);
	queue(bot, &held.w);
	queue(bot, &waiting.w);
	EXPECT_TRUE(wait_until([&] { return g_started.load() == 1; }));
	EXPECT_EQ(queued(bot), 1);

	// top and tracker items still run, each after one yield
	std::vector<Item> items(20);
	for (int i = 0; i < 20; i++) {
		init(items[i], i % 2, i);
		queue(i % 2 ? trc : top, &items[i].w);
	}
	flush(top);
	flush(trc);
	EXPECT_EQ(records().size(), 20u);
	EXPECT_EQ(queued(bot), 1) << "the bottom queue's item is still waiting";

	complete(&gate);
	flush(bot);
	EXPECT_EQ(records().size(), 22u);
}

// run time of a timed item: the simulated clock moves by the item's milliseconds
std::atomic<unsigned int> g_item_ms{0};
void timed_fn(struct work_struct *w)
{
	ksim_clock_advance_ms(g_item_ms.load());
}

void untimed_fn(struct work_struct *w)
{
	ksim_clock_advance_ms(50);
}

TEST_F(WorkerTest, TimingRowsAccumulateNanoseconds)
{
	work_var *table = zs_sym<work_var>("work_var_table");
	qxs_vars_struct *v = ZS_SYM(qxs_vars);
	// the rows and the parameters they feed, in table order
	const char *rows[][2] = {{"ti_read_original", "ct_read_original"},
				 {"ti_save_cow", "ct_save_cow"},
				 {"ti_qxsnap_map_work", "ct_qxsnap_map_work"},
				 {"ti_read_from_original_2", "ct_read_from_original_2"},
				 {"ti_read_from_snapshot_2", "ct_read_from_snapshot_2"}};
	EXPECT_EQ(table[0].ti_var, &v->ti_read_original);
	EXPECT_EQ(table[0].ct_var, &v->ct_read_original);
	EXPECT_EQ(table[1].ti_var, &v->ti_save_cow);
	EXPECT_EQ(table[2].ct_var, &v->ct_qxsnap_map_work);
	EXPECT_EQ(table[3].ti_var, &v->ti_read_from_original_2);
	EXPECT_EQ(table[4].ct_var, &v->ct_read_from_snapshot_2);
	EXPECT_EQ(table[5].func, nullptr) << "five rows and the end";

	// The simulated clock also moves with host time, so a worker preempted inside an
	// item measures more than the item's milliseconds. What it can measure is bounded
	// by the clock seen around the queuing and the flush, plus the one-microsecond
	// step of the time of day it reads.
	const unsigned long long kStepNs = 1000;
	auto run_timed = [&](qxs_workqueue_struct *wq, Item &it, unsigned int ms) {
		g_item_ms = ms;
		unsigned long long t0 = ksim_clock_ns();
		queue(wq, &it.w);
		flush(wq);
		return ksim_clock_ns() - t0 + kStepNs;
	};
	auto in_10ms = [](unsigned long long ns) { return std::to_string(ns / 10000000ull); };

	for (int row = 0; row < 5; row++) {
		SCOPED_TRACE(rows[row][0]);
		// stand a function of this test in for the row's own
		work_func_t saved = table[row].func;
		table[row].func = timed_fn;
		qxs_workqueue_struct *wq = row == 1 ? bot : top;

		Item a, b, c, d, e;
		Item *three[] = {&a, &b, &c};
		unsigned int ms[] = {4, 9, 12};
		unsigned long long bound = 0;
		for (int i = 0; i < 3; i++) {
			init(*three[i], 0, i, timed_fn);
			bound += run_timed(wq, *three[i], ms[i]);
		}
		// an untimed function changes nothing
		init(e, 0, 9, untimed_fn);
		queue(wq, &e.w);
		flush(wq);
		unsigned long long ns = table[row].elapsed;
		EXPECT_GE(ns, 25000000ull);
		EXPECT_LE(ns, bound) << "only the three timed runs count";
		EXPECT_EQ(param(rows[row][0]), in_10ms(ns)) << "25 ms and more, in 10 ms units";
		EXPECT_EQ(param(rows[row][1]), "3");

		init(d, 0, 3, timed_fn);
		bound = run_timed(wq, d, 5);
		unsigned long long more = table[row].elapsed;
		EXPECT_GE(more, ns + 5000000ull);
		EXPECT_LE(more, ns + bound);
		EXPECT_EQ(param(rows[row][0]), in_10ms(more)) << "the remainder was kept";
		EXPECT_EQ(param(rows[row][1]), "4");
		table[row].func = saved;
	}
	// save_cow shares one row whichever queue runs it
	work_func_t saved = table[1].func;
	table[1].func = timed_fn;
	Item t;
	init(t, 0, 0, timed_fn);
	unsigned long long ns = table[1].elapsed;
	unsigned long long bound = run_timed(trc, t, 10);
	EXPECT_EQ(param("ct_save_cow"), "5");
	EXPECT_GE(table[1].elapsed, ns + 10000000ull);
	EXPECT_LE(table[1].elapsed, ns + bound);
	EXPECT_EQ(param("ti_save_cow"), in_10ms(table[1].elapsed));
	table[1].func = saved;
	EXPECT_EQ(param("ti_write_to_snapshot_2"), "0");
	EXPECT_EQ(param("ct_write_to_snapshot_2"), "0");
}

TEST_F(WorkerTest, StopLeavesQueuedItemsAndStartsAgain)
{
	auto wq_exit = ZS_SYM(qxs_workqueue_exit);
	auto wq_init = ZS_SYM(qxs_workqueue_init);

	// each thread is held inside an item while another item waits behind it
	qxs_workqueue_struct *wqs[] = {top, bot, trc};
	struct completion gate[3];
	Item held[3], left[3];
	for (int i = 0; i < 3; i++) {
		init_completion(&gate[i]);
		init(held[i], i, 0);
		held[i].gate = &gate[i];
		init(left[i], i, 1);
		queue(wqs[i], &held[i].w);
		queue(wqs[i], &left[i].w);
	}
	EXPECT_TRUE(wait_until([&] { return g_started.load() == 3; }));

	std::thread stopper([&] { EXPECT_EQ(wq_exit(), 0); });
	// the stop goes queue by queue, each waiting for its running item;
	// once a queue is asked to stop, its waiting item is never run
	for (int i = 0; i < 3; i++) {
		EXPECT_TRUE(wait_until(
		    [&] { return __atomic_load_n(&wqs[i]->stop, __ATOMIC_RELAXED) == 1; }));
		complete(&gate[i]); // even on failure: the stop must not hang
	}
	stopper.join();
	std::vector<Record> ran = records();
	EXPECT_EQ(ran.size(), 3u);
	for (const Record &r : ran)
		EXPECT_EQ(r.seq, 0) << "a queued item ran after the stop";
	for (const char *comm : {"qxsw_top", "qxsw_bot", "qxsw_trc"})
		EXPECT_EQ(ksim_kthread_count(comm), 0) << comm;

	// a new start serves the queues again
	ASSERT_EQ(wq_init(), 0);
	Item again;
	init(again, 1, 5);
	queue(top, &again.w);
	flush(top);
	EXPECT_EQ(records().size(), 4u);
}

TEST_F(WorkerTest, FailedThreadCreationStopsTheEarlierOnes)
{
	ASSERT_EQ(unload(), 0);
	for (unsigned int skip : {0u, 1u, 2u}) {
		SCOPED_TRACE("thread " + std::to_string(skip) + " cannot be created");
		mark();
		unsigned long calls = ksim_fault_calls(KSIM_FAULT_KTHREAD_CREATE);
		ksim_fault_inject(KSIM_FAULT_KTHREAD_CREATE, skip, 1, -EAGAIN);
		EXPECT_EQ(load(), -ENOMEM);
		ksim_fault_clear(KSIM_FAULT_KTHREAD_CREATE);
		// no queue after the failed one was tried
		EXPECT_EQ(ksim_fault_calls(KSIM_FAULT_KTHREAD_CREATE) - calls, skip + 1);
		EXPECT_TRUE(has_line("<3>zelsnap: kthread_create() failed (-11)")) << log();
		EXPECT_EQ(count("initializing I/O module"), 0);
		zs_expect_clean(base_, "after the failed start");
	}
}

} // namespace
