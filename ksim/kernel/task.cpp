/*
 * Tasks and sleeping. Every host thread that calls into ksim gets a
 * task_struct; a task sleeps on its own host mutex and condition variable,
 * and wake_up_process() sets it running and signals it. Every sleeping
 * primitive of ksim (wait queues, completions, semaphores, mutexes) is built
 * on this one sleep, so a clock advance only has to wake the tasks.
 */
#include <atomic>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <unistd.h>

#include <ksim/boot.h>
#include <ksim/irq.h>
#include <ksim/sched.h>
#include <linux/hardirq.h>
#include <linux/irqflags.h>
#include <linux/kernel.h>
#include <linux/preempt.h>
#include <linux/sched.h>
#include <linux/smp.h>

#include "core.h"

#undef snprintf

namespace ksim
{

namespace
{

/* All tasks, for clock wake-ups and thread queries. Never destroyed. */
std::mutex &tasks_lock(void)
{
	static std::mutex *m = new std::mutex;
	return *m;
}
task *all_tasks = nullptr;
std::atomic<int> next_pid{1000};

/* Hand-offs of tasks that have gone, and the sums at the last reset (tasks_lock). */
uint64_t gone_same, gone_cross, reset_same, reset_cross;

/*
 * Per host CPU, the tasks bound to it that are runnable: running, or woken
 * and not yet running. A bound task that is about to block watches its
 * state with a yield at every step while this is above 0, so that no task
 * bound to its CPU waits for the CPU that the watch takes. The interrupt
 * threads watch only while it is 0. Changed under the task's lock.
 */
const int MAX_CPUS = CPU_SETSIZE;
std::atomic<int> bound_runnable[MAX_CPUS];

/*
 * Per host CPU, the live tasks bound to it, and a generation that moves
 * with every change: the interrupt threads stay off those CPUs. A real
 * interrupt takes a CPU for a microsecond or so; ksim's interrupt threads
 * watch the clock for tens of microseconds before a disk's end, which on a
 * bound CPU would be taken from the very workers that the end is for.
 */
std::atomic<int> bound_tasks[MAX_CPUS];
std::atomic<unsigned> bound_gen{1};

inline bool bound_task(const task *t)
{
	return t->bound_cpu >= 0 && t->bound_cpu < MAX_CPUS;
}

/* The task (lock held) counts as runnable on its CPU, or no longer does. */
void set_cpu_counted(task *t, bool runnable)
{
	if (!bound_task(t) || t->cpu_counted == runnable)
		return;
	t->cpu_counted = runnable;
	bound_runnable[t->bound_cpu].fetch_add(runnable ? 1 : -1, std::memory_order_acq_rel);
}

/* Atomic-context state of the running thread. */
struct cpu_state {
	int count;    /* preempt count, softirq and hardirq parts included */
	int irqs_off; /* local interrupts disabled */
	int irq_saved[32];
	int irq_depth;
};
thread_local cpu_state cpu;

thread_local struct task_struct *tl_current = nullptr;

/* Frees a host thread's task when the thread ends. */
struct host_task_holder {
	task *t = nullptr;
	~host_task_holder()
	{
		if (t) {
			tl_current = nullptr;
			task_destroy(t);
		}
	}
};
thread_local host_task_holder host_holder;

void link_task(task *t)
{
	std::lock_guard<std::mutex> g(tasks_lock());
	t->all_prev = nullptr;
	t->all_next = all_tasks;
	if (all_tasks)
		all_tasks->all_prev = t;
	all_tasks = t;
}

void unlink_task(task *t)
{
	std::lock_guard<std::mutex> g(tasks_lock());
	lockdep_task_gone(t);
	gone_same += t->handoffs_same.load(std::memory_order_relaxed);
	gone_cross += t->handoffs_cross.load(std::memory_order_relaxed);
	if (t->all_prev)
		t->all_prev->all_next = t->all_next;
	else
		all_tasks = t->all_next;
	if (t->all_next)
		t->all_next->all_prev = t->all_prev;
}

int try_to_wake_up(struct task_struct *p, unsigned int state)
{
	task *t = p->ksim;
	int woke = 0;
	pthread_mutex_lock(&t->lock);
	if (p->state & (long)state) {
		if (p != tl_current)
			count_handoff(t->last_cpu.load(std::memory_order_relaxed));
		p->state = TASK_RUNNING;
		set_cpu_counted(t, true);
		t->state_hint.store(TASK_RUNNING, std::memory_order_release);
		/*
		 * A watcher sees the hint; only a blocked task needs the host. It
		 * is handed over under its lock: a timed sleep that ends meanwhile
		 * cannot leave, and its thread cannot end, before it is queued.
		 */
		if (t->blocked && p != tl_current &&
		    waker_defers_host_wake(tl_current ? task_of(tl_current) : nullptr))
			post_host_wake(t);
		else
			pthread_cond_broadcast(&t->cond);
		woke = 1;
	}
	pthread_mutex_unlock(&t->lock);
	return woke;
}

/*
 * Before a task blocks it watches its state for a short while: a wake-up
 * through the condition variable costs tens of microseconds across host
 * CPUs, far more than the I/O a waiter usually waits for. A task bound to a
 * CPU yields at every step while another task bound to that CPU is
 * runnable: the task that will wake it is often that one, and it gets the
 * CPU at once, while the watcher stays on the CPU's run queue; a wake-up of
 * a blocked bound task costs as much as one across CPUs, as the host must
 * interrupt the CPU to queue it. Every watcher gives its CPU away now and
 * then, as a thread that is not bound, the one it waits for among them, may
 * have been placed on the same CPU. A timed sleep also stops watching once
 * the simulated clock passes deadline_ns (0: no deadline), so a clock
 * advance still ends it at once. Called without the task's lock; the
 * caller decides under the lock.
 */
void spin_for_wake(task *t, int cpu, unsigned long long deadline_ns)
{
	/* as long as an idle virtual CPU polls before it halts by default */
	const unsigned long long spin_ns = 200000;
	unsigned long long end = host_now_ns() + spin_ns;

	for (int i = 1;; i++) {
		if (t->state_hint.load(std::memory_order_acquire) == TASK_RUNNING)
			return;
		/* a peer runs or is on its way: it gets the CPU at every step */
		bool handing = cpu >= 0 && bound_runnable[cpu].load(std::memory_order_acquire) > 0;
		if (handing || (i & 63) == 0) {
			if (host_now_ns() >= end)
				return;
			if (deadline_ns && clock_now_ns() >= deadline_ns)
				return;
			sched_yield();
		} else {
			watch_relax();
		}
	}
}

[[noreturn, maybe_unused]] void atomic_sleep_bug(const char *what, const char *where)
{
	struct task_struct *ts = get_current();
	fatal_begin();
	printk(KERN_ERR "BUG: %s at %s\n", what, where);
	printk(KERN_ERR "in_atomic(): %d, irqs_disabled(): %d, pid: %d, name: %s\n",
	       preempt_count_now() != 0, cpu.irqs_off, ts->pid, ts->comm);
	log_stack(KERN_ERR, 2);
	die();
}

} // namespace

task *task_create(const char *comm, bool is_kthread)
{
	auto *ts = new task_struct();
	auto *t = new task();
	memset(ts, 0, sizeof(*ts));
	ts->state = TASK_RUNNING;
	ts->pid = next_pid.fetch_add(1);
	ts->tgid = ts->pid;
	strncpy(ts->comm, comm, TASK_COMM_LEN - 1);
	ts->comm[TASK_COMM_LEN - 1] = '\0';
	ts->flags = is_kthread ? PF_KTHREAD : 0;
	ts->ksim = reinterpret_cast<struct ksim_task *>(t);
	pthread_mutex_init(&t->lock, nullptr);
	pthread_cond_init(&t->cond, nullptr);
	t->ts = ts;
	t->is_kthread = is_kthread;
	t->asleep = false;
	t->state_hint.store(TASK_RUNNING, std::memory_order_relaxed);
	t->kt = nullptr;
	t->bound_cpu = -1;
	t->last_cpu.store(-1, std::memory_order_relaxed);
	t->cpu_counted = false;
	t->blocked = false;
	t->handoffs_same.store(0, std::memory_order_relaxed);
	t->handoffs_cross.store(0, std::memory_order_relaxed);
	for (auto &slot : t->shared_held)
		slot.store(nullptr, std::memory_order_relaxed);
	t->shared_top = 0;
	link_task(t);
	return t;
}

void task_destroy(task *t)
{
	forget_host_wakes(t);
	if (bound_task(t))
		note_bound_cpu(t->bound_cpu, -1);
	pthread_mutex_lock(&t->lock);
	set_cpu_counted(t, false);
	pthread_mutex_unlock(&t->lock);
	unlink_task(t);
	pthread_cond_destroy(&t->cond);
	pthread_mutex_destroy(&t->lock);
	delete t->ts;
	delete t;
}

void task_set_current(task *t)
{
	tl_current = t ? t->ts : nullptr;
}

task *task_of(struct task_struct *ts)
{
	return reinterpret_cast<task *>(ts->ksim);
}

task *current_task(void)
{
	return task_of(get_current());
}

long task_sleep(task *t, long timeout)
{
	struct task_struct *ts = t->ts;
	if (timeout < 0) {
		printk(KERN_ERR "schedule_timeout: wrong timeout value %lx\n",
		       (unsigned long)timeout);
		dump_stack();
		ksim_set_current_state(TASK_RUNNING);
		return 0;
	}
	if (counting_handoffs())
		t->last_cpu.store(host_cpu(), std::memory_order_relaxed);
	pthread_mutex_lock(&t->lock);
	if (timeout == MAX_SCHEDULE_TIMEOUT) {
		t->asleep = true;
		if (ts->state != TASK_RUNNING) {
			int cpu = bound_task(t) ? t->bound_cpu : -1;
			set_cpu_counted(t, false);
			pthread_mutex_unlock(&t->lock);
			spin_for_wake(t, cpu, 0);
			pthread_mutex_lock(&t->lock);
		}
		t->blocked = true;
		while (ts->state != TASK_RUNNING)
			pthread_cond_wait(&t->cond, &t->lock);
		t->blocked = false;
		set_cpu_counted(t, true);
		t->asleep = false;
		pthread_mutex_unlock(&t->lock);
		return MAX_SCHEDULE_TIMEOUT;
	}
	unsigned long long expire = clock_now_ticks() + (unsigned long long)timeout;
	t->asleep = true;
	if (ts->state != TASK_RUNNING) {
		int cpu = bound_task(t) ? t->bound_cpu : -1;
		set_cpu_counted(t, false);
		pthread_mutex_unlock(&t->lock);
		spin_for_wake(t, cpu, expire * TICK_NS);
		pthread_mutex_lock(&t->lock);
	}
	t->blocked = true;
	while (ts->state != TASK_RUNNING) {
		unsigned long long now = clock_now_ns();
		unsigned long long target = expire * TICK_NS;
		if (now >= target)
			break;
		/*
		 * The simulated clock runs at least as fast as the host's, so
		 * this host wait never oversleeps; a clock advance wakes it early.
		 */
		unsigned long long until = host_now_ns() + (target - now);
		struct timespec abs = {(time_t)(until / 1000000000ULL),
				       (long)(until % 1000000000ULL)};
		pthread_cond_clockwait(&t->cond, &t->lock, CLOCK_MONOTONIC, &abs);
	}
	t->blocked = false;
	ts->state = TASK_RUNNING;
	set_cpu_counted(t, true);
	t->state_hint.store(TASK_RUNNING, std::memory_order_relaxed);
	t->asleep = false;
	pthread_mutex_unlock(&t->lock);
	unsigned long long now = clock_now_ticks();
	return expire > now ? (long)(expire - now) : 0;
}

void wake_all_tasks_for_clock(void)
{
	std::lock_guard<std::mutex> g(tasks_lock());
	for (task *t = all_tasks; t; t = t->all_next) {
		pthread_mutex_lock(&t->lock);
		pthread_cond_broadcast(&t->cond);
		pthread_mutex_unlock(&t->lock);
	}
}

int kthread_count(const char *comm)
{
	std::lock_guard<std::mutex> g(tasks_lock());
	int n = 0;
	for (task *t = all_tasks; t; t = t->all_next)
		if (t->is_kthread && (!comm || !strcmp(t->ts->comm, comm)))
			n++;
	return n;
}

int kthread_bound_cpu(const char *comm)
{
	std::lock_guard<std::mutex> g(tasks_lock());
	for (task *t = all_tasks; t; t = t->all_next)
		if (t->is_kthread && !strcmp(t->ts->comm, comm))
			return t->bound_cpu;
	return -ENOENT;
}

bool bound_task_wants(int cpu)
{
	return cpu >= 0 && cpu < MAX_CPUS &&
	       bound_runnable[cpu].load(std::memory_order_acquire) > 0;
}

void note_bound_cpu(int cpu, int delta)
{
	if (cpu < 0 || cpu >= MAX_CPUS)
		return;
	bound_tasks[cpu].fetch_add(delta, std::memory_order_relaxed);
	bound_gen.fetch_add(1, std::memory_order_release);
}

void place_irq_thread(unsigned *seen)
{
	/*
	 * The process's CPUs, not the thread's: an interrupt thread is made on
	 * first use, often by a bound worker, and would inherit its one CPU.
	 */
	static cpu_set_t allowed;
	static bool have_allowed = [] {
		return sched_getaffinity(getpid(), sizeof(allowed), &allowed) == 0;
	}();
	unsigned gen = bound_gen.load(std::memory_order_acquire);

	if (__builtin_expect(gen == *seen, 1) || !have_allowed)
		return;
	*seen = gen;
	cpu_set_t set = allowed;
	for (int c = 0; c < MAX_CPUS; c++)
		if (CPU_ISSET(c, &set) && bound_tasks[c].load(std::memory_order_relaxed) > 0)
			CPU_CLR(c, &set);
	/* every CPU has a bound task: the host may place the thread anywhere */
	pthread_setaffinity_np(pthread_self(), sizeof(cpu_set_t),
			       CPU_COUNT(&set) ? &set : &allowed);
}

bool find_task(bool (*fn)(task *t, void *arg), void *arg)
{
	std::lock_guard<std::mutex> g(tasks_lock());
	for (task *t = all_tasks; t; t = t->all_next)
		if (fn(t, arg))
			return true;
	return fn(nullptr, arg);
}

std::atomic<bool> handoffs_on{false};

int host_cpu(void)
{
	int c = sched_getcpu();
	return c < 0 ? 0 : c;
}

void count_handoff_to(int to_cpu)
{
	/* only this task adds to its counters: no read-modify-write needed */
	task *t = current_task();
	std::atomic<uint64_t> &n = to_cpu == host_cpu() ? t->handoffs_same : t->handoffs_cross;
	n.store(n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

namespace
{

/* The sums over all tasks, those gone included (tasks_lock held). */
void sum_handoffs(uint64_t *same, uint64_t *cross)
{
	*same = gone_same;
	*cross = gone_cross;
	for (task *t = all_tasks; t; t = t->all_next) {
		*same += t->handoffs_same.load(std::memory_order_relaxed);
		*cross += t->handoffs_cross.load(std::memory_order_relaxed);
	}
}

} // namespace

int preempt_count_now(void)
{
	return cpu.count;
}

void check_might_sleep(const void *caller)
{
#ifdef KSIM_DEBUG
	if (cpu.count == 0 && !cpu.irqs_off)
		return;
	atomic_sleep_bug("sleeping function called from invalid context",
			 describe_address(caller).c_str());
#else
	(void)caller;
#endif
}

void check_schedule(const void *caller)
{
#ifdef KSIM_DEBUG
	if (cpu.count == 0 && !cpu.irqs_off)
		return;
	atomic_sleep_bug("scheduling while atomic", describe_address(caller).c_str());
#else
	(void)caller;
#endif
}

} // namespace ksim

using namespace ksim;

extern "C" {

struct task_struct *get_current(void)
{
	struct task_struct *ts = tl_current;
	if (__builtin_expect(ts != nullptr, 1))
		return ts;
	boot_once();
	char name[TASK_COMM_LEN] = "host";
	pthread_getname_np(pthread_self(), name, sizeof(name));
	task *t = task_create(name, false);
	host_holder.t = t;
	tl_current = t->ts;
	return t->ts;
}

long ksim_task_state(struct task_struct *tsk)
{
	task *t = task_of(tsk);
	pthread_mutex_lock(&t->lock);
	long state = tsk->state;
	pthread_mutex_unlock(&t->lock);
	return state;
}

int ksim_task_sleeping(struct task_struct *tsk)
{
	task *t = task_of(tsk);
	pthread_mutex_lock(&t->lock);
	int asleep = t->asleep;
	pthread_mutex_unlock(&t->lock);
	return asleep;
}

void ksim_set_task_comm(const char *comm)
{
	struct task_struct *ts = get_current();
	strncpy(ts->comm, comm, TASK_COMM_LEN - 1);
	ts->comm[TASK_COMM_LEN - 1] = '\0';
}

void ksim_set_task_state(struct task_struct *tsk, long state)
{
	task *t = task_of(tsk);
	pthread_mutex_lock(&t->lock);
	tsk->state = state;
	t->state_hint.store(state, std::memory_order_release);
	pthread_mutex_unlock(&t->lock);
}

void ksim_set_current_state(long state)
{
	ksim_set_task_state(get_current(), state);
}

long schedule_timeout(long timeout)
{
	check_schedule(__builtin_return_address(0));
	return task_sleep(current_task(), timeout);
}

long schedule_timeout_interruptible(long timeout)
{
	check_schedule(__builtin_return_address(0));
	ksim_set_current_state(TASK_INTERRUPTIBLE);
	return task_sleep(current_task(), timeout);
}

long schedule_timeout_uninterruptible(long timeout)
{
	check_schedule(__builtin_return_address(0));
	ksim_set_current_state(TASK_UNINTERRUPTIBLE);
	return task_sleep(current_task(), timeout);
}

long schedule_timeout_killable(long timeout)
{
	check_schedule(__builtin_return_address(0));
	ksim_set_current_state(TASK_KILLABLE);
	return task_sleep(current_task(), timeout);
}

void schedule(void)
{
	check_schedule(__builtin_return_address(0));
	task_sleep(current_task(), MAX_SCHEDULE_TIMEOUT);
}

int wake_up_process(struct task_struct *tsk)
{
	return try_to_wake_up(tsk, TASK_ALL);
}

int wake_up_state(struct task_struct *tsk, unsigned int state)
{
	return try_to_wake_up(tsk, state);
}

void yield(void)
{
	check_schedule(__builtin_return_address(0));
	ksim_set_current_state(TASK_RUNNING);
	sched_yield();
}

int ksim_cond_resched(void)
{
	check_might_sleep(__builtin_return_address(0));
	return 0;
}

int ksim_preempt_count(void)
{
	return cpu.count;
}

void ksim_preempt_count_add(int val)
{
	cpu.count += val;
}

void ksim_preempt_count_sub(int val)
{
	cpu.count -= val;
#ifdef KSIM_DEBUG
	if (cpu.count < 0) {
		fatal_begin();
		printk(KERN_ERR "BUG: preempt count underflow\n");
		log_stack(KERN_ERR, 1);
		die();
	}
#endif
}

namespace
{
std::atomic<ksim_preempt_hook_t> preempt_hook{nullptr};
}

void ksim_set_preempt_hook(ksim_preempt_hook_t fn)
{
	preempt_hook.store(fn);
}

void ksim_preempt_point(void)
{
	ksim_preempt_hook_t fn = preempt_hook.load(std::memory_order_relaxed);

	if (unlikely(fn) && !cpu.count && !cpu.irqs_off)
		fn();
}

unsigned long ksim_local_irq_save(void)
{
	unsigned long flags = (unsigned long)cpu.irqs_off;
	cpu.irqs_off = 1;
	return flags;
}

void ksim_local_irq_restore(unsigned long flags)
{
	cpu.irqs_off = flags ? 1 : 0;
}

void ksim_local_irq_disable(void)
{
	cpu.irqs_off = 1;
}

void ksim_local_irq_enable(void)
{
	cpu.irqs_off = 0;
}

int ksim_irqs_disabled(void)
{
	return cpu.irqs_off;
}

void ksim_irq_enter(void)
{
	if (cpu.irq_depth < (int)ARRAY_SIZE(cpu.irq_saved))
		cpu.irq_saved[cpu.irq_depth] = cpu.irqs_off;
	cpu.irq_depth++;
	cpu.irqs_off = 1;
	cpu.count += (int)HARDIRQ_OFFSET;
}

void ksim_irq_exit(void)
{
	cpu.count -= (int)HARDIRQ_OFFSET;
	cpu.irq_depth--;
	if (cpu.irq_depth < (int)ARRAY_SIZE(cpu.irq_saved))
		cpu.irqs_off = cpu.irq_saved[cpu.irq_depth];
#ifdef KSIM_DEBUG
	if (cpu.irq_depth < 0 || cpu.count < 0) {
		fatal_begin();
		printk(KERN_ERR "BUG: ksim_irq_exit without ksim_irq_enter\n");
		die();
	}
#endif
}

void ksim_might_sleep(const char *file, int line)
{
#ifdef KSIM_DEBUG
	if (cpu.count == 0 && !cpu.irqs_off)
		return;
	char where[256];
	snprintf(where, sizeof(where), "%s:%d", file, line);
	atomic_sleep_bug("sleeping function called from invalid context", where);
#else
	(void)file;
	(void)line;
#endif
}

int ksim_smp_processor_id(void)
{
	struct task_struct *ts = tl_current;
	if (ts && task_of(ts)->bound_cpu >= 0)
		return task_of(ts)->bound_cpu;
	int c = sched_getcpu();
	return c < 0 ? 0 : c;
}

unsigned int ksim_num_online_cpus(void)
{
	long n = sysconf(_SC_NPROCESSORS_ONLN);
	return n > 0 ? (unsigned int)n : 1;
}

void ksim_handoffs_read(struct ksim_handoffs *h)
{
	uint64_t same, cross;
	handoffs_on.store(true, std::memory_order_relaxed);
	std::lock_guard<std::mutex> g(tasks_lock());
	sum_handoffs(&same, &cross);
	h->same_cpu = same - reset_same;
	h->cross_cpu = cross - reset_cross;
}

void ksim_handoffs_reset(void)
{
	handoffs_on.store(true, std::memory_order_relaxed);
	std::lock_guard<std::mutex> g(tasks_lock());
	sum_handoffs(&reset_same, &reset_cross);
}

int ksim_kthread_count(const char *comm)
{
	return kthread_count(comm);
}

int ksim_kthread_cpu(const char *comm)
{
	return kthread_bound_cpu(comm);
}

} // extern "C"
