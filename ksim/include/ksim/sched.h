#ifndef KSIM_SCHED_H
#define KSIM_SCHED_H

#include <stdint.h>

/*
 * Host side of ksim's scheduling: how often work passed from one thread to
 * another. A hand-off is a wake-up of a sleeping task (wake_up_process and
 * everything built on it: semaphores, mutexes, completions, wait queues)
 * or a bio completion handed to a completion thread. It counts as on one
 * CPU when the waker runs on the host CPU that the woken thread is bound
 * to (or last ran on), and across CPUs otherwise.
 *
 * Counting costs the wake-ups something, so it starts with the first read
 * or reset of the counters and stays on from then on: a reader compares
 * two reads.
 */

#ifdef __cplusplus
extern "C" {
#endif

struct ksim_handoffs {
	uint64_t same_cpu;
	uint64_t cross_cpu;
};

void ksim_handoffs_read(struct ksim_handoffs *h);
void ksim_handoffs_reset(void);

/*
 * A preemption hook: called in a task wherever a preemptible kernel could
 * preempt it, at the release of a spin lock that leaves it preemptible with
 * interrupts on. A hook that sleeps there stands for the task being
 * preempted for that long. NULL (the default) for none.
 */
typedef void (*ksim_preempt_hook_t)(void);
void ksim_set_preempt_hook(ksim_preempt_hook_t fn);
/* For the services: a point where the calling task could be preempted. */
void ksim_preempt_point(void);

/* Tasks waiting for sem now: lets a test wait until a task has blocked on it. */
struct rw_semaphore;
int ksim_rwsem_waiters(struct rw_semaphore *sem);

#ifdef __cplusplus
}
#endif

#endif
