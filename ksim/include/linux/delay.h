#ifndef _LINUX_DELAY_H
#define _LINUX_DELAY_H

#include <linux/kernel.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Sleeps on the simulated clock (an advance of the clock ends them at once). */
void msleep(unsigned int msecs);
unsigned long msleep_interruptible(unsigned int msecs);
/* Busy waits in host time: allowed in atomic context. */
void ksim_udelay(unsigned long usecs);

#ifdef __cplusplus
}
#endif

static inline void ssleep(unsigned int seconds)
{
	msleep(seconds * 1000);
}

#define udelay(n) ksim_udelay(n)
#define ndelay(n) ksim_udelay(((n) + 999) / 1000)
#define mdelay(n) ksim_udelay((unsigned long)(n)*1000)

#endif
