#ifndef _LINUX_GENHD_H
#define _LINUX_GENHD_H

#include <linux/kdev_t.h>
#include <linux/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct request_queue;
struct block_device;
struct module;

#define DISK_NAME_LEN 32

/* A partition record: the whole disk has one as well (part0, partno 0). */
struct hd_struct {
	sector_t start_sect;
	sector_t nr_sects;
	int partno;
};

struct block_device_operations {
	struct module *owner;
};

#define GENHD_FL_REMOVABLE 1
#define GENHD_FL_UP 16

/* A disk: its numbers (first_minor for the disk, the next minors - 1 for partitions). */
struct gendisk {
	int major;
	int first_minor;
	int minors;
	char disk_name[DISK_NAME_LEN];
	struct hd_struct part0; /* the whole disk as a partition record */
	const struct block_device_operations *fops;
	struct request_queue *queue;
	void *private_data;
	int flags;
	void *ksim_private; /* ksim: the disk's driver state */
};

static inline sector_t get_capacity(struct gendisk *disk)
{
	return disk->part0.nr_sects;
}

/* Changing the size of a disk others use is ksim's business (host API); kept for drivers. */
void set_capacity(struct gendisk *disk, sector_t size);

static inline dev_t disk_devt(struct gendisk *disk)
{
	return MKDEV(disk->major, disk->first_minor);
}

#ifdef __cplusplus
}
#endif

#endif
