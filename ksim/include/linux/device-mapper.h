#ifndef _LINUX_DEVICE_MAPPER_H
#define _LINUX_DEVICE_MAPPER_H

#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/list.h>
#include <linux/types.h>
#include <linux/version.h>

#ifdef __cplusplus
extern "C" {
#endif

struct dm_target;
struct dm_table;
struct mapped_device;
struct gendisk;
struct module;

typedef enum { STATUSTYPE_INFO, STATUSTYPE_TABLE } status_type_t;

union map_info {
	void *ptr;
	unsigned long long ll;
	unsigned target_request_nr;
};

/*
 * The constructor gets the table line's arguments after the target name, split
 * at white space. It sets ti->private_, and ti->error when it fails.
 */
typedef int (*dm_ctr_fn)(struct dm_target *target, unsigned int argc, char **argv);
typedef void (*dm_dtr_fn)(struct dm_target *ti);

/*
 * map results: < 0 fails the bio with that error; DM_MAPIO_SUBMITTED: the
 * target has taken the bio and ends it itself with bio_endio(); DM_MAPIO_REMAPPED:
 * the target changed bi_bdev/bi_sector and device-mapper submits the bio.
 * The bio handed to map is device-mapper's own clone of the submitted bio,
 * with bi_sector counted from the start of the mapped device.
 */
typedef int (*dm_map_fn)(struct dm_target *ti, struct bio *bio, union map_info *map_context);
typedef int (*dm_endio_fn)(struct dm_target *ti, struct bio *bio, int error,
			   union map_info *map_context);
typedef int (*dm_status_fn)(struct dm_target *ti, status_type_t status_type, char *result,
			    unsigned int maxlen);

#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 32)
typedef int (*dm_merge_fn)(struct dm_target *ti, struct bvec_merge_data *bvm,
			   struct bio_vec *biovec, int max_size);
#endif

/* A device a target uses. */
struct dm_dev {
	struct block_device *bdev;
	fmode_t mode;
	char name[16];
};

#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 32)
typedef int (*iterate_devices_callout_fn)(struct dm_target *ti, struct dm_dev *dev, sector_t start,
					  sector_t len, void *data);
typedef int (*dm_iterate_devices_fn)(struct dm_target *ti, iterate_devices_callout_fn fn,
				     void *data);
#endif

struct target_type {
	u64 features;
	const char *name;
	struct module *module;
	unsigned version[3];
	dm_ctr_fn ctr;
	dm_dtr_fn dtr;
	dm_map_fn map;
	dm_endio_fn end_io;
	dm_status_fn status;
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 32)
	dm_merge_fn merge;
	dm_iterate_devices_fn iterate_devices;
#endif
	/* device-mapper's own link. */
	struct list_head list;
};

#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 19)
/* Limits a target puts on the bios of its mapped device. */
struct io_restrictions {
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 18)
	unsigned int max_sectors;
#else
	unsigned short max_sectors;
#endif
	unsigned short max_phys_segments;
	unsigned short max_hw_segments;
	unsigned short hardsect_size;
	unsigned int max_segment_size;
	unsigned long seg_boundary_mask;
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 18)
	/* Non-zero: the segments of a bio must not be clustered (0 allows it). */
	unsigned char no_cluster;
#endif
};
#endif

struct dm_target {
	struct dm_table *table;
	struct target_type *type;

	/* The target's sectors of the mapped device: [begin, begin + len). */
	sector_t begin;
	sector_t len;
#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 19)
	struct io_restrictions limits;
#endif
	/* Bios are never split inside a target by ksim: 0 */
	sector_t split_io;

	/*
	 * Target specific data: the kernel's `private`, which C++ reserves as a
	 * keyword, so its name here has a trailing underscore.
	 */
	void *private_;

	/* The constructor's explanation of its failure, logged by device-mapper. */
	char *error;
};

#define dm_target_offset(ti, sector) ((sector) - (ti)->begin)

#define DM_MAPIO_SUBMITTED 0
#define DM_MAPIO_REMAPPED 1
#define DM_ENDIO_INCOMPLETE 1
#define DM_ENDIO_REQUEUE 2
#define DM_MAPIO_REQUEUE DM_ENDIO_REQUEUE

/* -EEXIST when a target of that name is registered already. */
int dm_register_target(struct target_type *t);
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 32)
void dm_unregister_target(struct target_type *t);
#else
int dm_unregister_target(struct target_type *t);
#endif

/*
 * Opens a device for a target of a table (the device stays open until
 * dm_put_device()); ti->error is set on failure.
 */
int dm_get_device(struct dm_target *ti, const char *path, fmode_t mode, struct dm_dev **result);
void dm_put_device(struct dm_target *ti, struct dm_dev *d);

fmode_t dm_table_get_mode(struct dm_table *t);

/*
 * A device that a table's targets hold (dm_get_device), one entry on the
 * table's device list.
 */
struct dm_dev_internal {
	struct list_head list;
	struct dm_dev *dm_dev;
};

/*
 * The mapped device of a device number, with a reference (dm_put), or NULL
 * when dev is no mapped device. May sleep.
 */
struct mapped_device *dm_get_md(dev_t dev);
void dm_put(struct mapped_device *md);
/*
 * The live table of md with a reference that keeps it, and every device it
 * holds, from being destroyed (dm_table_put); NULL without one. May sleep.
 */
struct dm_table *dm_get_live_table(struct mapped_device *md);
void dm_table_put(struct dm_table *t);
/* The table's devices: a list of dm_dev_internal, fixed while the table is live. */
struct list_head *dm_table_get_devices(struct dm_table *t);
/* the mapped device a table belongs to, and its disk */
struct mapped_device *dm_table_get_md(struct dm_table *t);
struct gendisk *dm_disk(struct mapped_device *md);

#ifdef __cplusplus
}
#endif

#endif
