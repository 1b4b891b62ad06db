#ifndef _LINUX_SCHED_H
#define _LINUX_SCHED_H

#include <asm/processor.h>
#include <linux/hardirq.h>
#include <linux/jiffies.h>
#include <linux/kernel.h>
#include <linux/list.h>
#include <linux/preempt.h>
#include <linux/smp.h>
#include <linux/types.h>

#define TASK_RUNNING 0
#define TASK_INTERRUPTIBLE 1
#define TASK_UNINTERRUPTIBLE 2
#define __TASK_STOPPED 4
#define __TASK_TRACED 8
#define EXIT_ZOMBIE 16
#define EXIT_DEAD 32
#define TASK_DEAD 64
#define TASK_WAKEKILL 128
#define TASK_WAKING 256
#define TASK_KILLABLE (TASK_WAKEKILL | TASK_UNINTERRUPTIBLE)
#define TASK_NORMAL (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE)
#define TASK_ALL (TASK_NORMAL | __TASK_STOPPED | __TASK_TRACED)

#define TASK_COMM_LEN 16
#define PF_KTHREAD 0x00200000

#define MAX_SCHEDULE_TIMEOUT LONG_MAX

struct bio_list;
struct ksim_task;

/*
 * A task: every host thread that enters ksim gets one (kernel threads at
 * creation, other threads when they first call in). `state` is changed only
 * through set_current_state() and the wake-up calls.
 */
struct task_struct {
	volatile long state;
	unsigned int flags;
	pid_t pid;
	pid_t tgid;
	char comm[TASK_COMM_LEN];
	/* Bios submitted from inside a make_request_fn, run after it returns (block layer). */
	struct bio_list *bio_list;
	/* Host-side state: the thread, its sleep lock and wake-up signal. */
	struct ksim_task *ksim;
};

#ifdef __cplusplus
extern "C" {
#endif

struct task_struct *get_current(void);

void ksim_set_current_state(long state);
void ksim_set_task_state(struct task_struct *tsk, long state);
/* Sleeps until woken or timeout jiffies have passed; returns the jiffies left (0 on time-out). */
long schedule_timeout(long timeout);
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_uninterruptible(long timeout);
long schedule_timeout_killable(long timeout);
void schedule(void);
/* Makes a sleeping task runnable; 1 if it was asleep (not running). */
int wake_up_process(struct task_struct *tsk);
int wake_up_state(struct task_struct *tsk, unsigned int state);
void yield(void);
int ksim_cond_resched(void);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
/*
 * `current` is an object rather than a macro, so that host code (the C++
 * library has members named `current`) can include this header.
 */
struct ksim_current_task {
	struct task_struct *operator->() const
	{
		return get_current();
	}
	operator struct task_struct *() const
	{
		return get_current();
	}
};
static constexpr ksim_current_task current = {};
#endif

#define set_current_state(state_value) ksim_set_current_state(state_value)
#define __set_current_state(state_value) ksim_set_current_state(state_value)
#define set_task_state(tsk, state_value) ksim_set_task_state(tsk, state_value)
#define cond_resched() ksim_cond_resched()

/* There are no signals in ksim: nothing is ever pending. */
static inline int signal_pending(struct task_struct *p)
{
	return 0;
}

static inline int fatal_signal_pending(struct task_struct *p)
{
	return 0;
}

static inline pid_t task_pid_nr(struct task_struct *tsk)
{
	return tsk->pid;
}

static inline char *get_task_comm(char *buf, struct task_struct *tsk)
{
	__builtin_memcpy(buf, tsk->comm, TASK_COMM_LEN);
	return buf;
}

#endif
