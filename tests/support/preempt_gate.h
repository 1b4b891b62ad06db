// A window between two steps of the module, held open: the first task that reaches
// a preemption point (a spin-lock release that leaves it preemptible) while `when`
// holds stops there until the test lets it go. One gate at a time; it goes with the
// scope, letting go of a task it still holds.
#ifndef ZS_PREEMPT_GATE_H
#define ZS_PREEMPT_GATE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <ksim/sched.h>

class PreemptGate
{
      public:
	explicit PreemptGate(bool (*when)(void))
	{
		State &s = state();
		{
			std::lock_guard<std::mutex> g(s.mu);
			s.when = when;
			s.held = s.let_go = false;
			s.armed = true;
		}
		ksim_set_preempt_hook(hook);
	}

	~PreemptGate()
	{
		let_go();
		ksim_set_preempt_hook(nullptr);
		state().armed = false;
	}

	// whether a task stopped at the gate before the deadline
	bool wait_held(std::chrono::steady_clock::time_point deadline)
	{
		State &s = state();
		std::unique_lock<std::mutex> g(s.mu);
		return s.cv.wait_until(g, deadline, [&s] { return s.held; });
	}

	void let_go()
	{
		State &s = state();
		std::lock_guard<std::mutex> g(s.mu);
		s.let_go = true;
		s.cv.notify_all();
	}

      private:
	struct State {
		std::mutex mu;
		std::condition_variable cv;
		bool (*when)(void) = nullptr;
		std::atomic<bool> armed{false}; // until a task stops: once
		bool held = false, let_go = false;
	};

	static State &state()
	{
		static State s;
		return s;
	}

	static void hook()
	{
		State &s = state();
		if (!s.armed.load() || !s.when())
			return;
		std::unique_lock<std::mutex> g(s.mu);
		if (!s.armed)
			return;
		s.armed = false;
		s.held = true;
		s.cv.notify_all();
		s.cv.wait(g, [&s] { return s.let_go; });
	}
};

#endif
