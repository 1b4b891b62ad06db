/*
 * zelsnap: sets of chunk numbers, kept sorted in one array that doubles when
 * it is full. Members are only added; a set is freed with its owner.
 */
#include <linux/errno.h>
#include <linux/gfp.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/string.h>

#include "core/debug.h"
#include "hookup/hookup.h"

extern "C" {

void chunk_set_init(struct chunk_set *set)
{
	spin_lock_init(&set->lock);
	set->nr = 0;
	set->size = 0;
	set->chunks = NULL;
}

/* index of the first member not below k; caller holds the set's lock */
static unsigned int __chunk_set_find(struct chunk_set *set, pagechunk_t k)
{
	unsigned int lo = 0, hi = set->nr;

	lockdep_assert_held(&set->lock);
	while (lo < hi) {
		unsigned int mid = lo + (hi - lo) / 2;

		if (set->chunks[mid] < k)
			lo = mid + 1;
		else
			hi = mid;
	}
	return lo;
}

int chunk_set_add(struct chunk_set *set, pagechunk_t k)
{
	for (;;) {
		pagechunk_t *bigger, *old;
		unsigned int i, size;

		spin_lock(&set->lock);
		i = __chunk_set_find(set, k);
		if (i < set->nr && set->chunks[i] == k) {
			spin_unlock(&set->lock);
			return 0;
		}
		if (set->nr < set->size) {
			memmove(&set->chunks[i + 1], &set->chunks[i],
				(set->nr - i) * sizeof(set->chunks[0]));
			set->chunks[i] = k;
			qxs_store_release(set->nr, set->nr + 1);
			spin_unlock(&set->lock);
			return 0;
		}
		size = set->size ? set->size * 2 : 16;
		spin_unlock(&set->lock);

		/* grown outside the lock, which a sleeping allocation may not hold */
		if (size < 16 || size > ~0u / sizeof(pagechunk_t))
			return -ENOMEM;
		bigger = (pagechunk_t *)ei_kmalloc(size * sizeof(pagechunk_t), GFP_NOIO);
		if (!bigger)
			return -ENOMEM;
		spin_lock(&set->lock);
		old = NULL;
		if (size > set->size) {
			if (set->nr)
				memcpy(bigger, set->chunks, set->nr * sizeof(set->chunks[0]));
			old = set->chunks;
			set->chunks = bigger;
			set->size = size;
			bigger = NULL;
		}
		spin_unlock(&set->lock);
		kfree(old);
		kfree(bigger);
	}
}

BOOL chunk_set_contains(struct chunk_set *set, pagechunk_t k)
{
	BOOL found;
	unsigned int i;

	/* the common case, an empty set, takes no lock */
	if (!qxs_load_acquire(set->nr))
		return FALSE;
	spin_lock(&set->lock);
	i = __chunk_set_find(set, k);
	found = i < set->nr && set->chunks[i] == k;
	spin_unlock(&set->lock);
	return found;
}

void chunk_set_free(struct chunk_set *set)
{
	kfree(set->chunks);
	set->chunks = NULL;
	set->nr = 0;
	set->size = 0;
}

} /* extern "C" */
