#ifndef ZELSNAP_CORE_ASYNCIO_H
#define ZELSNAP_CORE_ASYNCIO_H

/*
 * The I/O module: opened block devices (qxs_io_handle), the global
 * page-sized chunk cache (qxs_cache) and asynchronous reads and writes of
 * cache entries grouped by I/O contexts (qxs_io_context).
 *
 * A typical use:
 *
 *	struct io_pos pos;
 *	struct qxs_io_context ctx;
 *	struct qxs_cache *c;
 *
 *	qxs_setpos(handle, sector, &pos);
 *	c = qxs_get_iocache(&pos);		(null: treat as a failed I/O)
 *	start_io_context(&ctx);
 *	__setup_work_on_endio(NULL, &ctx, NULL, NULL, NULL);
 *	qxs_aread(c, &ctx);
 *	end_io_context_wait(&ctx);
 *	if (!atomic_read(&c->error))
 *		use(qxs_buffer_addr(c));	(a failed read leaves zeros)
 *	qxs_put_iocache(c);
 */

#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/completion.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/genhd.h>
#include <linux/list.h>
#include <linux/mm.h>
#include <linux/mutex.h>
#include <linux/rwsem.h>
#include <linux/sched.h>
#include <linux/semaphore.h>
#include <linux/spinlock.h>
#include <linux/types.h>
#include <linux/version.h>
#include <linux/wait.h>
#include <linux/workqueue.h>

#include "core/qxsnap.h"
#include "core/qxsworker.h"

extern "C" {

struct hookup_device;
struct snapshot_struct;
struct tracker_struct;
struct ioh_bitmap;

/* ---- I/O handles and device geometry ---------------------------------- */

/* QXS_CHUNK_SIZE and QXS_CHUNK_SECTORS come from core/qxsnap.h. */
#define QXS_PATH_MAX 255

/*
 * The address of one chunk. The device is not owned by the position: the
 * handle that opened it keeps it open. size is 0 until qxs_get_iocache fills
 * it in (4096, less for the last chunk of a device).
 */
struct io_pos {
	struct block_device *bdev;
	u64 sector;
	unsigned long size;
};

/*
 * One opened block device. Its members never change after qxs_open, so any
 * number of users may share a handle without a lock; the owner closes it
 * when no user is left.
 */
struct qxs_io_handle {
	struct io_pos pos;
	int mode; /* FMODE_READ, FMODE_WRITE or both; never FMODE_EXCL */
	char path[QXS_PATH_MAX + 1];
};

struct qxs_io_handle *qxs_open(char *path, int mode, int invalidate);
void qxs_close(struct qxs_io_handle *handle, int invalidate);
struct io_pos *qxs_setpos(struct qxs_io_handle *handle, u64 sector, struct io_pos *out);
struct sect_coverage intersection(struct sect_coverage sc1, struct sect_coverage sc2);
u64 get_bdev_start_sect(struct block_device *bdev);
u64 get_bdev_capacity(struct block_device *bdev);

/* ---- chunk cache ------------------------------------------------------ */

#define CACHE_DIRTY 0x01
#define CACHE_INVALID 0x02
#define CACHE_ERROR 0x04
#define CACHE_PERSISTENT 0x08
#define CACHE_ON_MEMORY 0x10

/* Bit numbers of the flags above, for the atomic bit operations. */
#define CACHE_DIRTY_BIT 0
#define CACHE_INVALID_BIT 1
#define CACHE_ERROR_BIT 2
#define CACHE_PERSISTENT_BIT 3
#define CACHE_ON_MEMORY_BIT 4

/*
 * One entry of the global chunk cache.
 *
 * Locking: ac_list, hnext and the resets of pos and flags done by recycling
 * and invalidation are guarded by qxs_all_caches_lock; ref_count, error and
 * the flag bits change atomically; contexts is guarded by contexts_lock
 * (interrupts saved); lock is held for writing from the submission of an I/O
 * to its completion, and it is the completion handler that releases it (a
 * holder that changes the buffer while others may use it takes lock for
 * writing around the change, which orders it against the entry's I/O).
 * An entry that is referenced, has I/O in flight, or is dirty or failed is
 * never recycled or freed; a holder of a reference may use buffer freely.
 */
struct qxs_cache {
	struct io_pos pos;
	struct page *page;
	char *buffer;
	unsigned long flags;
	atomic_t error;
	struct list_head ac_list;
	atomic_t ref_count;
	struct list_head contexts;
	spinlock_t contexts_lock;
	struct rw_semaphore lock;

	/* Private to the I/O module. */
	struct qxs_cache *hnext; /* lookup hash chain on (device, sector) */
	/*
	 * The entry's place among the candidates for reuse: the entries of
	 * qxs_all_caches in the same order, less the parked ones (idle, but
	 * dirty or failed, which only a new use or an invalidation can change).
	 * Guarded by qxs_all_caches_lock, like ac_list.
	 */
	struct list_head reuse_list;
	int parked;
	/*
	 * Submissions whose completion has not finished yet. The completion
	 * handler drops it as its very last touch of the entry (release), and
	 * an entry is freed only when it reads 0 (acquire) with no reference.
	 */
	int io_in_flight;
	/* the device's number and name, so that no line reads a device that is gone */
	dev_t devt;
	char devname[BDEVNAME_SIZE];
};

struct qxs_cache *qxs_get_iocache(struct io_pos *pos);
struct qxs_cache *qxs_find_iocache(struct io_pos *pos);
void qxs_put_iocache(struct qxs_cache *cache);
void cache_get(struct qxs_cache *cache);
void cache_put(struct qxs_cache *cache);
void invalidate_caches(struct qxs_io_handle *handle);
struct qxs_cache *qxs_get_dirtypersistent_cache(void);
char *qxs_buffer_addr(struct qxs_cache *cache);
int qxs_io_init(void);
void qxs_io_term(void);

/* Inner steps, not static so that white-box tests can reach them. */
struct qxs_cache *lookup_cache_entry(struct io_pos *pos);
void touch_cache_entry(struct qxs_cache *cache);
struct qxs_cache *allocate_cache(struct io_pos *pos);
struct qxs_cache *__allocate_new_cache(struct io_pos *pos);
void shrink_cache_size(void);
int __free_cache(struct qxs_cache *cache);
int free_all_caches(void);

/* Module-wide cache state. */
extern struct list_head qxs_all_caches;
extern spinlock_t qxs_all_caches_lock;
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 16)
extern struct mutex qxs_cache_lookup_mutex;
#else
extern struct semaphore qxs_cache_lookup_mutex;
#endif
extern int dynamic_cache_limit;
extern struct bio_set *qx_bio_set;
extern spinlock_t qxs_bio_lock;

#define QXS_BIO_POOL_SIZE 16

/* ---- asynchronous I/O and I/O contexts -------------------------------- */

/*
 * A deferred completion work item: queued once on wq when its context
 * completes, or when the bio it is hung on completes. It is freed by the
 * work function that runs it (its argument), never by the I/O module.
 */
struct qxs_work_on_endio_struct {
	struct work_struct w;
	union {
		struct hookup_device *hk;
		struct snapshot_struct *ss;
		struct tracker_struct *tr;
	};
	struct qxs_io_context *context;
	struct bio *bio;
	void *bi_orig_private;
	bio_end_io_t *bi_orig_end_io;
	u64 bi_orig_sector;
	int bi_orig_size;
	int err;
	struct qxs_workqueue_struct *wq;
};

/*
 * A caller-owned group of asynchronous cache I/Os. num_pending_io_plus1 is
 * 1 (the submitter's own count) plus the I/Os in flight; whoever brings it
 * to 0 wakes the waiters on completed and queues work_on_endio. The I/O
 * module never allocates or frees a context, and no completion touches one
 * once its waiter may have returned, so a context may live in the waiter's
 * frame. By the time a context completes, each of its I/Os has released
 * its entry (the lock, the I/O's own reference and the bio).
 */
struct qxs_io_context {
	pid_t pid;
	atomic_t num_pending_io_plus1;
	wait_queue_head_t completed;
#if ZELSNAP_RELEASE_CODE < KERNEL_VERSION(1, 0, 2)
	struct list_head aic_list; /* link in qxs_all_iocontexts */
#endif
	struct qxs_work_on_endio_struct *work_on_endio;
	/* Set and read only by the dispatcher and the copy-on-write work. */
	struct ioh_bitmap *bitmap;
	struct completion *io_submitted;
	int *rtcode_make_request;
#if ZELSNAP_RELEASE_CODE < KERNEL_VERSION(1, 0, 2)
	/*
	 * The submitter has dropped its own count and waits: the count is then
	 * the I/Os in flight alone. Guarded by qxs_all_iocontexts_lock.
	 */
	int aic_waiting;
#endif
};

/* One I/O in flight on an entry, counted in context. */
struct context_list {
	struct qxs_io_context *context;
	struct list_head list;
};

void start_io_context(struct qxs_io_context *context);
int __setup_work_on_endio(struct hookup_device *hk, struct qxs_io_context *context, struct bio *bio,
			  work_func_t woe, struct qxs_workqueue_struct *wq);
void end_io_context(struct qxs_io_context *context);
void end_io_context_wait(struct qxs_io_context *context);
void qxs_aread(struct qxs_cache *cache, struct qxs_io_context *context);
void qxs_awrite(struct qxs_cache *cache, struct qxs_io_context *context);

/* Completion side; run in the block layer's completion context. */
void qxs_end_io(struct bio *bio, int err);
void woe_endio(struct bio *bio, int err);
void qxs_bio_destructor(struct bio *bio);
struct bio *__qxs_prepare_bio(int rw, struct qxs_cache *cache);

/* First time-out of end_io_context_wait, in seconds; doubled at each expiry. */
#define QXS_IO_TIMEOUT_SECS 100

} /* extern "C" */

#endif /* ZELSNAP_CORE_ASYNCIO_H */
