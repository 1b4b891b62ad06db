#ifndef _LINUX_KTHREAD_H
#define _LINUX_KTHREAD_H

#include <linux/err.h>
#include <linux/sched.h>

/*
 * Kernel threads on host threads. A new thread sleeps until the first
 * wake_up_process(); kthread_bind() before that pins it to a host CPU.
 * kthread_stop() sets the stop request, wakes the thread and waits until its
 * function has returned; a thread that was never woken then returns -EINTR
 * without running its function. A thread whose function returns on its own
 * ends and is freed; it must not be stopped afterwards.
 */
#ifdef __cplusplus
extern "C" {
#endif

#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 39)
struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
					   const char namefmt[], ...)
    __attribute__((format(printf, 4, 5)));
#define kthread_create(threadfn, data, namefmt, ...)                                               \
	kthread_create_on_node(threadfn, data, -1, namefmt, ##__VA_ARGS__)
#else
struct task_struct *kthread_create(int (*threadfn)(void *data), void *data, const char namefmt[],
				   ...) __attribute__((format(printf, 3, 4)));
#endif
void kthread_bind(struct task_struct *k, unsigned int cpu);
int kthread_stop(struct task_struct *k);
int kthread_should_stop(void);

struct task_struct *ksim_kthread_create(int (*threadfn)(void *data), void *data, int node,
					const char *namefmt, va_list args);

#ifdef __cplusplus
}
#endif

#define kthread_run(threadfn, data, namefmt, ...)                                                  \
	({                                                                                         \
		struct task_struct *__k = kthread_create(threadfn, data, namefmt, ##__VA_ARGS__);  \
		if (!IS_ERR(__k))                                                                  \
			wake_up_process(__k);                                                      \
		__k;                                                                               \
	})

#endif
