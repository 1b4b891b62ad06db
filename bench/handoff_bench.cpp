// The price of ksim's own hand-offs, against the host's in the same run: a turn passed
// back and forth through two semaphores (down, then up of the other side's), as the
// module's worker queues pass their work, between two kernel threads bound to one
// CPU, and between a host thread and a kernel thread bound to another CPU. The floor
// is a futex passed the same way between two host threads on those CPUs.
//
//   build/bench/bench/handoff_bench
//
// Counters: `ns` per hand-off, `floor_ns` the futex's, `x_floor` their ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include <linux/completion.h>
#include <linux/err.h>
#include <linux/kthread.h>
#include <linux/sched.h>
#include <linux/semaphore.h>

#include "handoff_floor.h"

namespace
{

constexpr int kRounds = 20000;

struct Turns {
	struct semaphore turn[2];
	struct completion done;
	struct task_struct *threads[2] = {};
	int rounds = kRounds;
};

/* One side of the turn and its number (0 or 1). */
struct Side {
	Turns *t;
	int me;
};

int pass_turns(void *arg)
{
	auto *s = static_cast<Side *>(arg);
	for (int i = 0; i < s->t->rounds; i++) {
		down(&s->t->turn[s->me]);
		up(&s->t->turn[!s->me]);
	}
	complete(&s->t->done);
	while (!kthread_should_stop())
		schedule_timeout_interruptible(HZ / 10);
	return 0;
}

void init_turns(Turns &t)
{
	sema_init(&t.turn[0], 0);
	sema_init(&t.turn[1], 0);
	init_completion(&t.done);
}

/* A thread for side s, bound to cpu and not woken yet, or null. */
struct task_struct *make_bound(Side *s, int cpu, const char *name)
{
	struct task_struct *k = kthread_create(pass_turns, s, "%s", name);
	if (IS_ERR(k))
		return nullptr;
	kthread_bind(k, (unsigned int)cpu);
	return k;
}

/*
 * Wakes the threads that were all made; if one was not, stops the others before
 * they run (they would wait on the turn for ever) and says so.
 */
bool start_all(Turns &t, int n)
{
	bool all = true;
	for (int i = 0; i < n; i++)
		all = all && t.threads[i];
	for (int i = 0; i < n; i++) {
		if (!t.threads[i])
			continue;
		if (all)
			wake_up_process(t.threads[i]);
		else
			kthread_stop(t.threads[i]);
	}
	return all;
}

void report(benchmark::State &state, double ns, double floor_ns)
{
	state.SetIterationTime(ns * 1e-9);
	state.counters["ns"] = ns;
	state.counters["floor_ns"] = floor_ns;
	state.counters["x_floor"] = ns / floor_ns;
}

// Two kernel threads bound to one CPU pass the turn: a wake-up of a sleeping peer and
// a switch to it, each way.
void BM_HandoffBoundPair(benchmark::State &state)
{
	int a, b;
	benchfloor::two_cpus(&a, &b);
	for (auto _ : state) {
		benchfloor::pingpong_ns(a, a, 500); // warm-up
		double floor_ns = benchfloor::pingpong_ns(a, a, kRounds);
		Turns t;
		init_turns(t);
		Side s0{&t, 0}, s1{&t, 1};
		t.threads[0] = make_bound(&s0, a, "hb_pp0");
		t.threads[1] = make_bound(&s1, a, "hb_pp1");
		if (!start_all(t, 2)) {
			state.SkipWithError("cannot start the threads");
			return;
		}
		auto t0 = std::chrono::steady_clock::now();
		up(&t.turn[0]);
		wait_for_completion(&t.done);
		wait_for_completion(&t.done);
		auto t1 = std::chrono::steady_clock::now();
		for (struct task_struct *k : t.threads)
			kthread_stop(k);
		double ns =
		    std::chrono::duration<double, std::nano>(t1 - t0).count() / (2.0 * kRounds);
		report(state, ns, floor_ns);
	}
}

// A host thread (a user task) and a kernel thread bound to another CPU pass the turn,
// as a writer and the first worker do.
void BM_HandoffToBound(benchmark::State &state)
{
	int a, b;
	benchfloor::two_cpus(&a, &b);
	for (auto _ : state) {
		benchfloor::pingpong_ns(a, b, 500); // warm-up
		double floor_ns = benchfloor::pingpong_ns(a, b, kRounds / 4);
		Turns t;
		init_turns(t);
		Side s1{&t, 1};
		t.threads[0] = make_bound(&s1, b, "hb_bound");
		if (!start_all(t, 1)) {
			state.SkipWithError("cannot start the thread");
			return;
		}
		cpu_set_t saved;
		pthread_getaffinity_np(pthread_self(), sizeof(saved), &saved);
		benchfloor::pin_to(a);
		auto t0 = std::chrono::steady_clock::now();
		for (int i = 0; i < kRounds; i++) {
			up(&t.turn[1]);
			down(&t.turn[0]);
		}
		auto t1 = std::chrono::steady_clock::now();
		pthread_setaffinity_np(pthread_self(), sizeof(saved), &saved);
		wait_for_completion(&t.done);
		kthread_stop(t.threads[0]);
		double ns =
		    std::chrono::duration<double, std::nano>(t1 - t0).count() / (2.0 * kRounds);
		report(state, ns, floor_ns);
	}
}

} // namespace

BENCHMARK(BM_HandoffBoundPair)->Iterations(1)->UseManualTime();
BENCHMARK(BM_HandoffToBound)->Iterations(1)->UseManualTime();

BENCHMARK_MAIN();
