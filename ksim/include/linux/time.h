#ifndef _LINUX_TIME_H
#define _LINUX_TIME_H

/* struct timespec and struct timeval are the host's (same layout as the kernel's). */
#include <linux/types.h>
#include <sys/time.h>
#include <time.h>

#define MSEC_PER_SEC 1000L
#define USEC_PER_MSEC 1000L
#define NSEC_PER_USEC 1000L
#define NSEC_PER_MSEC 1000000L
#define USEC_PER_SEC 1000000L
#define NSEC_PER_SEC 1000000000L

#ifdef __cplusplus
extern "C" {
#endif

/* Time of day on the simulated clock: the host's at boot, then moving with jiffies. */
void do_gettimeofday(struct timeval *tv);
void getnstimeofday(struct timespec *ts);
struct timespec current_kernel_time(void);
unsigned long get_seconds(void);

#ifdef __cplusplus
}
#endif

#endif
