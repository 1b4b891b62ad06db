#ifndef KSIM_MEMORY_H
#define KSIM_MEMORY_H

/*
 * Host side of kmalloc and the page allocator: live counters, over all and
 * per module. An allocation belongs to the module whose code called
 * kmalloc/alloc_pages (by the caller's address); ksim's own memory is not
 * counted. When rmmod (or a failed init) leaves a module's allocations
 * behind, the loader logs
 *   "<3>ksim: module NAME leaked N object(s) (B bytes) and P page(s)"
 * and keeps the numbers for ksim_module_leaks().
 */

#ifdef __cplusplus
extern "C" {
#endif

struct ksim_mem_counts {
	long objects; /* kmalloc'd objects not yet freed */
	long bytes;   /* their requested sizes */
	long pages;   /* pages from alloc_pages not yet freed */
};

/* All live allocations made through the kernel API. */
void ksim_mem_counts(struct ksim_mem_counts *out);
/* Live allocations of a loaded module; -ENOENT if it is not loaded. */
int ksim_module_mem_counts(const char *module, struct ksim_mem_counts *out);
/*
 * What the last unload (or failed load) of the module left behind; all zero
 * after a clean one. -ENOENT if no module of that name was ever unloaded.
 */
int ksim_module_leaks(const char *module, struct ksim_mem_counts *out);
/* Number of unloads and failed loads so far that left allocations behind. */
long ksim_leak_reports(void);

#ifdef __cplusplus
}
#endif

#endif
