#ifndef KSIM_DISK_H
#define KSIM_DISK_H

#include <stddef.h>
#include <stdint.h>

/*
 * Host side of ksim's disks: RAM disks and image-file disks, their
 * partitions, per-disk fault controls and I/O counters.
 *
 * Disks are named by the kernel's names: "sda", "sdb", ... (major 8, then 65..71,
 * 16 minors each), "loopN" (major 7, minor 16*N), any other lower-case name
 * (a dynamic major). Partitions are named after their disk: "sda1", and
 * "loop0p1" for a disk whose name ends in a digit. Every disk and partition
 * gets its node /dev/NAME in ksim's namespace.
 *
 * Every call returns 0 (or a count) on success and a negative errno.
 * A name may be a disk or a partition wherever it makes sense; sectors given
 * for a partition count from the partition's start. Fault rules, delays and
 * holds belong to the whole disk. Mapped devices ("dm-0") have counters and
 * fault rules too, but no delays, holds or contents of their own (-EINVAL).
 */

#ifdef __cplusplus
extern "C" {
#endif

struct block_device;

/* A RAM disk of `sectors` 512-byte sectors (0 allowed). -EEXIST, -EINVAL for a bad name. */
int ksim_disk_create(const char *name, uint64_t sectors);

/*
 * A disk backed by an image file, read and written asynchronously (io_uring).
 * Unlike a RAM disk, which ends a bio as it came, it ends one the way a
 * request-based disk does: bi_sector advanced past the range, bi_size 0.
 * The file is created when missing and sized to sectors * 512 bytes; existing
 * content is kept (a second run with the same file is a reboot of the disk).
 * KSIM_SIZE_OF_FILE takes the size of an existing file, in whole sectors
 * (-ENOENT when there is none). ksim_shutdown() removes every disk that is
 * not busy, after the mapped devices.
 */
#define KSIM_SIZE_OF_FILE ((uint64_t)-1)
int ksim_disk_create_file(const char *name, const char *path, uint64_t sectors);

/*
 * A partition with number partno (1..15; 0: the lowest free one); returns its
 * number. -ENOSPC past the disk end, -EBUSY overlapping another or number taken.
 */
int ksim_part_create(const char *disk, int partno, uint64_t start_sect, uint64_t nr_sects);

/*
 * Removes a disk with its partitions (or one partition). -EBUSY while any of
 * them is open (a module handle, a device-mapper table, an open node) or has
 * bios in flight; -ENOENT.
 */
int ksim_disk_remove(const char *name);
/* Removes every disk that is not busy; -EBUSY if some were left. */
int ksim_disk_remove_all(void);

/* Names of all disks and partitions, one per line, each disk followed by its partitions. */
int ksim_disk_list(char *buf, size_t len);

struct ksim_disk_info {
	char name[32];
	char disk[32]; /* the whole disk's name (== name for a disk) */
	unsigned int major, minor;
	int partno;	     /* 0 for the whole disk */
	uint64_t start_sect; /* 0 for the whole disk */
	uint64_t nr_sects;
	int is_file;
	int read_only;
	int openers; /* opens of this device (blkdev_get, open nodes) */
};
int ksim_disk_info(const char *name, struct ksim_disk_info *info);

/* The device's block_device (no reference: valid while the disk exists), or NULL. */
struct block_device *ksim_disk_bdev(const char *name);

/* A read-only disk refuses write opens with -EACCES. */
int ksim_disk_set_readonly(const char *name, int read_only);

/* Fault controls. dir: which bios a rule applies to. */
#define KSIM_IO_READ 1
#define KSIM_IO_WRITE 2
#define KSIM_IO_RW 3

/*
 * Every bio in direction dir that overlaps [start, start + nr) ends with
 * error (e.g. -EIO, -ENOSPC, -EPERM) without transferring data. Rules add up;
 * the first matching one wins.
 */
int ksim_disk_fail(const char *name, uint64_t start, uint64_t nr, int dir, int error);

/*
 * A rule that counts and draws: of the bios in direction dir that overlap
 * [start, start + nr), the first `after` pass; from then on each fails with
 * error with a chance of ppm in a million (KSIM_FAULT_ALWAYS: every one),
 * drawn from a generator seeded with seed, so that a run can be repeated;
 * after `times` failures (0: no limit) the rule lets every bio pass. A bio
 * that a rule lets pass goes on to the next rule.
 */
#define KSIM_FAULT_ALWAYS 1000000u
struct ksim_disk_fault {
	uint64_t start, nr;
	int dir;
	int error;
	uint64_t after;
	uint64_t times;
	uint32_t ppm;
	uint64_t seed;
};
int ksim_disk_add_fault(const char *name, const struct ksim_disk_fault *rule);
int ksim_disk_clear_faults(const char *name);

/* Each completion of the disk is delayed by usec microseconds of host time (0: none). */
int ksim_disk_set_delay(const char *name, unsigned int usec);

/*
 * A RAM disk ends a bio in the task that submitted it, as the kernel's RAM
 * disk driver does, unless its completions are held or delayed. While
 * threaded is on, its completions run on the completion threads instead, in
 * interrupt context, as a disk's interrupt handler would run them (a file
 * disk's always do).
 */
int ksim_disk_set_threaded(const char *name, int on);

/*
 * The service model of a RAM disk, like a solid-state disk: each bio takes
 * usec_per_4k microseconds per 4 KiB it moves (at least one), on the first
 * of `parallel` channels to fall free, and then ends on ksim's disk
 * interrupt thread; its data moves then, as a device's DMA moves it, not in
 * the submitter. 0 turns the model off. Held completions are held as ever
 * (a bio held at the end of its service moves its data when released); the
 * model replaces a delay. -EINVAL for a file disk or a mapped
 * device, or for parallel 0 with a service time.
 */
int ksim_disk_set_service(const char *name, unsigned int usec_per_4k, unsigned int parallel);

/*
 * While on, the disk's completions are kept back (the I/O itself has been
 * done, but for a bio of the service model that was under way) until
 * released; turning it off releases all of them.
 */
int ksim_disk_hold(const char *name, int on);
/* Releases the n oldest held completions (n < 0: all); returns how many. */
int ksim_disk_release(const char *name, int n);
/* Number of completions held now. */
int ksim_disk_held(const char *name);
/* Waits (host time) until at least n completions are held: 0 or -ETIMEDOUT. */
int ksim_disk_wait_held(const char *name, int n, unsigned int timeout_ms);

/*
 * Counters of the bios that reached the disk's driver (the request function
 * of the disk, whatever is installed in front of it); a partition counts the
 * bios that overlap it. Failed bios are counted too.
 */
struct ksim_io_stats {
	uint64_t read_bios;
	uint64_t write_bios;
	uint64_t read_sectors;
	uint64_t write_sectors;
};
int ksim_disk_stats(const char *name, struct ksim_io_stats *st);
int ksim_disk_reset_stats(const char *name);

/* Contents without I/O (not counted, no faults): whole sectors from `sector`. */
int ksim_disk_peek(const char *name, uint64_t sector, void *buf, size_t len);
int ksim_disk_poke(const char *name, uint64_t sector, const void *buf, size_t len);

/*
 * Waits (host time) until no bio is in flight on any disk or mapped device:
 * from the moment a driver accepts a bio until its completion has returned.
 * 0 or -ETIMEDOUT.
 */
int ksim_wait_io_idle(unsigned int timeout_ms);
long ksim_io_in_flight(void);

#ifdef __cplusplus
}
#endif

#endif
