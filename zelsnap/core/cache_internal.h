#ifndef ZELSNAP_CORE_CACHE_INTERNAL_H
#define ZELSNAP_CORE_CACHE_INTERNAL_H

/*
 * What the parts of the I/O module share among themselves and nobody else
 * needs: the flag word, the in-flight count of an entry, the raw
 * free of an entry and the completion side of a context.
 */

#include "core/asyncio.h"

extern "C" {

/* The flag word; its bits change with atomic bit operations. */
static inline unsigned long qxs_cache_flags(struct qxs_cache *cache)
{
	return qxs_load_acquire(cache->flags);
}

static inline int qxs_cache_dirty_persistent(struct qxs_cache *cache)
{
	return (qxs_cache_flags(cache) & (CACHE_DIRTY | CACHE_PERSISTENT)) ==
	       (CACHE_DIRTY | CACHE_PERSISTENT);
}

/*
 * The entries that are dirty or failed, kept as a running count so that
 * the shrink check needs no walk of the list. Every change of CACHE_DIRTY
 * or CACHE_ERROR goes through the three operations below, which see the
 * flag word before and after the change.
 */
extern int qxs_caches_dirty_or_failed;

static inline void qxs_cache_count_change(unsigned long before, unsigned long after)
{
	int was = (before & (CACHE_DIRTY | CACHE_ERROR)) != 0;
	int now = (after & (CACHE_DIRTY | CACHE_ERROR)) != 0;

	if (was != now)
		__atomic_add_fetch(&qxs_caches_dirty_or_failed, now ? 1 : -1, __ATOMIC_RELAXED);
}

/* Sets or clears flag bits atomically; any context. */
void qxs_cache_set_flags(struct qxs_cache *cache, unsigned long bits);
void qxs_cache_clear_flags(struct qxs_cache *cache, unsigned long bits);

/* Recycling and invalidation: CACHE_INVALID alone. */
static inline void qxs_cache_reset_flags(struct qxs_cache *cache)
{
	unsigned long before = qxs_xchg(cache->flags, (unsigned long)CACHE_INVALID);

	qxs_cache_count_change(before, CACHE_INVALID);
}

/*
 * After invalidation has reset entries: the reuse candidates again, every
 * entry but the parked ones in list order; qxs_all_caches_lock held.
 */
void __qxs_cache_rebuild_reuse(void);

/*
 * The reference count, read with acquire: whoever sees 0 and goes on to
 * reuse or free the entry sees everything its last holder did before.
 */
static inline int qxs_cache_refs(struct qxs_cache *cache)
{
	return qxs_load_acquire(cache->ref_count.counter);
}

/* An I/O is between its submission and the very end of its completion. */
static inline int qxs_cache_io_busy(struct qxs_cache *cache)
{
	return qxs_load_acquire(cache->io_in_flight) != 0;
}

static inline void qxs_cache_io_begin(struct qxs_cache *cache)
{
	__atomic_add_fetch(&cache->io_in_flight, 1, __ATOMIC_ACQ_REL);
}

/* The completion's last touch of the entry. */
static inline void qxs_cache_io_end(struct qxs_cache *cache)
{
	__atomic_sub_fetch(&cache->io_in_flight, 1, __ATOMIC_RELEASE);
}

/* Unlinks and frees an entry, whatever its flags; qxs_all_caches_lock held. */
void __qxs_cache_free(struct qxs_cache *cache);

/* Results of free_all_caches(), one pass of the stop. */
#define QXS_FREE_DONE 0
#define QXS_FREE_WAIT 1
#define QXS_FREE_TAIL 2

/* Sets up the I/O context side at the start of the I/O module. */
void qxs_iocontext_init(void);

/*
 * One I/O on cache counted in context has ended with err (0 or negative);
 * called by the completion under the entry's contexts_lock. Wakes the waiters and
 * queues the work item when it brings the count to 0; the context is not
 * touched after the count has fallen otherwise.
 */
void __qxs_context_io_done(struct qxs_cache *cache, struct qxs_io_context *context, int err);

#if ZELSNAP_RELEASE_CODE < KERNEL_VERSION(1, 0, 2)
/* Contexts started and not yet ended by their submitter, newest first. */
extern struct list_head qxs_all_iocontexts;
extern spinlock_t qxs_all_iocontexts_lock;
void print_all_pending_ios(void);
#endif

} /* extern "C" */

#endif /* ZELSNAP_CORE_CACHE_INTERNAL_H */
