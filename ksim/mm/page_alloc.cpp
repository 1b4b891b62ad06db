/*
 * The page allocator: 2^order page-aligned pages with consecutive page
 * records, counted per owner like kmalloc objects.
 */
#include <stdlib.h>
#include <string.h>

#include <ksim/faults.h>
#include <linux/gfp.h>
#include <linux/kernel.h>
#include <linux/mm.h>

#include "../kernel/core.h"
#include "mm_internal.h"

// One allocation holds this and the records of its pages; pages[] is extended past its declared
// length, so neighbouring pages have neighbouring records.
struct ksim_page_block {
	unsigned int order;
	ksim::owner *who;
	void *mem;
	struct page pages[1];
};

namespace
{

ksim::split_counter live_pages;

// Does not return, and the callers count on that: they go on to use the page right after the
// check.
[[noreturn]] void bad_page(const struct page *page, const char *what)
{
	ksim::fatal_begin();
	printk(KERN_EMERG "BUG: Bad page state: %p: %s\n", (const void *)page, what);
	ksim::log_stack(KERN_EMERG, 2);
	ksim::die();
}

// Order 0 memory came from frame_alloc() and larger blocks from aligned_alloc(), so each must go
// back the same way.
void free_block(ksim_page_block *b)
{
	long n = 1L << b->order;
	live_pages.add(-n);
	if (b->who)
		b->who->pages.add(-n);
	if (b->order == 0)
		ksim::frame_free(b->mem);
	else
		free(b->mem);
	free(b);
}

} // namespace

extern "C" {

long ksim_live_pages(void)
{
	return live_pages.sum();
}

// Faults are injected only for allocations that have an owner; the simulator's own, with none,
// skip them.
struct page *ksim_alloc_pages(gfp_t gfp_mask, unsigned int order, struct module *owner)
{
	const void *caller = __builtin_return_address(0);
	if (gfp_mask & __GFP_WAIT)
		ksim::check_might_sleep(caller);
	ksim::owner *who = ksim::owner_of_module(owner);
	if (who && ksim_fault_should_fail(KSIM_FAULT_ALLOC_PAGE))
		return NULL;
	if (order > 10)
		return NULL;
	size_t n = (size_t)1 << order;
	// The struct already has one record, so order 2 (n = 4) adds room for three.
	auto *b =
	    (ksim_page_block *)calloc(1, sizeof(ksim_page_block) + (n - 1) * sizeof(struct page));
	if (!b)
		return NULL;
	b->mem = order == 0 ? ksim::frame_alloc() : aligned_alloc(PAGE_SIZE, n * PAGE_SIZE);
	if (!b->mem) {
		free(b);
		return NULL;
	}
	// Frames are reused with their old contents, so the memory is filled either way.
	memset(b->mem, (gfp_mask & __GFP_ZERO) ? 0 : 0x5a, n * PAGE_SIZE);
	b->order = order;
	b->who = who;
	for (size_t i = 0; i < n; i++) {
		struct page *p = &b->pages[i];
		p->virtual_addr = (char *)b->mem + i * PAGE_SIZE;
		p->ksim_block = b;
		INIT_LIST_HEAD(&p->lru);
	}
	// Only the first page carries the block's reference count; the others stay at 0 from calloc().
	atomic_set(&b->pages[0]._count, 1);
	live_pages.add((long)n);
	if (who)
		who->pages.add((long)n);
	return &b->pages[0];
}

// Drops one reference; the block is freed when the last one goes, so a page held through
// get_page() outlives this call.
void __free_pages(struct page *page, unsigned int order)
{
	if (!page || !page->ksim_block)
		bad_page(page, "not a page from alloc_pages");
	ksim_page_block *b = page->ksim_block;
	if (page != &b->pages[0])
		bad_page(page, "free of a page inside a block");
	if (order != b->order)
		bad_page(page, "freed with another order than allocated");
	if (atomic_read(&page->_count) <= 0)
		bad_page(page, "page already freed");
	if (atomic_dec_and_test(&page->_count))
		free_block(b);
}

// Leads from a page of a block to its first one: get_page() on page 5 of an order 3 block raises
// the count in pages[0].
static struct page *head_of(struct page *page)
{
	if (!page || !page->ksim_block)
		bad_page(page, "not a page from alloc_pages");
	return &page->ksim_block->pages[0];
}

void get_page(struct page *page)
{
	atomic_inc(&head_of(page)->_count);
}

int page_count(struct page *page)
{
	return atomic_read(&head_of(page)->_count);
}

void put_page(struct page *page)
{
	struct page *head = head_of(page);
	__free_pages(head, head->ksim_block->order);
}

} // extern "C"
