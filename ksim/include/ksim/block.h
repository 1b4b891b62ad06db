#ifndef KSIM_BLOCK_H
#define KSIM_BLOCK_H

#include <stddef.h>

/* Host side of ksim's block layer: bio accounting and the freeze record. */

#ifdef __cplusplus
extern "C" {
#endif

/* Bios allocated and not yet freed, over all bio sets. */
long ksim_bio_live(void);

/*
 * While on, ordinary memory refuses bios: allocations from a bio set (of up to
 * 16 segments) are served by its reserve only - GFP_ATOMIC ones fail once it
 * is empty, sleeping ones wait for a bio of the set to be freed. bio_alloc()
 * draws on a general set with a reserve of 2; bio_kmalloc() fails.
 */
void ksim_bio_memory_short(int on);

/*
 * freeze_bdev()/thaw_bdev() calls in order, one line each: "freeze sda1\n",
 * "thaw sda1\n". Returns the length, or -ENOSPC when buf is too small.
 */
int ksim_freeze_record(char *buf, size_t len);
void ksim_freeze_record_clear(void);

#ifdef __cplusplus
}
#endif

#endif
