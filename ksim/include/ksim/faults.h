#ifndef KSIM_FAULTS_H
#define KSIM_FAULTS_H

/*
 * Platform faults: make chosen calls of a kernel service fail, so that the
 * module's failure paths can be tested. A point is armed with "let skip
 * calls pass, then fail the next count calls" and disarms itself after that.
 *
 * The services call ksim_fault_should_fail() at their start and, when it
 * returns an error, fail with it as they would on a real failure (an
 * allocator returns NULL, kthread_create_on_node ERR_PTR(err), the others
 * return err). The kmalloc and alloc_page points count only calls made from
 * module code, so allocations of ksim's own services are never hit.
 */

#ifdef __cplusplus
extern "C" {
#endif

enum ksim_fault_point {
	KSIM_FAULT_KTHREAD_CREATE,	/* kthread_create_on_node / kthread_create */
	KSIM_FAULT_BIOSET_CREATE,	/* bioset_create */
	KSIM_FAULT_ALLOC_CHRDEV_REGION, /* alloc_chrdev_region */
	KSIM_FAULT_CDEV_ADD,		/* cdev_add */
	KSIM_FAULT_DM_REGISTER_TARGET,	/* dm_register_target */
	KSIM_FAULT_ALLOC_PAGE,		/* alloc_pages / alloc_page */
	KSIM_FAULT_KMALLOC,		/* kmalloc / kzalloc / kcalloc / kstrdup ... */
	KSIM_FAULT_NR
};

/*
 * Arms a point: after skip calls pass, the next count calls fail with err
 * (a negative errno; 0 means -ENOMEM). Re-arming replaces the old setting.
 */
void ksim_fault_inject(enum ksim_fault_point point, unsigned int skip, unsigned int count, int err);
void ksim_fault_clear(enum ksim_fault_point point);
void ksim_fault_clear_all(void);

/* For the services: 0 to go on, or the negative errno to fail this call with. */
int ksim_fault_should_fail(enum ksim_fault_point point);

/* Calls seen and failures injected at a point since start (never reset). */
unsigned long ksim_fault_calls(enum ksim_fault_point point);
unsigned long ksim_fault_hits(enum ksim_fault_point point);

/*
 * Stalls a call instead of failing it: the calling host thread's call at point, after
 * skip calls of its own have passed, sleeps until ksim_fault_unstall(point), as a
 * service that may sleep does when it sleeps for long (an allocation waiting for
 * memory to be reclaimed). Calls of other threads are neither counted nor stalled.
 * Only the sleeping forms of kmalloc stall (KSIM_FAULT_KMALLOC).
 */
void ksim_fault_stall(enum ksim_fault_point point, unsigned int skip);
/* Calls that sleep in a stall of point now. */
int ksim_fault_stalled(enum ksim_fault_point point);
/* Wakes the stalled calls of point and disarms its stall. */
void ksim_fault_unstall(enum ksim_fault_point point);
/* For the services that may sleep: sleeps here when a stall of point is due for this thread. */
void ksim_fault_maybe_stall(enum ksim_fault_point point);

/* Names for scripts: "kthread_create", "bioset_create", "alloc_chrdev_region",
 * "cdev_add", "dm_register_target", "alloc_page", "kmalloc". */
const char *ksim_fault_name(enum ksim_fault_point point);
/* The point of a name, or -ENOENT. */
int ksim_fault_lookup(const char *name);

#ifdef __cplusplus
}
#endif

#endif
