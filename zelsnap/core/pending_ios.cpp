/*
 * zelsnap: the dump of pending I/O that the releases before 1.0.2 write
 * when an I/O wait times out and when the I/O module stops with contexts
 * still registered. It walks the I/O module's own lists, so it lives with
 * them.
 */
#include <linux/version.h>

#if ZELSNAP_RELEASE_CODE < KERNEL_VERSION(1, 0, 2)

#include <linux/kernel.h>
#include <linux/list.h>
#include <linux/spinlock.h>

#include "core/asyncio.h"
#include "core/cache_internal.h"
#include "core/debug.h"

void print_all_pending_ios(void)
{
	struct qxs_io_context *context;
	struct qxs_cache *cache;
	struct context_list *link;
	unsigned long flags;

	qxs_info("scanning all I/O contexts...\n");
	spin_lock(&qxs_all_iocontexts_lock);
	list_for_each_entry(context, &qxs_all_iocontexts, aic_list)
	{
		/* a waiting submitter no longer holds its own count */
		int pending =
		    atomic_read(&context->num_pending_io_plus1) - (context->aic_waiting ? 0 : 1);

		qxs_info(" %d I/O pending (context:%p pid:%d)\n", pending, context,
			 (int)context->pid);
	}
	spin_unlock(&qxs_all_iocontexts_lock);

	qxs_info("scanning all I/O caches...\n");
	spin_lock(&qxs_all_caches_lock);
	list_for_each_entry(cache, &qxs_all_caches, ac_list)
	{
		qxs_info("  qxs_cache = %p sector = %llx flags = %lu on %s\n", cache,
			 (unsigned long long)cache->pos.sector, qxs_cache_flags(cache),
			 cache->devname);
		spin_lock_irqsave(&cache->contexts_lock, flags);
		list_for_each_entry(link, &cache->contexts, list)
		    qxs_info("    context = %p\n", link->context);
		spin_unlock_irqrestore(&cache->contexts_lock, flags);
	}
	spin_unlock(&qxs_all_caches_lock);
}

#endif
