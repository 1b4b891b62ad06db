/* Inside ksim's device-mapper: mapped devices, their tables, and the bio path. */
#ifndef KSIM_DM_INTERNAL_H
#define KSIM_DM_INTERNAL_H

#include <linux/device-mapper.h>

#include "../block/blk_internal.h"

#define DM_MAJOR 253

namespace kdm
{

struct mapped_device;

/* A device a table's targets opened with dm_get_device(). */
struct table_dev {
	struct dm_dev dev;
	struct dm_dev_internal entry; /* on table::dev_list */
	kblk::kpart *part;
	int count;
};

struct line_text {
	std::string type, args;
};

struct table {
	mapped_device *md = nullptr;
	std::vector<struct dm_target *> targets;
	std::vector<line_text> text;
	std::vector<table_dev *> devices;
	/* the same devices as the kernel's list, for dm_table_get_devices */
	struct list_head dev_list;
	fmode_t mode = FMODE_READ | FMODE_WRITE;
	/* dm_get_live_table references: the removal destroys the table after the last */
	std::atomic<int> holders{0};
	table()
	{
		INIT_LIST_HEAD(&dev_list);
	}
};

/*
 * A mapped device: its disk (dm-N) and its live table. It is the disk's
 * driver data and goes with the disk; `map` is cleared when the device is
 * removed, after which its bios fail.
 */
struct mapped_device {
	std::string name;
	char devname[16]; /* "253:0" */
	int minor = 0;
	kblk::kdisk *disk = nullptr;
	std::atomic<table *> map{nullptr};
};

/* The bio path (dm_io.cpp). */
int dm_make_request(struct request_queue *q, struct bio *bio);
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 32)
int dm_merge_bvec(struct request_queue *q, struct bvec_merge_data *bvm, struct bio_vec *biovec);
#endif
struct dm_target *find_target(table *t, sector_t sector);

} // namespace kdm

#endif
