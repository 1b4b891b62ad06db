/*
 * zelsnap: the chunk cache. One global list of page-sized entries, most
 * recently used first, with a hash on (device, sector) beside it so that a
 * lookup costs no walk. Entries outlive their last reference: they are
 * found again without I/O, reused for other chunks from the least recently
 * used end, and freed only when the cache shrinks or the module stops.
 *
 * Reuse and shrinking walk a second list in the same order that leaves out
 * the parked entries: idle ones (no reference, no I/O) that are dirty or
 * failed, such as memory-only bitmap pages, which stay so until they are
 * used again or invalidated. A walk that meets such an entry parks it, so
 * that no later walk passes it again; a lookup that finds it, and an
 * invalidation, put it back in its place. The entries that are dirty or
 * failed are counted as their flags change, so the shrink check walks
 * nothing either.
 *
 * The locks nest as the driver's lock order (core/qxsnap.h) says. Nothing
 * sleeps under qxs_all_caches_lock; memory for a new entry is taken before
 * it.
 */
#include <linux/gfp.h>
#include <linux/kdev_t.h>
#include <linux/kernel.h>
#include <linux/list.h>
#include <linux/mm.h>
#include <linux/mutex.h>
#include <linux/slab.h>
#include <linux/spinlock.h>

#include "core/asyncio.h"
#include "core/cache_internal.h"
#include "core/debug.h"

LIST_HEAD(qxs_all_caches);
DEFINE_SPINLOCK(qxs_all_caches_lock);
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 16)
DEFINE_MUTEX(qxs_cache_lookup_mutex);
#define qxs_lookup_lock() mutex_lock(&qxs_cache_lookup_mutex)
#define qxs_lookup_unlock() mutex_unlock(&qxs_cache_lookup_mutex)
#define qxs_assert_lookup_locked() lockdep_assert_held(&qxs_cache_lookup_mutex)
#else
DECLARE_MUTEX(qxs_cache_lookup_mutex);
#define qxs_lookup_lock() down(&qxs_cache_lookup_mutex)
#define qxs_lookup_unlock() up(&qxs_cache_lookup_mutex)
/* the counting semaphore of these kernels has no holder to assert */
#define qxs_assert_lookup_locked()                                                                 \
	do {                                                                                       \
	} while (0)
#endif
int dynamic_cache_limit;

/* The candidates for reuse, most recently used first; guarded by qxs_all_caches_lock. */
LIST_HEAD(qxs_reuse_caches);

int qxs_caches_dirty_or_failed;

void qxs_cache_set_flags(struct qxs_cache *cache, unsigned long bits)
{
	unsigned long before = __atomic_fetch_or(&cache->flags, bits, __ATOMIC_ACQ_REL);

	qxs_cache_count_change(before, before | bits);
}

void qxs_cache_clear_flags(struct qxs_cache *cache, unsigned long bits)
{
	unsigned long before = __atomic_fetch_and(&cache->flags, ~bits, __ATOMIC_ACQ_REL);

	qxs_cache_count_change(before, before & ~bits);
}

/*
 * The cursor of qxs_get_dirtypersistent_cache: the entry it returned last,
 * or none. It holds no reference; __free_cache moves it back to the entry
 * before the one it frees, so that it never names freed memory.
 * Guarded by qxs_all_caches_lock.
 */
static struct qxs_cache *cur;

/* Hash chains on (device, sector); guarded by qxs_all_caches_lock. */
#define QXS_CACHE_HASH_BITS 14
#define QXS_CACHE_HASH_SIZE (1U << QXS_CACHE_HASH_BITS)
static struct qxs_cache *qxs_cache_hash[QXS_CACHE_HASH_SIZE];

/* a + b for b >= 0, stopping at INT_MAX */
static inline int qxs_add_sat(int a, int b)
{
	return a > INT_MAX - b ? INT_MAX : a + b;
}

static inline unsigned int qxs_cache_hashfn(struct block_device *bdev, u64 sector)
{
	u64 h = (sector >> QXS_CHUNK_SHIFT) ^ ((u64)(unsigned long)bdev * 0x9e3779b97f4a7c15ULL);

	h ^= h >> 31;
	h *= 0xbf58476d1ce4e5b9ULL;
	return (unsigned int)(h >> (64 - QXS_CACHE_HASH_BITS));
}

static void qxs_hash_add(struct qxs_cache *cache)
{
	struct qxs_cache **head =
	    &qxs_cache_hash[qxs_cache_hashfn(cache->pos.bdev, cache->pos.sector)];

	cache->hnext = *head;
	*head = cache;
}

static void qxs_hash_del(struct qxs_cache *cache)
{
	struct qxs_cache **pp =
	    &qxs_cache_hash[qxs_cache_hashfn(cache->pos.bdev, cache->pos.sector)];

	for (; *pp; pp = &(*pp)->hnext) {
		if (*pp == cache) {
			*pp = cache->hnext;
			cache->hnext = NULL;
			return;
		}
	}
	BUG();
}

static struct qxs_cache *qxs_hash_find(struct block_device *bdev, u64 sector)
{
	struct qxs_cache *c = qxs_cache_hash[qxs_cache_hashfn(bdev, sector)];

	for (; c; c = c->hnext)
		if (c->pos.bdev == bdev && c->pos.sector == sector)
			return c;
	return NULL;
}

static void qxs_cache_set_device(struct qxs_cache *cache, struct block_device *bdev)
{
	cache->devt = bdev->bd_dev;
	bdevname(bdev, cache->devname);
}

void cache_get(struct qxs_cache *cache)
{
	unsigned long flags;

	if (!cache)
		return;
	qxs_debug_cat(QXS_DBG_IO, "getting cache=%p ref_count=%d\n", cache,
		      atomic_read(&cache->ref_count));
	if (atomic_inc_return(&cache->ref_count) == 1) {
		spin_lock_irqsave(&qxs_vars_lock, flags);
		qxs_write_once(qxs_vars.num_active_caches, qxs_vars.num_active_caches + 1);
		if (qxs_vars.num_active_caches > qxs_vars.max_active_caches)
			qxs_write_once(qxs_vars.max_active_caches, qxs_vars.num_active_caches);
		spin_unlock_irqrestore(&qxs_vars_lock, flags);
	}
}

void cache_put(struct qxs_cache *cache)
{
	unsigned long flags;
	int n;

	if (!cache)
		return;
	qxs_debug_cat(QXS_DBG_IO, "putting cache=%p ref_count=%d\n", cache,
		      atomic_read(&cache->ref_count));
	n = atomic_dec_return(&cache->ref_count);
	BUG_ON(n < 0);
	/* the entry may be reused or freed from here on: no more touches */
	if (n == 0) {
		spin_lock_irqsave(&qxs_vars_lock, flags);
		qxs_write_once(qxs_vars.num_active_caches, qxs_vars.num_active_caches - 1);
		spin_unlock_irqrestore(&qxs_vars_lock, flags);
	}
}

char *qxs_buffer_addr(struct qxs_cache *cache)
{
	return cache->buffer;
}

struct qxs_cache *lookup_cache_entry(struct io_pos *pos)
{
	struct qxs_cache *cache;

	spin_lock(&qxs_all_caches_lock);
	cache = qxs_hash_find(pos->bdev, pos->sector);
	/* the reference is taken before the lock goes, so recycling cannot take it */
	if (cache)
		cache_get(cache);
	spin_unlock(&qxs_all_caches_lock);
	return cache;
}

/* Moves an entry to the front, parked or not; qxs_all_caches_lock held. */
static inline void __qxs_touch(struct qxs_cache *cache)
{
	lockdep_assert_held(&qxs_all_caches_lock);
	if (qxs_all_caches.next != &cache->ac_list)
		list_move(&cache->ac_list, &qxs_all_caches);
	if (cache->parked) {
		cache->parked = 0;
		list_add(&cache->reuse_list, &qxs_reuse_caches);
	} else if (qxs_reuse_caches.next != &cache->reuse_list) {
		list_move(&cache->reuse_list, &qxs_reuse_caches);
	}
}

/*
 * Idle, but dirty or failed: nothing but a new use (which finds it through
 * the lookup) or an invalidation can make it reusable again.
 */
static inline int qxs_cache_parkable(struct qxs_cache *cache)
{
	return !qxs_cache_refs(cache) && !qxs_cache_io_busy(cache) &&
	       (qxs_cache_flags(cache) & (CACHE_ERROR | CACHE_DIRTY));
}

static inline void __qxs_park(struct qxs_cache *cache)
{
	lockdep_assert_held(&qxs_all_caches_lock);
	list_del_init(&cache->reuse_list);
	cache->parked = 1;
}

/*
 * Puts a parked entry back among the candidates, in front of the next one
 * that follows it in the list; qxs_all_caches_lock held.
 */
static void __qxs_unpark(struct qxs_cache *cache)
{
	struct list_head *p;

	lockdep_assert_held(&qxs_all_caches_lock);
	for (p = cache->ac_list.next; p != &qxs_all_caches; p = p->next) {
		struct qxs_cache *next = list_entry(p, struct qxs_cache, ac_list);

		if (!next->parked) {
			list_add_tail(&cache->reuse_list, &next->reuse_list);
			cache->parked = 0;
			return;
		}
	}
	list_add_tail(&cache->reuse_list, &qxs_reuse_caches);
	cache->parked = 0;
}

void __qxs_cache_rebuild_reuse(void)
{
	struct qxs_cache *cache;

	lockdep_assert_held(&qxs_all_caches_lock);
	INIT_LIST_HEAD(&qxs_reuse_caches);
	list_for_each_entry(cache, &qxs_all_caches, ac_list)
	{
		cache->parked = qxs_cache_parkable(cache);
		if (cache->parked)
			INIT_LIST_HEAD(&cache->reuse_list);
		else
			list_add_tail(&cache->reuse_list, &qxs_reuse_caches);
	}
}

void touch_cache_entry(struct qxs_cache *cache)
{
	spin_lock(&qxs_all_caches_lock);
	__qxs_touch(cache);
	spin_unlock(&qxs_all_caches_lock);
}

struct qxs_cache *__allocate_new_cache(struct io_pos *pos)
{
	struct qxs_cache *cache;
	struct page *page;

	qxs_assert_lookup_locked();
	page = alloc_page(GFP_NOIO | __GFP_ZERO);
	if (!page)
		return NULL;
	cache = (struct qxs_cache *)ei_kmalloc(sizeof(*cache), GFP_NOIO);
	if (!cache) {
		qxs_err("__allocate_new_cache: kmalloc failed\n");
		__free_page(page);
		return NULL;
	}

	cache->pos = *pos;
	cache->page = page;
	cache->buffer = (char *)page_address(page);
	cache->flags = CACHE_INVALID;
	atomic_set(&cache->error, 0);
	INIT_LIST_HEAD(&cache->ac_list);
	atomic_set(&cache->ref_count, 0);
	INIT_LIST_HEAD(&cache->contexts);
	spin_lock_init(&cache->contexts_lock);
	init_rwsem(&cache->lock);
	cache->hnext = NULL;
	INIT_LIST_HEAD(&cache->reuse_list);
	cache->parked = 0;
	cache->io_in_flight = 0;
	qxs_cache_set_device(cache, pos->bdev);

	spin_lock(&qxs_all_caches_lock);
	list_add(&cache->ac_list, &qxs_all_caches);
	list_add(&cache->reuse_list, &qxs_reuse_caches);
	qxs_hash_add(cache);
	qxs_write_once(qxs_vars.current_cache_size, qxs_add_sat(qxs_vars.current_cache_size, 1));
	cache_get(cache);
	spin_unlock(&qxs_all_caches_lock);
	return cache;
}

/* Free for reuse: no holder, no I/O (its tail included), clean and not failed. */
static inline int qxs_cache_reusable(struct qxs_cache *cache)
{
	return !qxs_cache_refs(cache) && !qxs_cache_io_busy(cache) &&
	       !(qxs_cache_flags(cache) & (CACHE_ERROR | CACHE_DIRTY));
}

/* Called with qxs_all_caches_lock held; the least recently used reusable entry, or null. */
static struct qxs_cache *__qxs_recycle_cache(struct io_pos *pos)
{
	struct qxs_cache *cache, *prev;
	char newname[BDEVNAME_SIZE];

	lockdep_assert_held(&qxs_all_caches_lock);
	list_for_each_entry_safe_reverse(cache, prev, &qxs_reuse_caches, reuse_list)
	{
		if (!qxs_cache_reusable(cache)) {
			if (qxs_cache_parkable(cache))
				__qxs_park(cache);
			continue;
		}
		if (qxs_debug_on(QXS_DBG_IO)) {
			bdevname(pos->bdev, newname);
			qxs_debug_cat(QXS_DBG_IO, "recycle cache entry of %s %llx for %s %llx\n",
				      cache->devname, (unsigned long long)cache->pos.sector,
				      newname, (unsigned long long)pos->sector);
		}
		qxs_hash_del(cache);
		cache->pos = *pos;
		qxs_cache_set_device(cache, pos->bdev);
		qxs_hash_add(cache);
		qxs_cache_reset_flags(cache);
		INIT_LIST_HEAD(&cache->contexts);
		cache_get(cache);
		return cache;
	}
	return NULL;
}

struct qxs_cache *allocate_cache(struct io_pos *pos)
{
	struct qxs_cache *cache;
	char name[BDEVNAME_SIZE];
	int limit, maximum, step;

	spin_lock(&qxs_all_caches_lock);
	if (qxs_vars.current_cache_size < dynamic_cache_limit) {
		spin_unlock(&qxs_all_caches_lock);
		if (qxs_debug_on(QXS_DBG_IO)) {
			bdevname(pos->bdev, name);
			qxs_debug_cat(QXS_DBG_IO, "allocating new cache entry for %s %llx\n", name,
				      (unsigned long long)pos->sector);
		}
		return __allocate_new_cache(pos);
	}
	cache = __qxs_recycle_cache(pos);
	limit = dynamic_cache_limit;
	spin_unlock(&qxs_all_caches_lock);
	if (cache)
		return cache;

	maximum = qxs_read_once(qxs_vars.max_cache_limit);
	if (maximum && limit >= maximum) {
		qxs_err("cache size is exceeded its maximum limit\n");
		return NULL;
	}

	/* a step of less than one entry would let the cache grow past every limit unseen */
	step = max(qxs_read_once(qxs_vars.cache_extend_size), 1);
	if (qxs_read_once(qxs_vars.log_cache_extend)) {
		qxs_warn("extend cache size by %d\n", step);
		qxs_write_once(qxs_vars.log_cache_extend, 0);
	}
	/*
	 * A step is applied whole, so the limit may end above the maximum by
	 * less than a step; it saturates instead of wrapping to a negative
	 * limit that no maximum would stop.
	 */
	spin_lock(&qxs_all_caches_lock);
	qxs_write_once(dynamic_cache_limit, qxs_add_sat(dynamic_cache_limit, step));
	spin_unlock(&qxs_all_caches_lock);
	return __allocate_new_cache(pos);
}

struct qxs_cache *qxs_get_iocache(struct io_pos *pos)
{
	struct qxs_cache *cache;
	u64 capacity;

	if (pos->sector & (QXS_CHUNK_SECTORS - 1)) {
		qxs_err("unaligned I/O: sector=%llx dev(%d:%d)\n", (unsigned long long)pos->sector,
			MAJOR(pos->bdev->bd_dev), MINOR(pos->bdev->bd_dev));
		return NULL;
	}

	pos->size = QXS_CHUNK_SIZE;
	capacity = get_bdev_capacity(pos->bdev);
	if (pos->sector + QXS_CHUNK_SECTORS > capacity) {
		pos->size =
		    pos->sector < capacity ? (unsigned long)((capacity - pos->sector) << 9) : 0;
		qxs_warn("I/O size truncated to size=%lu sector=%llx dev(%d:%d)\n", pos->size,
			 (unsigned long long)pos->sector, MAJOR(pos->bdev->bd_dev),
			 MINOR(pos->bdev->bd_dev));
		if (!pos->size)
			return NULL;
	}

	/*
	 * A hit needs no mutex: the entry is referenced and moved to the front
	 * under the list lock at once. A miss looks again under the mutex,
	 * which it holds across the allocation, so that one chunk never gets
	 * two entries.
	 */
	spin_lock(&qxs_all_caches_lock);
	cache = qxs_hash_find(pos->bdev, pos->sector);
	if (cache) {
		cache_get(cache);
		__qxs_touch(cache);
	}
	spin_unlock(&qxs_all_caches_lock);
	if (cache)
		return cache;

	qxs_lookup_lock();
	cache = lookup_cache_entry(pos);
	if (!cache)
		cache = allocate_cache(pos);
	if (cache)
		touch_cache_entry(cache);
	qxs_lookup_unlock();
	return cache;
}

struct qxs_cache *qxs_find_iocache(struct io_pos *pos)
{
	struct qxs_cache *cache;

	spin_lock(&qxs_all_caches_lock);
	cache = qxs_hash_find(pos->bdev, pos->sector);
	spin_unlock(&qxs_all_caches_lock);
	return cache;
}

void qxs_put_iocache(struct qxs_cache *cache)
{
	cache_put(cache);
	shrink_cache_size();
}

/* Called with qxs_all_caches_lock held. */
int __free_cache(struct qxs_cache *cache)
{
	lockdep_assert_held(&qxs_all_caches_lock);
	if (qxs_cache_dirty_persistent(cache)) {
		qxs_warn(
		    "freeing cache (sector = %llx on dev(%d:%d)) is dirty and persistent. skip\n",
		    (unsigned long long)cache->pos.sector, MAJOR(cache->devt), MINOR(cache->devt));
		return 0;
	}
	__qxs_cache_free(cache);
	return 1;
}

void __qxs_cache_free(struct qxs_cache *cache)
{
	lockdep_assert_held(&qxs_all_caches_lock);
	if (cur == cache)
		cur = cache->ac_list.prev == &qxs_all_caches
			  ? NULL
			  : list_entry(cache->ac_list.prev, struct qxs_cache, ac_list);
	list_del(&cache->ac_list);
	if (!cache->parked)
		list_del(&cache->reuse_list);
	qxs_hash_del(cache);
	qxs_cache_count_change(qxs_cache_flags(cache), 0);
	qxs_write_once(qxs_vars.current_cache_size, qxs_vars.current_cache_size - 1);
	__free_page(cache->page);
	kfree(cache);
}

void shrink_cache_size(void)
{
	struct qxs_cache *cache, *prev;
	int target, underlimit;

	/* most releases end here, after two tests that take no lock */
	target = qxs_read_once(qxs_vars.cache_size_limit);
	underlimit = qxs_read_once(qxs_vars.cache_size_underlimit);
	if (!(target < qxs_read_once(dynamic_cache_limit) &&
	      qxs_read_once(qxs_vars.num_active_caches) < underlimit))
		return;

	if (!(qxs_read_once(qxs_caches_dirty_or_failed) +
		  qxs_read_once(qxs_vars.num_active_caches) <
	      underlimit))
		return;

	spin_lock(&qxs_all_caches_lock);
	/* a concurrent release may have shrunk the cache meanwhile */
	if (!(target < dynamic_cache_limit)) {
		spin_unlock(&qxs_all_caches_lock);
		return;
	}
	qxs_info("shrink cache size (current limit=%d, target limit=%d)\n", dynamic_cache_limit,
		 target);
	qxs_write_once(dynamic_cache_limit, max(qxs_vars.current_cache_size, target));

	for (cache = list_entry(qxs_reuse_caches.prev, struct qxs_cache, reuse_list);
	     &cache->reuse_list != &qxs_reuse_caches && dynamic_cache_limit > target;
	     cache = prev) {
		prev = list_entry(cache->reuse_list.prev, struct qxs_cache, reuse_list);
		if (!qxs_cache_reusable(cache)) {
			if (qxs_cache_parkable(cache))
				__qxs_park(cache);
			continue;
		}
		if (__free_cache(cache))
			qxs_write_once(dynamic_cache_limit, dynamic_cache_limit - 1);
	}

	qxs_info("    shrunk limit=%d\n", dynamic_cache_limit);
	qxs_debug("    currnet cache size = %d\n", qxs_vars.current_cache_size);
	qxs_write_once(qxs_vars.log_cache_extend, 1);
	spin_unlock(&qxs_all_caches_lock);
}

struct qxs_cache *qxs_get_dirtypersistent_cache(void)
{
	struct list_head *p;
	struct qxs_cache *cache;

	spin_lock(&qxs_all_caches_lock);
	if (list_empty(&qxs_all_caches)) {
		spin_unlock(&qxs_all_caches_lock);
		return NULL;
	}
	p = cur ? cur->ac_list.next : qxs_all_caches.next;
	for (; p != &qxs_all_caches; p = p->next) {
		cache = list_entry(p, struct qxs_cache, ac_list);
		if (qxs_cache_dirty_persistent(cache)) {
			cur = cache;
			/* its holder is about to write it: a candidate again */
			if (cache->parked)
				__qxs_unpark(cache);
			cache_get(cache);
			spin_unlock(&qxs_all_caches_lock);
			return cache;
		}
	}
	cur = NULL;
	spin_unlock(&qxs_all_caches_lock);
	return NULL;
}
