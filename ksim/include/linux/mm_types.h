#ifndef _LINUX_MM_TYPES_H
#define _LINUX_MM_TYPES_H

#include <linux/list.h>
#include <linux/types.h>

struct ksim_page_block;

/* One page of memory; `virtual` is its address (there is no high memory in ksim). */
struct page {
	unsigned long flags;
	atomic_t _count;
	unsigned long private_data;
	void *virtual_addr;
	struct list_head lru;
	/* The allocation this page belongs to (page accounting). */
	struct ksim_page_block *ksim_block;
};

#endif
