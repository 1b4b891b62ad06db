/*
 * zelsnap: fault injection, the hex dump and the rate-limit rule.
 */
#include <linux/errno.h>
#include <linux/jiffies.h>
#include <linux/kernel.h>
#include <linux/random.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/string.h>

#include "core/debug.h"

const struct error_injection_entry ei_table[] = {
    {QXEI_KMALLOC, &qxs_vars.ei_kmalloc_enabled, &qxs_vars.ei_kmalloc_rate},
    {QXEI_IOERROR, &qxs_vars.ei_ioerror_enabled, &qxs_vars.ei_ioerror_rate},
};

/*
 * Serialises every injection decision, so that a negative rate fails
 * exactly one of several concurrent callers. Taken from completions.
 */
static DEFINE_SPINLOCK(ei_lock);

BOOL error_injection(ei_id id)
{
	const struct error_injection_entry *e = NULL;
	unsigned long flags;
	unsigned int i;
	BOOL yes = FALSE;
	int rate;

	for (i = 0; i < ARRAY_SIZE(ei_table); i++) {
		if (ei_table[i].id == id) {
			e = &ei_table[i];
			break;
		}
	}
	if (!e)
		BUG();

	spin_lock_irqsave(&ei_lock, flags);
	if (qxs_read_once(*e->enabled)) {
		rate = qxs_read_once(*e->rate);
		if (rate > 99) {
			yes = TRUE;
		} else if (rate < 0) {
			/* one failure, then off until user space arms it again */
			yes = TRUE;
			qxs_write_once(*e->enabled, 0);
		} else if (rate > 0) {
			u16 v;

			get_random_bytes(&v, sizeof(v));
			yes = (v % 100) < rate;
		}
	}
	spin_unlock_irqrestore(&ei_lock, flags);
	return yes;
}

void *ei_kmalloc(size_t size, gfp_t flags)
{
	if (error_injection(QXEI_KMALLOC))
		return NULL;
	return kmalloc(size, flags);
}

int inject_io_error(int err)
{
	if (error_injection(QXEI_IOERROR))
		return -EIO;
	return err;
}

void __prnt_data(const char *LEVEL, void *buffer, int size)
{
	const unsigned char *p = (const unsigned char *)buffer;
	unsigned char l[16];
	int off, n, i;
	BOOL zero;

	printk("%s" QXS_NAME ": dump data %p size = %d\n", LEVEL, buffer, size);
	for (off = 0; off < size; off += 16) {
		n = min(16, size - off);
		memset(l, 0, sizeof(l));
		memcpy(l, p + off, n);

		zero = TRUE;
		for (i = 0; i < 16; i++) {
			if (l[i]) {
				zero = FALSE;
				break;
			}
		}
		if (zero)
			continue;
		printk("%s %04x: %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x "
		       "%02x "
		       "%02x %02x\n",
		       LEVEL, off, l[0], l[1], l[2], l[3], l[4], l[5], l[6], l[7], l[8], l[9],
		       l[10], l[11], l[12], l[13], l[14], l[15]);
	}
}

int qxs_ratelimit_step(struct qxs_ratelimit *rl, unsigned int window_secs)
{
	u64 now = get_jiffies_64();
	u64 window = (u64)window_secs * HZ;
	int n = qxs_read_once(rl->count);

	/* 64-bit jiffies do not wrap: the difference is the time that passed */
	if (n != 0 && now - qxs_read_once(rl->start) > window)
		n = 0;
	if (n == 0)
		qxs_write_once(rl->start, now);
	/* a count that reached the top stays there instead of wrapping back to a new window */
	if (n < INT_MAX)
		n++;
	qxs_write_once(rl->count, n);
	return n;
}

void qxs_unrecoverable(const char *func, const char *target_line, const char *name, u64 sector,
		       int size)
{
	/* a hookup's name (at most 255 characters) and the numbers */
	char line[320];

	qxs_write_once(qxs_vars.emergency_stop, 1);
	qxs_crit("unrecoverable error in %s()\n", func);
	if (!target_line)
		return;
	snprintf(line, sizeof(line), target_line, name, (unsigned long long)sector, size);
	qxs_crit("%s", line);
}
