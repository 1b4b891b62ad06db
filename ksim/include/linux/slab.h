#ifndef _LINUX_SLAB_H
#define _LINUX_SLAB_H

#include <linux/gfp.h>
#include <linux/module.h>
#include <linux/types.h>

/*
 * kmalloc() and friends, with live counters (ksim/memory.h). Memory that is
 * not asked for with __GFP_ZERO starts filled with 0x5a, as slab poisoning
 * does, so reads of uninitialised fields show. A flag with __GFP_WAIT may
 * sleep and is caught in atomic context. Sizes past KMALLOC_MAX_SIZE fail.
 * The wrappers pass the calling module (THIS_MODULE), which the memory is
 * counted to (ksim/memory.h) and whose calls platform faults can fail.
 */
#define KMALLOC_MAX_SIZE (1UL << 22)
#define ZERO_SIZE_PTR ((void *)16)
#define ZERO_OR_NULL_PTR(x) ((unsigned long)(x) <= (unsigned long)ZERO_SIZE_PTR)

#ifdef __cplusplus
extern "C" {
#endif

void *ksim_kmalloc(size_t size, gfp_t flags, struct module *owner);
void *ksim_krealloc(const void *p, size_t new_size, gfp_t flags, struct module *owner);
void kfree(const void *objp);
size_t ksize(const void *objp);

#ifdef __cplusplus
}
#endif

static inline void *kmalloc(size_t size, gfp_t flags)
{
	return ksim_kmalloc(size, flags, THIS_MODULE);
}

static inline void *kzalloc(size_t size, gfp_t flags)
{
	return ksim_kmalloc(size, flags | __GFP_ZERO, THIS_MODULE);
}

static inline void *kcalloc(size_t n, size_t size, gfp_t flags)
{
	if (size != 0 && n > (size_t)-1 / size)
		return NULL;
	return ksim_kmalloc(n * size, flags | __GFP_ZERO, THIS_MODULE);
}

static inline void *krealloc(const void *p, size_t new_size, gfp_t flags)
{
	return ksim_krealloc(p, new_size, flags, THIS_MODULE);
}

#endif
