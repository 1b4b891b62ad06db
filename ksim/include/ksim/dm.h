#ifndef KSIM_DM_H
#define KSIM_DM_H

#include <stddef.h>

/*
 * Host side of device-mapper, as dmsetup reaches it. A mapped device NAME
 * appears as /dev/mapper/NAME and /dev/dm-N (bdevname "dm-N").
 * Calls return 0 (or a length) on success and a negative errno.
 */

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Creates NAME from a table: one or more lines (separated by '\n') of
 * "<start> <len> <target> <args...>", contiguous from sector 0. A
 * constructor's failure is returned (its ti->error is logged);
 * -EBUSY when NAME exists, -EINVAL for a bad line, an unknown target, a gap,
 * or an area beyond the end of a device the target uses.
 */
int ksim_dm_create(const char *name, const char *table);
/*
 * Destroys NAME (every target's destructor runs): -ENXIO unknown, -EBUSY
 * while it is open or a bio of it is in flight.
 */
int ksim_dm_remove(const char *name);
/* Removes every mapped device that is not open; -EBUSY if some were left. */
int ksim_dm_remove_all(void);
/*
 * The table, one "<start> <len> <target> <args>\n" line per target: the
 * target's status text where it has a status operation, else the arguments it
 * was created with.
 */
int ksim_dm_table(const char *name, char *buf, size_t len);
/* One "NAME\t(MAJOR:MINOR)\n" line per device, sorted by name, or "No devices found\n". */
int ksim_dm_ls(char *buf, size_t len);
/* The kernel name of NAME ("dm-0") into buf. */
int ksim_dm_devname(const char *name, char *buf, size_t len);

#ifdef __cplusplus
}
#endif

#endif
