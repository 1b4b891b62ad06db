/*
 * zelsnap: the module-wide record, its lock and the types every part of the
 * driver shares.
 */
#ifndef QXSNAP_H
#define QXSNAP_H

#include <linux/kernel.h>
#include <linux/mm.h>
#include <linux/rwsem.h>
#include <linux/spinlock.h>
#include <linux/types.h>

extern "C" {

#define QXS_NAME "zelsnap"

/* an int used as a boolean: 0 is false, anything else true */
typedef int BOOL;
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

/* 512-byte sectors; a chunk is one page of 8 sectors */
#define QXS_SECTOR_SHIFT 9
#define QXS_SECTOR_SIZE (1 << QXS_SECTOR_SHIFT)
#define QXS_CHUNK_SIZE 4096
#define QXS_CHUNK_SHIFT 3 /* sector -> chunk */
#define QXS_CHUNK_SECTORS (1 << QXS_CHUNK_SHIFT)

/* bytes to sectors, rounding a partial sector up */
#define BYTE_TO_SECTOR(b) (((u64)(b) + QXS_SECTOR_SIZE - 1) >> QXS_SECTOR_SHIFT)

static inline u64 byte_to_sector(u64 bytes)
{
	return bytes >> QXS_SECTOR_SHIFT;
}

static inline u64 sector_to_byte(u64 sect)
{
	return sect << QXS_SECTOR_SHIFT;
}

/*
 * Lock-free access to a shared word: the driver's one vocabulary for it.
 * qxs_read_once/qxs_write_once: one whole load or store and no ordering
 * (parameters, one-way flags such as emergency_stop, counters that are
 * written under their lock and read without it). qxs_load_acquire and
 * qxs_store_release: the store publishes what was written before it to the
 * load that sees it. qxs_xchg: stores and returns the old value, so that
 * exactly one of several racing tasks sees the change.
 */
#define qxs_read_once(x) __atomic_load_n(&(x), __ATOMIC_RELAXED)
#define qxs_write_once(x, v) __atomic_store_n(&(x), (v), __ATOMIC_RELAXED)
#define qxs_load_acquire(x) __atomic_load_n(&(x), __ATOMIC_ACQUIRE)
#define qxs_store_release(x, v) __atomic_store_n(&(x), (v), __ATOMIC_RELEASE)
#define qxs_xchg(x, v) __atomic_exchange_n(&(x), (v), __ATOMIC_ACQ_REL)

/*
 * Lock order, outermost first; a lock is taken only while holding locks
 * above it in its column, never the reverse:
 *
 *   qxs_all_hookups_lock (rwsem)      qxs_cache_lookup_mutex
 *     tr_info_lock (spin)               qxs_all_caches_lock
 *       a hookup's bo_lock (rwlock)       an entry's contexts_lock (irqsave)
 *
 *   the tracker's hdr_sem (semaphore; never taken under a hookup lock)
 *     the header entry's lock (rwsem)
 *       tr_info_lock
 *     qxs_all_hookups_lock (a failed re-dirtying disables the trackers)
 *   qxs_vars.bitmap_lock (rwsem)
 *     a cache entry's lock (rwsem; an I/O holds it for writing from its
 *       submission to its completion)
 *       the entry's contexts_lock (irqsave)
 *         an I/O context's gate (work on qxsw_imm runs here)
 *
 * Innermost, taken under any of the above and taking nothing themselves:
 * qxs_vars_lock (irqsave), qxs_bio_lock, the worker queues' locks, the
 * timing lock of the worker threads, exclude_regions_lock, ei_lock and the
 * rate-limit note locks.
 * Nothing sleeps under a spin lock; functions named __ expect the lock
 * their comment names and assert it.
 */

/* a chunk number: chunk k covers sectors 8k .. 8k+7 of its device */
typedef u64 pagechunk_t;

/* a range of sectors; nr_sects 0 is the empty range */
typedef struct sect_coverage {
	u64 start_sect;
	u64 nr_sects;
} sect_coverage;

/*
 * 16 bytes in the order of the hexadecimal digits of the text form; never
 * byte-swapped, stored on disk as in memory.
 */
typedef u8 uuid_t[16];

/*
 * The global record. Every module parameter is bound to one member (the
 * table in qxsvars.cpp). Locking: the statistics counters, the
 * active-cache counts and revert_in_progress change only under
 * qxs_vars_lock (interrupts saved: completions update them), the timing
 * counters under the worker threads' timing lock, current_cache_size under
 * qxs_all_caches_lock; all other members are plain words that their
 * writers store and their readers load without a lock (qxs_read_once,
 * qxs_write_once), and the parameter files read and write them at any time.
 */
struct qxs_vars_struct {
	const char *name;
	const char *description;
	char version[3]; /* major, minor, patch */
	int build;

	int emergency_stop;		 /* 0 -> 1 once, never back while loaded */
	int revert_stop;		 /* asks running revert threads to end */
	int revert_in_progress;		 /* running revert threads, qxs_vars_lock */
	struct rw_semaphore bitmap_lock; /* bit tests shared, sets/merges exclusive */

	int max_cache_limit;
	int cache_size_limit;
	int cache_extend_size;
	int cache_size_underlimit;
	int current_cache_size;
	int num_active_caches; /* qxs_vars_lock */
	int max_active_caches; /* qxs_vars_lock */

	unsigned int debug_flags;
	char *tracking_bitmap;
	int on_memory_bitmap;
	char *cmd_line;	 /* shows the controller's cmd_line text */
	char *cmd_error; /* shows the controller's cmd_error text */
	char *cdev_name;
	int cdev_major;
	int cdev_minor;
	char dump_target[256];
	int dump_current;

	/*
	 * Run time of the timed work functions in 10 ms units, and run counts:
	 * written by the worker threads under their timing lock, read without it.
	 */
	unsigned long ti_read_original;
	unsigned long ti_save_cow;
	unsigned long ti_qxsnap_map_work;
	unsigned long ti_read_from_original_2;
	unsigned long ti_read_from_snapshot_2;
	unsigned long ti_write_to_snapshot_2;
	unsigned long ct_read_original;
	unsigned long ct_save_cow;
	unsigned long ct_qxsnap_map_work;
	unsigned long ct_read_from_original_2;
	unsigned long ct_read_from_snapshot_2;
	unsigned long ct_write_to_snapshot_2;

	/* chunk I/O statistics, all under qxs_vars_lock */
	unsigned long ct_read;
	unsigned long ct_write;
	unsigned long ct_cache_hit;
	unsigned long ct_read_error;
	unsigned long ct_write_error;
	unsigned long recent_read_error;
	unsigned long recent_write_error;
	unsigned long io_error_threshold;

	int ei_kmalloc_enabled;
	int ei_kmalloc_rate;
	int ei_ioerror_enabled;
	int ei_ioerror_rate;

	int dont_cow_from_zelcopy; /* accepted and stored, nothing reads it */
	int snapshot_deactivated;
	int log_cache_extend;
	int force_continue_tracking_on_boot;
};

extern struct qxs_vars_struct qxs_vars;
extern spinlock_t qxs_vars_lock;

/* revert threads running now */
static inline int qxs_revert_threads(void)
{
	unsigned long flags;
	int n;

	spin_lock_irqsave(&qxs_vars_lock, flags);
	n = qxs_vars.revert_in_progress;
	spin_unlock_irqrestore(&qxs_vars_lock, flags);
	return n;
}

/* one zero-filled page for the life of the module; nothing writes into it */
extern struct page *__zeropage;
extern void *zeropage;

/*
 * The echo and the result of the last control command. The controller
 * writes them; every command operation stores its result in cmd_error.
 */
#define QXS_CMD_TEXT_SIZE 512
extern char cmd_line[QXS_CMD_TEXT_SIZE];
extern char cmd_error[QXS_CMD_TEXT_SIZE];

/* drops every value given at load for a member that only the driver writes */
void qxs_vars_reset_state(void);

/*
 * Cuts the first word off the writable, terminated text at *args: the first
 * blank (a space; a tab separates nothing) becomes NUL and *args moves past
 * it, trimmed at both ends; without a blank *args moves to the text's end.
 * Returns the word, or null for an empty word, a null args or a null *args
 * (then nothing changes). The words stay in the caller's buffer.
 */
char *get_first_word(char **args);

} /* extern "C" */

#endif /* QXSNAP_H */
