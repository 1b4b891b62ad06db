#ifndef _LINUX_HIGHMEM_H
#define _LINUX_HIGHMEM_H

#include <linux/kernel.h>
#include <linux/mm.h>
#include <linux/preempt.h>

/*
 * Every page is mapped, so kmap() is page_address(). kmap_atomic() raises
 * the preempt count until kunmap_atomic(), so a sleep in between is caught.
 */
enum km_type {
	KM_BOUNCE_READ,
	KM_SKB_SUNRPC_DATA,
	KM_SKB_DATA_SOFTIRQ,
	KM_USER0,
	KM_USER1,
	KM_BIO_SRC_IRQ,
	KM_BIO_DST_IRQ,
	KM_PTE0,
	KM_PTE1,
	KM_IRQ0,
	KM_IRQ1,
	KM_SOFTIRQ0,
	KM_SOFTIRQ1,
	KM_TYPE_NR
};

static inline void *kmap(struct page *page)
{
	might_sleep();
	return page_address(page);
}

static inline void kunmap(struct page *page)
{
}

static inline void *kmap_atomic(struct page *page, enum km_type type)
{
	pagefault_disable();
	return page_address(page);
}

static inline void kunmap_atomic(void *addr, enum km_type type)
{
	pagefault_enable();
}

static inline void flush_dcache_page(struct page *page)
{
}

static inline void clear_highpage(struct page *page)
{
	__builtin_memset(page_address(page), 0, PAGE_SIZE);
}

#endif
