// The platform's price of one hand-off between two threads: a futex passed back and
// forth, each side blocking in the kernel until the other wakes it, with both threads
// on one host CPU or on two. Measured inside every benchmark run so that a hand-off
// of ksim is compared with the host's own in the same load.
#ifndef ZS_BENCH_HANDOFF_FLOOR_H
#define ZS_BENCH_HANDOFF_FLOOR_H

#include <atomic>
#include <chrono>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace benchfloor
{

inline void futex_wait(std::atomic<int> *w, int v)
{
	syscall(SYS_futex, reinterpret_cast<int *>(w), FUTEX_WAIT_PRIVATE, v, nullptr, nullptr, 0);
}

inline void futex_wake(std::atomic<int> *w)
{
	syscall(SYS_futex, reinterpret_cast<int *>(w), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

inline void pin_to(int cpu)
{
	cpu_set_t s;
	CPU_ZERO(&s);
	CPU_SET(cpu, &s);
	pthread_setaffinity_np(pthread_self(), sizeof(s), &s);
}

// Nanoseconds per hand-off over rounds round trips (two hand-offs each), the first
// thread on cpu_a and the second on cpu_b; the calling thread's affinity is restored.
inline double pingpong_ns(int cpu_a, int cpu_b, int rounds)
{
	std::atomic<int> turn{0}; // 0: a's turn, 1: b's turn, 2: stop
	cpu_set_t saved;
	pthread_getaffinity_np(pthread_self(), sizeof(saved), &saved);
	pin_to(cpu_a);
	std::thread b([&] {
		pin_to(cpu_b);
		for (;;) {
			int v;
			while ((v = turn.load(std::memory_order_acquire)) == 0)
				futex_wait(&turn, 0);
			if (v == 2)
				return;
			turn.store(0, std::memory_order_release);
			futex_wake(&turn);
		}
	});
	auto t0 = std::chrono::steady_clock::now();
	for (int i = 0; i < rounds; i++) {
		turn.store(1, std::memory_order_release);
		futex_wake(&turn);
		while (turn.load(std::memory_order_acquire) == 1)
			futex_wait(&turn, 1);
	}
	auto t1 = std::chrono::steady_clock::now();
	turn.store(2, std::memory_order_release);
	futex_wake(&turn);
	b.join();
	pthread_setaffinity_np(pthread_self(), sizeof(saved), &saved);
	return std::chrono::duration<double, std::nano>(t1 - t0).count() / (2.0 * rounds);
}

// Two CPUs this process may use: the one it runs on and another (the same one twice
// when there is no other).
inline void two_cpus(int *a, int *b)
{
	cpu_set_t s;
	pthread_getaffinity_np(pthread_self(), sizeof(s), &s);
	int here = sched_getcpu();
	*a = here < 0 ? 0 : here;
	*b = *a;
	for (int i = 1; i < CPU_SETSIZE; i++) {
		int c = (*a + i) % CPU_SETSIZE;
		if (CPU_ISSET(c, &s)) {
			*b = c;
			break;
		}
	}
}

} // namespace benchfloor

#endif
