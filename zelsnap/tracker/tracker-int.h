/*
 * zelsnap: what the pieces of the tracker share among themselves.
 */
#ifndef QXS_TRACKER_INT_H
#define QXS_TRACKER_INT_H

#include <linux/semaphore.h>
#include <linux/string.h>
#include <linux/version.h>

#include "tracker/tracker.h"

/* a binary semaphore, by the name each kernel series gives it */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 36)
#define QXS_DEFINE_SEMAPHORE(name) DEFINE_SEMAPHORE(name)
#else
#define QXS_DEFINE_SEMAPHORE(name) DECLARE_MUTEX(name)
#endif

extern "C" {

/* cancel_tr_entry with tr_info_lock held */
void __cancel_tr_entry(struct tr_entry *ent);
/*
 * Cancels the slot and puts the tracker that runs in it, if any, into the
 * same state: no plane uuid and plane 0, so that no later switch or
 * read-out presents the dropped history as a change set. Caller holds
 * tr_info_lock.
 */
void __drop_tr_history(struct tr_entry *ent);
/* unhooks tr under the write lock and drops its registration reference if that worked */
void unhook_tracker(struct tracker_struct *tr);
/*
 * Called by the dispatcher for a tracked write before it goes down, in the
 * submitting task with no hookup lock held: makes sure the header on disk
 * says dirty (it may sleep for one header write).
 */
void tracker_before_write(void);

/*
 * A command's reply: "0" for err 0, else "<err> <message>" in cmd_error,
 * the message also logged after level (KERN_ERR ...) unless level is
 * null. Returns -err.
 */
int tr_reply(int err, const char *level, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

/* the reply "0" of a command that succeeded */
static inline int tr_reply_ok(void)
{
	strcpy(cmd_error, "0");
	return 0;
}

} /* extern "C" */

#endif /* QXS_TRACKER_INT_H */
