/*
 * Inside ksim's block layer: the records behind block_device and gendisk, the
 * disk drivers' common part (accounting, faults, completions) and the helpers
 * that device-mapper and the user-level calls share.
 */
#ifndef KSIM_BLK_INTERNAL_H
#define KSIM_BLK_INTERNAL_H

#include <linux/blkdev.h>
#include <linux/fs.h>
#include <linux/genhd.h>
#include <linux/string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <sched.h>
#include <string>
#include <vector>

#include "../kernel/core.h"

namespace kblk
{

struct kdisk;

/* Counters of one device (whole disk or partition). */
struct io_counters {
	std::atomic<uint64_t> read_bios{0}, write_bios{0}, read_sectors{0}, write_sectors{0};
	void reset()
	{
		read_bios = write_bios = read_sectors = write_sectors = 0;
	}
};

/*
 * One device number: a whole disk (partno 0), a partition, or a placeholder
 * for a number no disk has (disk == nullptr). Reference counts, opens and the
 * exclusive holder are guarded by the registry lock.
 */
struct kpart {
	struct block_device bdev {
	};
	struct hd_struct hd {
	};
	struct inode inode {
	};
	char name[BDEVNAME_SIZE] = {};
	kdisk *disk = nullptr;
	int partno = 0;
	int refs = 0; /* bdget/lookup/open references */
	int openers = 0;
	void *holder = nullptr;
	int holders = 0;
	io_counters stats;
};

/* What differs between the drivers of disks. */
struct kdisk_driver {
	const char *kind;
	/* Stops the driver; no bio is in flight any more. */
	void (*destroy)(kdisk *d);
	/* Contents without I/O (whole sectors). */
	int (*peek)(kdisk *d, uint64_t sector, void *buf, size_t len);
	int (*poke)(kdisk *d, uint64_t sector, const void *buf, size_t len);
};

struct fault_rule {
	uint64_t start, nr; /* whole-disk sectors */
	int dir;
	int error;
	uint64_t after;	 /* matching bios that pass first */
	uint64_t times;	 /* failures before the rule retires; 0: no limit */
	uint32_t ppm;	 /* chance of failing, in a million */
	uint64_t rng;	 /* the draw's generator state */
	uint64_t seen;	 /* matching bios so far */
	uint64_t failed; /* bios failed so far */
};

/* A completion waiting to run: the bio, its result and the disk that ends it. */
struct completion_item {
	struct bio *bio;
	int error;
	kdisk *disk;
	/*
	 * The driver's transfer when it is still to make as the bio ends (a
	 * disk with a service model moves the data then, as a device's DMA
	 * does, not on the submitter's CPU): 0 or the bio's error.
	 */
	int (*transfer)(kdisk *d, struct bio *bio) = nullptr;
};

/*
 * A disk: its gendisk and queue, its partitions (parts[0] is the whole disk)
 * and the controls the host sets. Created and destroyed under the registry
 * lock; freed once removed and no partition record is referenced.
 */
struct kdisk {
	std::string name;
	struct gendisk gd {
	};
	struct request_queue queue {
	};
	std::atomic<kpart *> parts[16] = {}; /* slots change under the registry lock */
	std::atomic<int> nparts{0};
	std::vector<kpart *> detached; /* removed partitions still referenced */
	const kdisk_driver *drv = nullptr;
	void *drv_data = nullptr;
	bool is_file = false;
	bool is_dm = false;
	bool dynamic_major = false;
	/* Completion also advances bi_sector by the size and sets bi_size to 0. */
	bool advance_on_complete = false;
	std::atomic<bool> read_only{false};
	bool removed = false; /* registry lock */
	int openers = 0;      /* registry lock: opens of the disk or any partition */

	std::atomic<long> in_flight{0};

	std::mutex fault_mu;
	std::vector<fault_rule> faults;
	std::atomic<int> nfaults{0};
	std::atomic<unsigned> delay_us{0};
	/* Completions on the completion threads even without delay or hold. */
	std::atomic<bool> threaded{false};

	/* The service model (block/service.cpp): 0, or the time per 4 KiB moved. */
	std::atomic<unsigned> service_ns{0};
	std::mutex service_mu;
	std::vector<std::chrono::steady_clock::time_point> channels; /* when each falls free */

	std::mutex hold_mu;
	std::condition_variable hold_cv;
	std::atomic<bool> hold{false};
	std::deque<completion_item> held;
};

/* Copies a name into a fixed field, cut to fit and terminated. */
static inline void copy_name(char *dst, size_t size, const char *src)
{
	size_t n = strnlen(src, size - 1);
	memcpy(dst, src, n);
	dst[n] = 0;
}

/* The registry lock: device numbers, names, references and opens. */
extern std::mutex registry_mu;

/* Registry (block/registry.cpp). */
kpart *part_of(struct block_device *bdev);
/* Registers a new disk with its whole-disk record; the caller has filled gd and queue. */
int register_disk(kdisk *d);
/* Finds a device by name; registry lock held. */
kpart *find_by_name_locked(const std::string &name);
kdisk *find_disk_locked(const std::string &name);
/* Looks a device number up; takes a reference (a placeholder when unknown). */
kpart *get_by_dev(dev_t dev);
void put_part(kpart *p);
/* Opens a referenced device (consumes the reference on failure). */
int open_part(kpart *p, fmode_t mode, void *holder);
void close_part(kpart *p, fmode_t mode);
/* Unregisters a disk (with partitions, whose names go to *gone): -EBUSY when open or busy. */
int unregister_disk(kdisk *d, std::vector<std::string> *gone);
/* The named device with a reference (put_part() gives it back), or null. */
kpart *ref_by_name(const char *name);
std::vector<std::string> disk_names(); /* whole disks, not mapped devices */
std::vector<std::string> list_names();
/* A partition (partno 0: the lowest free number); its number or -errno. */
int add_partition(const char *disk, int partno, uint64_t start, uint64_t nr, kpart **out);
int remove_partition(kpart *p);
/* Allocates a dynamic block major. */
int alloc_dynamic_major();
void free_dynamic_major(int major);
void disk_init_common(kdisk *d, const char *name, int major, int first_minor, int minors,
		      uint64_t sectors);
void set_part_name(char *buf, const char *disk, int partno);
uint64_t part_sectors(const kpart *p);

/* Drivers' common path (block/driver.cpp). */
/* Counts a bio that reached the disk's driver and checks the fault rules: 0 or the error. */
int driver_accept(kdisk *d, struct bio *bio);
/* Ends a bio of the disk on a completion thread (held or delayed as the disk says). */
void driver_complete(kdisk *d, struct bio *bio, int error);
/*
 * Ends a bio whose transfer is done, at once in the calling task (still in
 * interrupt context), unless the disk's completions are held, delayed or
 * threaded: then as driver_complete().
 */
void driver_end_now(kdisk *d, struct bio *bio, int error);
/*
 * Leaves an accepted bio, its transfer not made, to the disk's service
 * model, which makes the transfer and ends the bio when its service time
 * has passed: whether it did (false: no service model, or completions held).
 */
bool driver_serve(kdisk *d, struct bio *bio, int (*transfer)(kdisk *d, struct bio *bio));
/* Ends it after the disk's service time, if it has a service model: whether it does. */
bool service_queue(kdisk *d, const completion_item &it, unsigned int bytes);

/* In-flight accounting over all disks and mapped devices (block/complete.cpp). */
void inflight_inc();
void inflight_dec();
/*
 * Queues a completion on the pool, after its delay; one that the host
 * released from a hold is not held again when its delay ends.
 */
void completion_queue(const completion_item &it, unsigned delay_us, bool released);
/* Queues a completion on the pool now. */
void completion_push(const completion_item &it);
/* Ends a bio in the calling thread, in interrupt context. */
void completion_run(const completion_item &it);

/* Timed ends (block/service.cpp). */
enum timed_end {
	END_DELAYED,  /* a delayed completion: to the pool, unless held by then */
	END_RELEASED, /* a released one with a delay: to the pool */
	END_SERVED,   /* the service model's end: on the timer thread, unless held by then */
};
void timer_add(std::chrono::steady_clock::time_point when, const completion_item &it,
	       timed_end how);
/* Keeps the completion back while the disk's completions are held: whether it did. */
bool driver_hold_back(kdisk *d, const completion_item &it);

/* A bio set of ksim's own (no platform fault applies). */
struct bio_set *bioset_create_internal(unsigned int pool_size, unsigned int front_pad);

/* Queue defaults (block/queue.cpp). */
void queue_init(struct request_queue *q, make_request_fn *fn, void *queuedata);
unsigned int queue_max_sectors_any(struct request_queue *q);
unsigned int queue_max_hw_sectors_any(struct request_queue *q);
unsigned int queue_max_segments_any(struct request_queue *q);

/* Drivers. */
int ramdisk_setup(kdisk *d);
int filedisk_setup(kdisk *d, const char *path, uint64_t *sectors);

/* The freeze record (block/bdev.cpp). */

/* Namespace hooks (fs/): device nodes under /dev. */
} // namespace kblk

/* The namespace's side, implemented in ksim/fs. */
int ksim_ns_add_devnode(const char *path, unsigned int mode, dev_t dev);
int ksim_ns_remove(const char *path);
/* Resolves a path (following links): 0 with mode and rdev, or -ENOENT/-ENOTDIR/-ELOOP. */
int ksim_ns_resolve(const char *path, unsigned int *mode, dev_t *rdev);

#endif
