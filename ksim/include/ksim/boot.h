#ifndef KSIM_BOOT_H
#define KSIM_BOOT_H

/*
 * The simulated machine's life. ksim boots by itself on first use; calling
 * ksim_boot() early only fixes the moment (the clock starts then).
 * ksim_shutdown() unloads the loaded modules, newest first, and then runs the
 * services' shutdown hooks, newest first. A "crash" is simply ending the
 * process without it.
 */

#ifdef __cplusplus
extern "C" {
#endif

void ksim_boot(void);
void ksim_shutdown(void);
/* For ksim's services: fn(arg) runs at ksim_shutdown(). */
void ksim_register_shutdown_hook(void (*fn)(void *arg), void *arg);

/* Seeds get_random_bytes(), so a run can be repeated. */
void ksim_random_seed(unsigned long long seed);

/* Kernel threads alive now (comm NULL: all of them; otherwise those with exactly that comm). */
int ksim_kthread_count(const char *comm);
/* The CPU a kernel thread of that comm was bound to, -1 if unbound, -ENOENT if there is none. */
int ksim_kthread_cpu(const char *comm);
/*
 * A task's state, read under its lock: TASK_RUNNING (0), or the sleeping
 * state it is in. Lets a test wait until a task has gone to sleep.
 */
struct task_struct;
long ksim_task_state(struct task_struct *task);
/*
 * Whether the task is asleep inside the scheduler right now (its time-out,
 * if any, already fixed): a clock advance from now on counts for it.
 */
int ksim_task_sleeping(struct task_struct *task);
/* Gives the calling host thread's task a comm (a thread gets its host name otherwise). */
void ksim_set_task_comm(const char *comm);

#ifdef __cplusplus
}
#endif

#endif
