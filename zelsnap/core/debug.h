/*
 * zelsnap: log lines, debug categories, rate limits and fault injection.
 */
#ifndef QXS_DEBUG_H
#define QXS_DEBUG_H

#include <linux/gfp.h>
#include <linux/kernel.h>

#include "core/qxsnap.h"

extern "C" {

/*
 * Categories of debug_flags. 0x1 switches debug lines on at all and alone
 * gives the general lines; every other category needs 0x1 as well.
 */
#define QXS_DBG_GENERAL 0x01 /* steps, bookkeeping */
#define QXS_DBG_INIT 0x02    /* failed start-up */
#define QXS_DBG_IO 0x04	     /* trace of the I/O path */
#define QXS_DBG_DUMP 0x08    /* hex dump of completed chunk I/O */
#define QXS_DBG_CDEV 0x10    /* control device and bitmap read-out */

/* debug_flags is re-read at every line, so a parameter write acts at once */
static inline unsigned int qxs_debug_flags(void)
{
	return qxs_read_once(qxs_vars.debug_flags);
}

static inline BOOL qxs_debug_on(unsigned int cat)
{
	unsigned int want = QXS_DBG_GENERAL | cat;

	return (qxs_debug_flags() & want) == want;
}

/*
 * "<7>zelsnap!func(line): ..." when 0x1 and the category's bit are set.
 * qxs_debug_at names another function and line: a step that one function
 * carries out for another logs under the name of the one it serves.
 */
#define qxs_debug_at(func, line, cat, fmt, ...)                                                    \
	do {                                                                                       \
		if (qxs_debug_on(cat))                                                             \
			printk(KERN_DEBUG QXS_NAME "!%s(%d): " fmt, func, line, ##__VA_ARGS__);    \
	} while (0)
#define qxs_debug_cat(cat, fmt, ...) qxs_debug_at(__func__, __LINE__, cat, fmt, ##__VA_ARGS__)

/* a general debug line: needs 0x1 only */
#define qxs_debug(fmt, ...) qxs_debug_cat(0, fmt, ##__VA_ARGS__)

/*
 * "<N>zelsnap: ..." at the levels the driver uses.
 *
 * The text of every log line is part of the driver's interface: user space
 * and support tools match them, misspellings included ("secotr",
 * "requried", "currnet", "oposite", "underlaying", "someone steal", "is
 * exceeded its maximum"). Never correct one.
 */
#define qxs_crit(fmt, ...) printk(KERN_CRIT QXS_NAME ": " fmt, ##__VA_ARGS__)
#define qxs_err(fmt, ...) printk(KERN_ERR QXS_NAME ": " fmt, ##__VA_ARGS__)
#define qxs_warn(fmt, ...) printk(KERN_WARNING QXS_NAME ": " fmt, ##__VA_ARGS__)
#define qxs_info(fmt, ...) printk(KERN_INFO QXS_NAME ": " fmt, ##__VA_ARGS__)

/*
 * Rate limit of one message or counter site. Each site keeps its own
 * record (a static at the site). qxs_ratelimit_step() counts one event and
 * returns the count in the current window, this event included: a message
 * site logs when it returns 1 (the first event, and the first after an
 * expired window); a counter site publishes the count. Windows are
 * compared in 64-bit jiffies, so they follow the kernel clock and a quiet
 * spell of any length (2^31 jiffies are 99 days on i386) ends a window.
 *
 * The record takes no lock: two events at the same instant on different
 * processors may both open a window. Sites that need exact counts step
 * under their own lock (the error counters step under qxs_vars_lock).
 */
struct qxs_ratelimit {
	int count;
	u64 start; /* jiffies_64 when the window opened */
};

#define QXS_RATELIMIT_INIT                                                                         \
	{                                                                                          \
		0, 0                                                                               \
	}
#define DEFINE_QXS_RATELIMIT(name) struct qxs_ratelimit name = QXS_RATELIMIT_INIT

#define QXS_WINDOW_DAY 86400  /* messages that could repeat for every request */
#define QXS_WINDOW_HOUR 3600  /* completion-path notes and the error counters */
#define QXS_WINDOW_NOTICE 100 /* the stop's notice on dirty cache entries */

int qxs_ratelimit_step(struct qxs_ratelimit *rl, unsigned int window_secs);

/*
 * An unrecoverable error: sets emergency_stop for good and logs
 * "<2>zelsnap: unrecoverable error in FUNC()". On the path of a request a
 * second level-2 line names the hookup, the sector and the size, in one of
 * the two texts below (the copy-on-write steps' spelling is their own);
 * target_line null logs the first line alone.
 */
#define QXS_TARGET_LINE " target=%s, sector=%llx, size=%d\n"
#define QXS_TARGET_LINE_COW " target=%s, secotr=%llx, size=%d\n"
void qxs_unrecoverable(const char *func, const char *target_line, const char *name, u64 sector,
		       int size);

/* fault-injection points */
typedef enum {
	QXEI_KMALLOC = 0, /* an allocation fails */
	QXEI_IOERROR = 1, /* a completed I/O reports an error */
} ei_id;

struct error_injection_entry {
	ei_id id;
	int *enabled; /* member of qxs_vars: on (non-zero) or off */
	int *rate;    /* member of qxs_vars: 0 never, 1-99 percent, >99 always, <0 once */
};

extern const struct error_injection_entry ei_table[];

BOOL error_injection(ei_id id);

/*
 * The allocator of every record the driver allocates; null on failure or
 * an injected failure. Callers pass GFP_NOIO; free with kfree().
 */
void *ei_kmalloc(size_t size, gfp_t flags);

/* -EIO when an injected I/O error fires, else err unchanged */
int inject_io_error(int err);

/* hex dump of size bytes, every line prefixed with LEVEL; all-zero lines are left out */
void __prnt_data(const char *LEVEL, void *buffer, int size);

} /* extern "C" */

#endif /* QXS_DEBUG_H */
