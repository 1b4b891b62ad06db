#ifndef _LINUX_GFP_H
#define _LINUX_GFP_H

#include <linux/kernel.h>
#include <linux/types.h>

/* Allocation flags (the kernel's values). Any flag with __GFP_WAIT may sleep. */
#define __GFP_DMA ((gfp_t)0x01u)
#define __GFP_HIGHMEM ((gfp_t)0x02u)
#define __GFP_DMA32 ((gfp_t)0x04u)
#define __GFP_MOVABLE ((gfp_t)0x08u)
#define __GFP_WAIT ((gfp_t)0x10u)
#define __GFP_HIGH ((gfp_t)0x20u)
#define __GFP_IO ((gfp_t)0x40u)
#define __GFP_FS ((gfp_t)0x80u)
#define __GFP_COLD ((gfp_t)0x100u)
#define __GFP_NOWARN ((gfp_t)0x200u)
#define __GFP_REPEAT ((gfp_t)0x400u)
#define __GFP_NOFAIL ((gfp_t)0x800u)
#define __GFP_NORETRY ((gfp_t)0x1000u)
#define __GFP_COMP ((gfp_t)0x4000u)
#define __GFP_ZERO ((gfp_t)0x8000u)
#define __GFP_NOMEMALLOC ((gfp_t)0x10000u)
#define __GFP_HARDWALL ((gfp_t)0x20000u)

#define GFP_NOWAIT ((gfp_t)0)
#define GFP_ATOMIC (__GFP_HIGH)
#define GFP_NOIO (__GFP_WAIT)
#define GFP_NOFS (__GFP_WAIT | __GFP_IO)
#define GFP_KERNEL (__GFP_WAIT | __GFP_IO | __GFP_FS)
#define GFP_TEMPORARY (__GFP_WAIT | __GFP_IO | __GFP_FS)
#define GFP_USER (__GFP_WAIT | __GFP_IO | __GFP_FS | __GFP_HARDWALL)
#define GFP_HIGHUSER (GFP_USER | __GFP_HIGHMEM)
#define GFP_DMA __GFP_DMA
#define GFP_DMA32 __GFP_DMA32

struct page;
struct module;

#ifdef __cplusplus
extern "C" {
#endif

/*
 * 2^order contiguous pages; the page records are consecutive too, so
 * page + i is the i-th page. NULL when memory (or an injected fault) says so.
 * Counted to the calling module, like kmalloc.
 */
struct page *ksim_alloc_pages(gfp_t gfp_mask, unsigned int order, struct module *owner);
void __free_pages(struct page *page, unsigned int order);

#ifdef __cplusplus
}
#endif

#include <linux/module.h>

static inline struct page *alloc_pages(gfp_t gfp_mask, unsigned int order)
{
	return ksim_alloc_pages(gfp_mask, order, THIS_MODULE);
}

#define alloc_page(gfp_mask) alloc_pages(gfp_mask, 0)
#define __free_page(page) __free_pages((page), 0)

#endif
