#ifndef _LINUX_MM_H
#define _LINUX_MM_H

#include <asm/atomic.h>
#include <asm/page.h>
#include <linux/gfp.h>
#include <linux/kernel.h>
#include <linux/mm_types.h>

static inline void *page_address(const struct page *page)
{
	return page->virtual_addr;
}

#define lowmem_page_address(page) page_address(page)
#define PageHighMem(page) 0
#define page_private(page) ((page)->private_data)
#define set_page_private(page, v) ((page)->private_data = (v))

#ifdef __cplusplus
extern "C" {
#endif

/*
 * References on the allocation a page belongs to (alloc_pages gives one);
 * the last put frees all of its pages.
 */
void get_page(struct page *page);
void put_page(struct page *page);
int page_count(struct page *page);

#ifdef __cplusplus
}
#endif

#endif
