#ifndef _LINUX_MM_H
#define _LINUX_MM_H

#include <linux/kernel.h>
#include <linux/gfp.h>
#include <linux/mm_types.h>
#include <asm/page.h>
#include <asm/atomic.h>

static inline void *page_address(const struct page *page)
{
	return page->virtual_addr;
}

#define lowmem_page_address(page) page_address(page)
#define PageHighMem(page) 0
#define page_private(page) ((page)->private_data)
#define set_page_private(page, v) ((page)->private_data = (v))

static inline int page_count(struct page *page)
{
	return atomic_read(&page->_count);
}

static inline void get_page(struct page *page)
{
	atomic_inc(&page->_count);
}

#ifdef __cplusplus
extern "C" {
#endif

/* Drops a reference; the last one frees the page (and its allocation). */
void put_page(struct page *page);

#ifdef __cplusplus
}
#endif

#endif
