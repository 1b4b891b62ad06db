#ifndef _LINUX_COMPLETION_H
#define _LINUX_COMPLETION_H

#include <linux/wait.h>

/*
 * Completions: any task or completion context may complete one; waiters
 * sleep (might_sleep() checks apply). A completion may live on the waiter's
 * stack: complete() touches it for the last time before the waiter can
 * return.
 */
struct completion {
	unsigned int done;
	wait_queue_head_t wait;
};

#define COMPLETION_INITIALIZER(work)                                                               \
	{                                                                                          \
		0, __WAIT_QUEUE_HEAD_INITIALIZER((work).wait)                                      \
	}
#define COMPLETION_INITIALIZER_ONSTACK(work)                                                       \
	({                                                                                         \
		init_completion(&work);                                                            \
		work;                                                                              \
	})
#define DECLARE_COMPLETION(work) struct completion work = COMPLETION_INITIALIZER(work)
#define DECLARE_COMPLETION_ONSTACK(work) DECLARE_COMPLETION(work)

#ifdef __cplusplus
extern "C" {
#endif

void init_completion(struct completion *x);
void complete(struct completion *x);
void complete_all(struct completion *x);
void wait_for_completion(struct completion *x);
/* 0 on time-out, otherwise the jiffies left (at least 1). */
unsigned long wait_for_completion_timeout(struct completion *x, unsigned long timeout);
int wait_for_completion_interruptible(struct completion *x);
long wait_for_completion_interruptible_timeout(struct completion *x, unsigned long timeout);
int wait_for_completion_killable(struct completion *x);
/* Takes a completion without sleeping: 1 if one was there. */
bool try_wait_for_completion(struct completion *x);
bool completion_done(struct completion *x);

#ifdef __cplusplus
}
#endif

#define INIT_COMPLETION(x) ((x).done = 0)

#endif
