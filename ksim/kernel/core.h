#ifndef KSIM_KERNEL_CORE_H
#define KSIM_KERNEL_CORE_H

/*
 * Internal interfaces between ksim's core services (tasks, clock, log,
 * memory, loader). Not seen by modules.
 */
#include <atomic>
#include <chrono>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <string>

#include <linux/lockdep.h>
#include <linux/sched.h>
#include <linux/spinlock_types.h>

/* Whole-text number parsing; modules of the older series do not see these names. */
extern "C" int kstrtoull(const char *s, unsigned int base, unsigned long long *res);
extern "C" int kstrtoll(const char *s, unsigned int base, long long *res);

namespace ksim
{
struct kthread;
/* More shared holds at once than any kernel path takes; past it nothing is refused. */
constexpr int MAX_SHARED_HOLDS = 32;
} // namespace ksim

struct ksim_task {
	struct task_struct *ts;
	/* Guards ts->state; cond carries the wake-ups. */
	pthread_mutex_t lock;
	pthread_cond_t cond;
	bool is_kthread;
	/* Inside task_sleep()'s wait, its deadline fixed (under lock). */
	bool asleep;
	/*
	 * A copy of ts->state, stored under lock with every change, that a
	 * sleeper may poll without the lock before it blocks. Only a hint:
	 * the state under lock decides.
	 */
	std::atomic<long> state_hint;
	struct ksim::kthread *kt;
	int bound_cpu;
	/* The host CPU the task ran on when it last went to sleep. */
	std::atomic<int> last_cpu;
	/* Counted among the runnable tasks bound to bound_cpu (under lock). */
	bool cpu_counted;
	/* In the blocking wait of task_sleep() (under lock). */
	bool blocked;
	/*
	 * Hand-offs this task made as the waker while they are counted: only
	 * the task itself adds, readers sum over all tasks.
	 */
	std::atomic<uint64_t> handoffs_same, handoffs_cross;
	/*
	 * The locks this task holds shared (kernel/lockdep.cpp, debug builds):
	 * only the task fills a slot, and it uses slots below shared_top only;
	 * any task may empty one, as a read hold may be released by another.
	 */
	std::atomic<const struct lockdep_map *> shared_held[ksim::MAX_SHARED_HOLDS];
	int shared_top;
	ksim_task *all_prev, *all_next; /* tasks_lock */
};

namespace ksim
{

/* ---- host locks in kernel-object storage ---- */
static inline pthread_rwlock_t *host_rwlock(struct ksim_host_rwlock *l)
{
	return reinterpret_cast<pthread_rwlock_t *>(l);
}

/*
 * The short locks (spin locks, and the inner locks of wait queues and
 * sleeping locks) spin, as a kernel's spin lock does: a host mutex puts a
 * waiter to sleep, and its holder then pays the host's wake-up, tens of
 * microseconds in a virtual machine, for a section of a few hundred
 * nanoseconds. The word is the first of the storage, 0 when unlocked. A
 * waiter that still finds it taken after a while yields, as its holder may
 * have lost its host CPU.
 */
static inline int *spin_word(struct ksim_host_mutex *m)
{
	return reinterpret_cast<int *>(m);
}
static inline bool spin_word_trylock(struct ksim_host_mutex *m)
{
	int *w = spin_word(m);
	return !__atomic_load_n(w, __ATOMIC_RELAXED) &&
	       !__atomic_exchange_n(w, 1, __ATOMIC_ACQUIRE);
}
void spin_word_wait(struct ksim_host_mutex *m);
static inline void spin_word_lock(struct ksim_host_mutex *m)
{
	if (__builtin_expect(!spin_word_trylock(m), 0))
		spin_word_wait(m);
}
static inline void spin_word_unlock(struct ksim_host_mutex *m)
{
	__atomic_store_n(spin_word(m), 0, __ATOMIC_RELEASE);
}
void lock_storage_check(void);

/* ---- clock ---- */
constexpr unsigned long long TICK_NS = 1000000000ULL / HZ;
/* Simulated nanoseconds since boot. */
unsigned long long clock_now_ns(void);
/* Simulated ticks since boot (jiffies - INITIAL_JIFFIES, without wrapping). */
static inline unsigned long long clock_now_ticks(void)
{
	return clock_now_ns() / TICK_NS;
}
/* Host CLOCK_MONOTONIC in ns. */
unsigned long long host_now_ns(void);

/* ---- tasks ---- */
struct kthread;
struct owner;

using task = ::ksim_task;

task *task_of(struct task_struct *ts);
task *current_task(void);
/* Sleeps the current task (its state already set) until woken or timeout jiffies have passed. */
long task_sleep(task *t, long timeout);
/*
 * Host wake-ups handed to the delivery thread (kernel/wake_delivery.cpp):
 * whether the waker (null: a thread without a task) leaves them to it; the
 * calling thread does so from now on; the host wake-up of t, blocked in
 * task_sleep() and already set running, goes to it (t's lock held); t
 * goes, and no wake-up of it is queued or under way on return.
 */
bool waker_defers_host_wake(const task *waker);
void defer_host_wakes(void);
void post_host_wake(task *t);
void forget_host_wakes(task *t);
/* Wakes every sleeping task so that timed sleeps look at the clock again. */
void wake_all_tasks_for_clock(void);
/* Creates a task for a new kernel thread (not yet registered as current anywhere). */
task *task_create(const char *comm, bool is_kthread);
void task_destroy(task *t);
void task_set_current(task *t);
int kthread_count(const char *comm);
int kthread_bound_cpu(const char *comm);
/*
 * Calls fn on every task, with the task list locked (no task is freed
 * meanwhile), until fn returns true; whether one did.
 */
bool find_task(bool (*fn)(task *t, void *arg), void *arg);

/*
 * Hand-off counting, off until someone reads the counters: then each waker
 * adds to its own task's counters (kernel/task.cpp).
 */
extern std::atomic<bool> handoffs_on;
static inline bool counting_handoffs(void)
{
	return __builtin_expect(handoffs_on.load(std::memory_order_relaxed), 0);
}
/* The host CPU the calling thread runs on. */
int host_cpu(void);
/*
 * One step of a watch loop. Not the processor's pause hint: a virtual
 * machine takes a CPU that pauses in a loop for a spinning lock waiter and
 * gives its time to others, so the watcher would miss, by tens of
 * microseconds, the very wake-up that it watches for.
 */
static inline void watch_relax(void)
{
	__asm__ __volatile__("" ::: "memory");
}
/* Whether a task bound to host CPU cpu is runnable: running, or woken and waiting for it. */
bool bound_task_wants(int cpu);
/*
 * Watches until done() holds or until the given host time (then true), or
 * until a task bound to the host CPU that it runs on is runnable (then
 * false): the watch would take the CPU from it. Now and then it gives the
 * CPU away, as a thread that it waits for may share it. For the threads
 * that stand for interrupts (the disks', the wake-up delivery), which
 * watch for work before they sleep.
 */
template <typename P> bool watch_until(std::chrono::steady_clock::time_point end, P done)
{
	for (int i = 1;; i++) {
		if (done())
			return true;
		if ((i & 63) == 0) {
			if (std::chrono::steady_clock::now() >= end)
				return true;
			if (bound_task_wants(host_cpu()))
				return false;
			if ((i & 1023) == 0)
				sched_yield();
		} else {
			watch_relax();
		}
	}
}

/* A task was bound to host CPU cpu (delta 1), or a bound task went (-1). */
void note_bound_cpu(int cpu, int delta);
/*
 * For the disks' interrupt threads, at the top of their loops: keeps the
 * calling thread off the host CPUs that tasks are bound to, while others
 * remain (seen: the caller's own record of the placement it made).
 */
void place_irq_thread(unsigned *seen);
void count_handoff_to(int to_cpu);
/* Counts one hand-off from the calling thread to a thread on host CPU to_cpu. */
static inline void count_handoff(int to_cpu)
{
	if (counting_handoffs())
		count_handoff_to(to_cpu);
}

/* ---- lock assertions (kernel/lockdep.cpp) ---- */
/* A task goes: its shared holds stay releasable by others (task list locked). */
void lockdep_task_gone(task *t);
/* Records the exclusive holder of a lock (NULL: none). */
static inline void record_holder(struct lockdep_map *map, struct task_struct *holder)
{
	__atomic_store_n(&map->owner, holder, __ATOMIC_RELAXED);
}

/* ---- atomic context ---- */
void check_might_sleep(const void *caller);
void check_schedule(const void *caller);
/* The current task's preempt count, hardirq part included. */
int preempt_count_now(void);

/* ---- diagnostics ---- */
std::string describe_address(const void *addr);
void log_stack(const char *level, int skip);
/* Fatal reports: from here on the log is echoed to stderr too (it dies with the process). */
void fatal_begin(void);
[[noreturn]] void die(void);

/* ---- memory attribution ---- */
#if defined(__SANITIZE_ADDRESS__)
#define KSIM_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KSIM_ADDRESS_SANITIZER 1
#endif
#endif

/*
 * A count that many threads change and few read, as a kernel's per-CPU
 * counter: each host thread adds to a slot of its own, so an allocation on
 * one CPU and its free on another do not pass one cache line back and forth.
 * The sum is exact once the changes have stopped.
 */
class split_counter
{
      public:
	void add(long delta)
	{
		slots[slot_index()].v.fetch_add(delta, std::memory_order_relaxed);
	}
	long sum() const
	{
		long n = 0;
		for (const slot &s : slots)
			n += s.v.load(std::memory_order_relaxed);
		return n;
	}

      private:
	static constexpr unsigned SLOTS = 16;
	struct alignas(64) slot {
		std::atomic<long> v{0};
	};
	slot slots[SLOTS];
	static unsigned slot_index()
	{
		static std::atomic<unsigned> next{0};
		static thread_local unsigned mine =
		    next.fetch_add(1, std::memory_order_relaxed) % SLOTS;
		return mine;
	}
};

struct owner {
	std::string name;
	unsigned int id;
	split_counter objects;
	split_counter bytes;
	split_counter pages;
	std::atomic<long> kthreads{0};
#ifdef KSIM_ADDRESS_SANITIZER
	/*
	 * The module's live kmalloc objects (slab.cpp), kept linked so that
	 * what an unload leaves behind stays reachable: ksim reports it, and
	 * the sanitizer's leak checker does not report it again.
	 */
	struct ksim_host_mutex objects_lock = {};
	void *objects_head = nullptr;
#endif
};
/* The loaded module whose code contains addr, or NULL (ksim, the host). */
struct owner *owner_of(const void *addr);
struct owner *owner_create(const char *name);
int owner_add_range(struct owner *o, uintptr_t lo, uintptr_t hi);
void owner_remove_ranges(struct owner *o);

/* The accounting owner of a loaded module (NULL for code built into ksim). */
struct owner *owner_of_module(struct module *mod);
/* kmalloc for a module (NULL: ksim itself); caller is for the atomic-context report. */
void *kmalloc_owned(size_t size, gfp_t flags, struct owner *who, const void *caller);

/* ---- boot ---- */
void boot_once(void);

} // namespace ksim

#endif
