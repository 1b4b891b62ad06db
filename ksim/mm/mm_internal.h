#ifndef KSIM_MM_INTERNAL_H
#define KSIM_MM_INTERNAL_H

/* Memory services that other parts of ksim share (not seen by modules). */
#include <stddef.h>

namespace ksim
{

const size_t FRAME_SIZE = 4096;

/* A page-aligned frame of FRAME_SIZE bytes, its contents undefined; null when memory is out. */
void *frame_alloc(void);
/* Gives a frame of frame_alloc() back (null: nothing). */
void frame_free(void *p);

} // namespace ksim

#endif
