/*
 * kmalloc on the host allocator. Each object carries a header with its size
 * and the module it was allocated for, so that kfree() keeps the counters
 * right whoever frees it, and a bad or repeated kfree() is caught.
 */
#include <mutex>
#include <stdlib.h>
#include <string.h>

#include <ksim/faults.h>
#include <ksim/memory.h>
#include <linux/gfp.h>
#include <linux/kernel.h>
#include <linux/slab.h>

#include "../kernel/core.h"

namespace
{

constexpr unsigned int MAGIC_LIVE = 0x6b6d616cu;  /* "kmal" */
constexpr unsigned int MAGIC_FREED = 0x66726565u; /* "free" */

// The alignment also rounds the size up to a multiple of 16 (36 bytes of fields become 48 on a
// 64-bit host), so the object behind the header keeps the 16-byte alignment of malloc().
struct alignas(16) header {
	header *prev, *next; /* in the owner's list of live objects, under a sanitizer */
	size_t size;
	ksim::owner *who;
	unsigned int magic;
};

#ifdef KSIM_ADDRESS_SANITIZER
void link_object(ksim::owner *who, header *h)
{
	ksim::spin_word_lock(&who->objects_lock);
	header *head = (header *)who->objects_head;
	h->prev = nullptr;
	h->next = head;
	if (head)
		head->prev = h;
	who->objects_head = h;
	ksim::spin_word_unlock(&who->objects_lock);
}

// An object without a predecessor is the list head, so the owner's head pointer moves on instead.
void unlink_object(ksim::owner *who, header *h)
{
	ksim::spin_word_lock(&who->objects_lock);
	if (h->prev)
		h->prev->next = h->next;
	else
		who->objects_head = h->next;
	if (h->next)
		h->next->prev = h->prev;
	ksim::spin_word_unlock(&who->objects_lock);
}
#else
void link_object(ksim::owner *, header *)
{
}
void unlink_object(ksim::owner *, header *)
{
}
#endif

ksim::split_counter live_objects;
ksim::split_counter live_bytes;

// Valid only for pointers that kmalloc_owned() took from malloc(); callers filter out null and
// ZERO_SIZE_PTR first, which have no header.
header *header_of(const void *p)
{
	return (header *)((char *)p - sizeof(header));
}

[[noreturn]] void bad_free(const void *p, const char *what)
{
	ksim::fatal_begin();
	printk(KERN_EMERG "BUG: kfree(%p): %s\n", p, what);
	ksim::log_stack(KERN_EMERG, 2);
	ksim::die();
}

} // namespace

namespace ksim
{

// With a null owner no faults are injected and only the global counters move. The sleep check
// comes before every early return, so a wrong context is noticed even when the allocation would
// fail.
void *kmalloc_owned(size_t size, gfp_t flags, owner *who, const void *caller)
{
	if (flags & __GFP_WAIT)
		check_might_sleep(caller);
	if (who && (flags & __GFP_WAIT))
		ksim_fault_maybe_stall(KSIM_FAULT_KMALLOC);
	if (who && ksim_fault_should_fail(KSIM_FAULT_KMALLOC))
		return NULL;
	if (!size)
		return ZERO_SIZE_PTR;
	// Checked before the header is added, so the sum below cannot wrap.
	if (size > KMALLOC_MAX_SIZE)
		return NULL;
	header *h = (header *)malloc(sizeof(header) + size);
	if (!h)
		return NULL;
	h->size = size;
	h->who = who;
	h->magic = MAGIC_LIVE;
	void *p = h + 1;
	memset(p, (flags & __GFP_ZERO) ? 0 : 0x5a, size);
	live_objects.add(1);
	live_bytes.add((long)size);
	if (who) {
		who->objects.add(1);
		who->bytes.add((long)size);
		link_object(who, h);
	}
	return p;
}

} // namespace ksim

extern "C" {

void *ksim_kmalloc(size_t size, gfp_t flags, struct module *owner)
{
	return ksim::kmalloc_owned(size, flags, ksim::owner_of_module(owner),
				   __builtin_return_address(0));
}

void kfree(const void *objp)
{
	if (ZERO_OR_NULL_PTR(objp))
		return;
	header *h = header_of(objp);
	if (h->magic == MAGIC_FREED)
		bad_free(objp, "object already freed");
	if (h->magic != MAGIC_LIVE)
		bad_free(objp, "not an object from kmalloc");
	// Marked before the memory goes back. The size and owner are still read from the header below,
	// so free() has to come last.
	h->magic = MAGIC_FREED;
	live_objects.add(-1);
	live_bytes.add(-(long)h->size);
	if (h->who) {
		unlink_object(h->who, h);
		h->who->objects.add(-1);
		h->who->bytes.add(-(long)h->size);
	}
	free(h);
}

// This is the size asked for, with no rounding up: kmalloc(100) gives 100.
size_t ksize(const void *objp)
{
	if (ZERO_OR_NULL_PTR(objp))
		return 0;
	return header_of(objp)->size;
}

// A new object is made even when shrinking, so the address changes. If the allocation fails, p
// stays valid and still belongs to the caller. Growing 100 to 200 bytes copies 100 and leaves the
// rest as kmalloc_owned() filled it; shrinking to 40 copies 40.
void *ksim_krealloc(const void *p, size_t new_size, gfp_t flags, struct module *owner)
{
	void *n = ksim::kmalloc_owned(new_size, flags, ksim::owner_of_module(owner),
				      __builtin_return_address(0));
	if (!n || ZERO_OR_NULL_PTR(n) || ZERO_OR_NULL_PTR(p))
		return n;
	size_t old = header_of(p)->size;
	memcpy(n, p, old < new_size ? old : new_size);
	kfree(p);
	return n;
}

void ksim_mem_counts(struct ksim_mem_counts *out)
{
	extern long ksim_live_pages(void);
	// The three sums are read one after another, so they are not one snapshot while other threads
	// allocate.
	out->objects = live_objects.sum();
	out->bytes = live_bytes.sum();
	out->pages = ksim_live_pages();
}

} // extern "C"
