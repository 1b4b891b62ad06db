#ifndef KSIM_CLOCK_H
#define KSIM_CLOCK_H

/*
 * Host side of the simulated clock. The clock moves with host time and can
 * be advanced; an advance wakes every sleeping task at once, so each timed
 * wait, schedule_timeout() and msleep() sees the new time and ends or goes
 * on with the jiffies that remain. jiffies start 300 s before the unsigned
 * long wraps (see <linux/jiffies.h>, HZ = 250).
 */

#ifdef __cplusplus
extern "C" {
#endif

void ksim_clock_advance_ns(unsigned long long ns);
void ksim_clock_advance_ms(unsigned long long ms);
void ksim_clock_advance_seconds(unsigned long long seconds);
void ksim_clock_advance_days(unsigned long long days);

/* Nanoseconds since boot on the simulated clock (host time plus all advances). */
unsigned long long ksim_clock_ns(void);
/* The current jiffies (the value <linux/jiffies.h> shows). */
unsigned long ksim_clock_jiffies(void);
/* Everything the clock has been advanced by, in nanoseconds. */
unsigned long long ksim_clock_advanced_ns(void);

#ifdef __cplusplus
}
#endif

#endif
