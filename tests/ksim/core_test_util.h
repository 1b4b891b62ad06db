// Helpers for the core-service tests: host threads that enter ksim as tasks.
#ifndef KSIM_CORE_TEST_UTIL_H
#define KSIM_CORE_TEST_UTIL_H

#include <sched.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <ksim/boot.h>

#include <linux/sched.h>

// Waits (without sleeping on time) until the task has gone to sleep.
inline bool wait_until_asleep(std::atomic<struct task_struct *> &task, double seconds = 10)
{
	auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
	while (std::chrono::steady_clock::now() < end) {
		struct task_struct *t = task.load();
		if (t && ksim_task_sleeping(t))
			return true;
		sched_yield();
	}
	return false;
}

inline double host_seconds_since(std::chrono::steady_clock::time_point start)
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

#endif
