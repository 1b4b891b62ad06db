/*
 * Kernel threads on host threads. The thread starts asleep and runs its
 * function after the first wake-up; kthread_stop() sets the stop request,
 * wakes it and joins it. A thread whose function returns without a stop
 * request frees itself.
 */
#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <setjmp.h>
#include <stdarg.h>
#include <string.h>

#include <ksim/faults.h>
#include <linux/completion.h>
#include <linux/kernel.h>
#include <linux/kthread.h>
#include <linux/sched.h>

#include "core.h"

#undef vsnprintf

namespace ksim
{

struct kthread {
	int (*fn)(void *data);
	void *data;
	pthread_t thread;
	std::atomic<int> should_stop{0};
	std::atomic<int> woken{0};
	struct owner *owner;

	/* complete_and_exit() leaves the function through here, never by its return */
	jmp_buf exit_jmp;
	long exit_code = 0;
	struct completion *exit_comp = nullptr;

	/* Guard the exit hand-over between the thread and kthread_stop(). */
	std::mutex lock;
	std::condition_variable exited_cv;
	bool stop_requested = false;
	bool exited = false;
	int result = 0;
};

namespace
{

void *kthread_main(void *arg)
{
	task *t = static_cast<task *>(arg);
	kthread *kt = t->kt;
	task_set_current(t);
	pthread_setname_np(pthread_self(), t->ts->comm);

	/* Asleep until the first wake_up_process() (or kthread_stop()). */
	task_sleep(t, MAX_SCHEDULE_TIMEOUT);
	kt->woken.store(1);
	int ret = -EINTR;
	if (!kt->should_stop.load()) {
		/* the function's frames hold nothing that needs unwinding: kernel code */
		if (setjmp(kt->exit_jmp) == 0)
			ret = kt->fn(kt->data);
		else
			ret = (int)kt->exit_code;
	}

	if (kt->owner)
		kt->owner->kthreads.fetch_sub(1);
	/* no code of the module is on this thread's stack any more */
	if (kt->exit_comp)
		complete(kt->exit_comp);
	bool stopping;
	{
		std::lock_guard<std::mutex> g(kt->lock);
		kt->exited = true;
		kt->result = ret;
		stopping = kt->stop_requested;
		kt->exited_cv.notify_all();
	}
	task_set_current(nullptr);
	if (!stopping) {
		/* Nobody will join: the thread ends and takes its records with it. */
		pthread_detach(pthread_self());
		task_destroy(t);
		delete kt;
	}
	return nullptr;
}

} // namespace

} // namespace ksim

using namespace ksim;

extern "C" {

struct task_struct *ksim_kthread_create(int (*threadfn)(void *data), void *data, int node,
					const char *namefmt, va_list args)
{
	(void)node;
	int err = ksim_fault_should_fail(KSIM_FAULT_KTHREAD_CREATE);
	if (err)
		return (struct task_struct *)ERR_PTR(err);
	check_might_sleep(__builtin_return_address(0));

	char comm[TASK_COMM_LEN];
	ksim_vsnprintf(comm, sizeof(comm), namefmt, args);

	task *t = task_create(comm, true);
	kthread *kt = new kthread;
	kt->fn = threadfn;
	kt->data = data;
	kt->owner = owner_of((const void *)threadfn);
	t->kt = kt;
	t->ts->state = TASK_UNINTERRUPTIBLE;
	t->state_hint.store(TASK_UNINTERRUPTIBLE, std::memory_order_relaxed);
	if (kt->owner)
		kt->owner->kthreads.fetch_add(1);

	int rc = pthread_create(&kt->thread, nullptr, kthread_main, t);
	if (rc) {
		if (kt->owner)
			kt->owner->kthreads.fetch_sub(1);
		task_destroy(t);
		delete kt;
		return (struct task_struct *)ERR_PTR(-EAGAIN);
	}
	return t->ts;
}

#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 39)
struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
					   const char namefmt[], ...)
{
	va_list args;
	va_start(args, namefmt);
	struct task_struct *k = ksim_kthread_create(threadfn, data, node, namefmt, args);
	va_end(args);
	return k;
}
#else
struct task_struct *kthread_create(int (*threadfn)(void *data), void *data, const char namefmt[],
				   ...)
{
	va_list args;
	va_start(args, namefmt);
	struct task_struct *k = ksim_kthread_create(threadfn, data, -1, namefmt, args);
	va_end(args);
	return k;
}
#endif

void kthread_bind(struct task_struct *k, unsigned int cpu)
{
	task *t = task_of(k);
	if (!t->kt) {
		WARN(1, "kthread_bind: %s is not a kernel thread\n", k->comm);
		return;
	}
	pthread_mutex_lock(&t->lock);
	bool running = k->state == TASK_RUNNING;
	pthread_mutex_unlock(&t->lock);
	if (t->kt->woken.load() || running) {
		/* The kernel binds only threads that have not run yet. */
		WARN(1, "kthread_bind: %s is already running\n", k->comm);
		return;
	}
	cpu_set_t set;
	CPU_ZERO(&set);
	if (cpu < CPU_SETSIZE)
		CPU_SET(cpu, &set);
	/* A CPU the host does not let us use: the thread stays unpinned. */
	pthread_setaffinity_np(t->kt->thread, sizeof(set), &set);
	/* Under the sleep lock: the thread reads it in its first sleep. */
	pthread_mutex_lock(&t->lock);
	int was = t->bound_cpu;
	t->bound_cpu = (int)cpu;
	pthread_mutex_unlock(&t->lock);
	note_bound_cpu(was, -1);
	note_bound_cpu((int)cpu, 1);
}

void complete_and_exit(struct completion *comp, long code)
{
	task *t = current_task();

	/* only a kernel thread runs here without a caller to return to */
	if (!t || !t->kt)
		BUG();
	t->kt->exit_comp = comp;
	t->kt->exit_code = code;
	longjmp(t->kt->exit_jmp, 1);
}

int kthread_should_stop(void)
{
	task *t = current_task();
	return t->kt ? t->kt->should_stop.load() : 0;
}

int kthread_stop(struct task_struct *k)
{
	check_might_sleep(__builtin_return_address(0));
	task *t = task_of(k);
	kthread *kt = t->kt;
	if (!kt) {
		WARN(1, "kthread_stop: %s is not a kernel thread\n", k->comm);
		return -EINVAL;
	}
	{
		std::lock_guard<std::mutex> g(kt->lock);
		kt->stop_requested = true;
	}
	kt->should_stop.store(1);
	wake_up_process(k);
	int ret;
	{
		std::unique_lock<std::mutex> g(kt->lock);
		kt->exited_cv.wait(g, [kt] { return kt->exited; });
		ret = kt->result;
	}
	pthread_join(kt->thread, nullptr);
	task_destroy(t);
	delete kt;
	return ret;
}

} // extern "C"
