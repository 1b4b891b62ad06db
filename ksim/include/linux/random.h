#ifndef _LINUX_RANDOM_H
#define _LINUX_RANDOM_H

#include <linux/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Pseudo-random bytes; the host can seed the generator (ksim/boot.h) to repeat a run. */
void get_random_bytes(void *buf, int nbytes);
u32 random32(void);

#ifdef __cplusplus
}
#endif

#endif
