/*
 * zelsnap: the hookup layer. Hooked devices (snapshot sources and tracked
 * devices), the trampolines that take over their disks' request functions,
 * the write-interception dispatcher, exclude regions, chunk bitmaps and the
 * copy-on-write work items.
 */
#ifndef QXS_HOOKUP_H
#define QXS_HOOKUP_H

#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/completion.h>
#include <linux/list.h>
#include <linux/rwsem.h>
#include <linux/spinlock.h>
#include <linux/types.h>
#include <linux/workqueue.h>

#include "core/asyncio.h"
#include "core/ondisk.h"
#include "core/qxsnap.h"
#include "core/uuid.h"

extern "C" {

/* a block queue's request function: the trampolines, the saved originals */
typedef int (*MAKE_REQUEST_FN)(struct request_queue *q, struct bio *bio);

typedef enum hk_type {
	HK_SNAPSHOT = 0,
	HK_TRACKER = 1,
	HK_ANY = 2, /* lookup wildcard only, never the type of a hookup */
} hk_type;

#define HOOKUP_NAME_SIZE 256

struct hookup_device;
struct ioh_bitmap;

/*
 * What one kind of hookup does with the writes it captures and with its
 * bitmap. The snapshot target and the tracker each fill one table and set
 * it in every hookup they build; the hookup layer asks the table and
 * decides nothing by kind. A table never changes.
 */
struct hookup_ops {
	/* first step of a capture, queued when the capture's context ends */
	work_func_t capture_work;
	struct qxs_workqueue_struct *const *capture_wq;
	/*
	 * Copy-on-write: the write is held until the chunks it overwrites that
	 * are not saved yet have been copied to the backing device and marked.
	 * Otherwise the write goes down at once and its chunks are marked after.
	 */
	BOOL copy_on_write;
	/* skipped by the dispatcher while snapshots are deactivated */
	BOOL paused_while_deactivated;
	/* bitmap pages bear the handle's uuid: a page with another counts as empty */
	BOOL stamped_pages;
	/* a page with a bit set stays in the cache until it was written (CACHE_PERSISTENT) */
	BOOL persistent_pages;
	/*
	 * Called for a write that a hookup of this kind overlaps, before the
	 * write goes down, in the submitting task with no hookup lock held;
	 * may sleep. May be null.
	 */
	void (*before_write)(void);
	/* fills bm with hk's bitmap device, area start and uuid as they are now */
	void (*init_bitmap)(struct hookup_device *hk, struct ioh_bitmap *bm);
	/*
	 * Fills bm with the area that a read-out of hk shows (a tracker: the
	 * plane that dump_current selects); FALSE when hk has none to show.
	 */
	BOOL (*readout_bitmap)(struct hookup_device *hk, struct ioh_bitmap *bm);
	/*
	 * Copy-on-write: records chunk k as one whose pre-write contents could
	 * not be saved; 0, or -ENOMEM when it cannot be recorded.
	 */
	int (*chunk_unsaved)(struct hookup_device *hk, pagechunk_t k);
	/* at the last reference: closes what hk owns besides orig; may be null */
	void (*release)(struct hookup_device *hk);
	/*
	 * The conflict rule: TRUE when hk keeps data of its own (saved chunks,
	 * bitmaps, a header) on sectors that bdev covers. Nothing else may
	 * write there, and nothing may capture writes there. Called with
	 * qxs_all_hookups_lock held.
	 */
	BOOL (*uses_sectors)(struct hookup_device *hk, struct block_device *bdev);
};

/*
 * One hooked device. The snapshot target and the tracker embed it as the
 * first member of their records, so one list, one lookup and one reference
 * count serve both.
 *
 * Locking: list is changed only with qxs_all_hookups_lock held for writing
 * and walked with it held. o_master, o_sc and o_make_request_fn are set
 * once by hooking under that write lock and never change while the hookup
 * is registered. bm_offset (and a tracker's uu_current/uu_saved) change
 * only under bo_lock held for writing, which nests inside
 * qxs_all_hookups_lock. ref_count is atomic: one reference for the
 * registration, one per user outside the lock; the last hookup_put closes
 * the devices and frees the record. pinned, bit 0 set and cleared with
 * atomic bit operations (set also under the read lock): the hookup holds a
 * module reference, since a driver that replaced its disk's request
 * function calls into this module; given back when it is unhooked.
 */
struct hookup_device {
	hk_type type;
	const struct hookup_ops *ops; /* set by the builder, never changes */
	char name[HOOKUP_NAME_SIZE];
	struct list_head list;
	atomic_t ref_count;
	struct qxs_io_handle *orig;	   /* the hooked device, owned */
	struct block_device *o_master;	   /* its whole disk */
	sect_coverage o_sc;		   /* where orig lies on o_master */
	MAKE_REQUEST_FN o_make_request_fn; /* the disk queue's function before hooking */
	union {
		struct qxs_io_handle *cow;    /* snapshot: the COW device, owned */
		struct qxs_io_handle *bitmap; /* tracker: the tracking-bitmap device, shared */
	};
	u64 bm_offset; /* first sector of the chunk bitmap on cow/bitmap */
	rwlock_t bo_lock;
	unsigned long pinned;
};

/*
 * A device and every device below it through device-mapper tables: what a
 * write to it, or a read of it, may reach. Each device once; the devices
 * stay valid while the top one is open (each table holds the next ones).
 */
#define BDEV_REACH_MAX 16

struct bdev_reach {
	unsigned int nr;
	struct block_device *bdev[BDEV_REACH_MAX];
};

/*
 * A set of chunk numbers, sorted in one array; members are only added. lock
 * guards all three fields; nr is also read without it, to pass an empty set
 * by at no cost.
 */
struct chunk_set {
	spinlock_t lock;
	unsigned int nr;
	unsigned int size;
	pagechunk_t *chunks;
};

void chunk_set_init(struct chunk_set *set);
/* 0 or -ENOMEM; may sleep */
int chunk_set_add(struct chunk_set *set, pagechunk_t k);
BOOL chunk_set_contains(struct chunk_set *set, pagechunk_t k);
void chunk_set_free(struct chunk_set *set);

/*
 * The source device of a snapshot. unsaved: the chunks whose contents of
 * the moment of creation could not be saved; each is added before its bit
 * is set, so a read that finds the bit set also finds it here.
 */
struct snapshot_struct {
	struct hookup_device hk;
	/*
	 * on_memory_bitmap as it was when the snapshot was made: its bitmap
	 * pages live in memory only, or on the COW device, for its whole life.
	 */
	BOOL memory_bitmap;
	struct gendisk *disk; /* the snapshot device's own disk */
	/* what orig and cow reach: fixed for the snapshot's life, as its devices are open */
	struct bdev_reach orig_reach;
	struct bdev_reach cow_reach;
	struct chunk_set unsaved;
};

struct tr_entry;

/* a device under change tracking */
struct tracker_struct {
	struct hookup_device hk;
	uuid_t uu_current; /* plane uuid of the current plane, bo_lock */
	uuid_t uu_saved;   /* plane uuid of the previous plane, bo_lock */
	struct tr_entry *tr_ent;
	/* plane switches since the enable, bo_lock: a revert sees one that came meanwhile */
	u32 switches;
	/*
	 * A revert held off by "clear_dirtyflag" ended early and waits to be
	 * resumed; paused_switches is the switch count its merge began with.
	 * Both under tr_info_lock.
	 */
	BOOL revert_paused;
	u32 paused_switches;
};

/* every registered hookup, newest first */
extern struct list_head qxs_all_hookups;
/*
 * Hookups unhooked while work of theirs may still be in flight: they
 * capture nothing any more, but their devices stay theirs, so the conflict
 * checks see them until they are freed. Guarded by qxs_all_hookups_lock,
 * as qxs_all_hookups.
 */
extern struct list_head qxs_retired_hookups;
/* readers: dispatcher, lookups, listings; writers: hooking, unhooking, plane switches */
extern struct rw_semaphore qxs_all_hookups_lock;

void hookup_get(struct hookup_device *hk);
/* may close devices: never with a spin lock held */
void hookup_put(struct hookup_device *hk);
/* sleeps until the caller's own reference is the only one left */
void hookup_wait_sole(struct hookup_device *hk);
/*
 * After a successful __restore_hook, under the same hold of the write
 * lock: hk stays visible to the conflict checks (qxs_retired_hookups).
 */
void __hookup_retire(struct hookup_device *hk);
/*
 * Drops the registration reference of a retired hookup, which must be the
 * last: it is taken off the list and its devices are closed under the write
 * lock, so that no new hookup can take them before they are given back.
 */
void hookup_put_retired(struct hookup_device *hk);

/*
 * A name from user space begins with a letter, digit or punctuation
 * character as the kernel classifies them: printable ASCII but the blank,
 * and Latin-1 from 0xa1 on.
 */
static inline BOOL name_starts_graphic(const char *name)
{
	unsigned char c = (unsigned char)name[0];

	return (c > 0x20 && c < 0x7f) || c >= 0xa1;
}

/* lookups take no reference; the __ forms expect qxs_all_hookups_lock held */
struct hookup_device *__find_hookup_by_bdev(hk_type type, struct block_device *bdev);
struct hookup_device *find_hookup_by_bdev(hk_type type, struct block_device *bdev);
struct hookup_device *__find_hookup_by_name(hk_type type, const char *name);
struct hookup_device *find_hookup_by_name(hk_type type, const char *name);

/* "0\n" and the matching names, newest first, one per line; "2\n" for none */
void qxs_enum_hookups(hk_type type);

/*
 * A registered hookup that keeps data of its own on sectors of bdev (its
 * ops->uses_sectors), or null. Caller holds qxs_all_hookups_lock.
 */
struct hookup_device *__find_hookup_using(struct block_device *bdev);

/* two devices share sectors: the same whole disk and overlapping ranges on it */
static inline BOOL bdevs_overlap(struct block_device *a, struct block_device *b)
{
	sect_coverage sa, sb;

	if (a->bd_contains != b->bd_contains)
		return FALSE;
	sa.start_sect = get_bdev_start_sect(a);
	sa.nr_sects = get_bdev_capacity(a);
	sb.start_sect = get_bdev_start_sect(b);
	sb.nr_sects = get_bdev_capacity(b);
	return intersection(sa, sb).nr_sects != 0;
}

/* some device of r shares sectors with bdev */
static inline BOOL reach_meets(const struct bdev_reach *r, struct block_device *bdev)
{
	unsigned int i;

	for (i = 0; i < r->nr; i++) {
		if (bdevs_overlap(r->bdev[i], bdev))
			return TRUE;
	}
	return FALSE;
}

/* some device of a shares sectors with some device of b */
static inline BOOL reaches_meet(const struct bdev_reach *a, const struct bdev_reach *b)
{
	unsigned int i;

	for (i = 0; i < a->nr; i++) {
		if (reach_meets(b, a->bdev[i]))
			return TRUE;
	}
	return FALSE;
}

/* ---- trampolines and hooking ---- */

#define QXS_NR_HOOKS 64

/* one slot: its trampoline and the original function it stands for */
struct _hook_entry {
	MAKE_REQUEST_FN hook;
	MAKE_REQUEST_FN orig; /* null while free; never changes once set */
};

extern struct _hook_entry hook_table[QXS_NR_HOOKS];

/* slot standing for orig (scanned from 0), or -1 */
int find_by_orig(MAKE_REQUEST_FN orig);
/* slot for orig, taking the lowest free one if none stands for it; -1 when all are taken */
int add_hook(MAKE_REQUEST_FN orig);

/*
 * Registers hk on the disk of bdev (its orig device) and hooks the disk's
 * queue if no other hookup did. Caller holds qxs_all_hookups_lock for
 * writing. Refusals change nothing (hookup not linked, no slot taken, queue
 * untouched): -EEXIST when a hookup of the same kind is registered on bdev,
 * -ENOSPC when the disk needs a trampoline and all 64 slots stand for other
 * functions. Otherwise 0.
 */
int __hook_make_request_fn(struct block_device *bdev, struct hookup_device *hk);

/*
 * Unregisters hk and unhooks the queue when it was the disk's last hookup.
 * Caller holds qxs_all_hookups_lock for writing. TRUE: hk is unlinked and the
 * caller drops the registration reference after releasing the lock. FALSE:
 * another driver replaced the request function; hk stays registered for
 * good and keeps that reference.
 */
BOOL __restore_hook(struct block_device *bdev, struct hookup_device *hk);

/*
 * The queue of disk runs a function that is none of this module's
 * trampolines, yet a trampoline was called for it: another driver stacked
 * itself in front and calls into this module. A hookup of the disk takes a
 * module reference, so that the module cannot be unloaded under that
 * driver; none is taken once the unload has begun. Takes
 * qxs_all_hookups_lock for reading.
 */
void hookup_pin_stolen_disk(struct block_device *disk);

/*
 * At unload, after every owner has unhooked what it could: unhooks each
 * hookup still registered, waiting in 100 ms sleeps for as long as another
 * driver keeps its disk's request function (the module's code must stay
 * while that driver may call its trampoline). Takes qxs_all_hookups_lock.
 */
void hookup_unhook_all_at_unload(void);

/* ---- write interception ---- */

/* the dispatcher every trampoline calls with its slot's original function */
int qxs_make_request(struct request_queue *q, struct bio *bio, MAKE_REQUEST_FN orig_fn);

/* saved request function of the newest hookup on the disk bdev, or null */
MAKE_REQUEST_FN get_original_make_request(struct block_device *bdev);

/* ---- exclude regions ---- */

/* one excluded range, kept in sectors of the whole disk */
struct exclude_region {
	struct block_device *bdev;   /* the device named in the command */
	struct block_device *master; /* its whole disk: the key of the test */
	sect_coverage sc;	     /* range on master */
	struct list_head list;
};

/*
 * Newest first. Guarded by exclude_regions_lock: shared by is_excluded,
 * exclusive for insertion and removal; a region is freed only after it was
 * unlinked under the lock.
 */
extern struct list_head exclude_regions;
extern rwlock_t exclude_regions_lock;

/* command "exclude_region": sc relative to dev; result in cmd_error */
void qxs_add_exclude_region(const char *dev, sect_coverage sc);
/* frees every region and logs that they are gone */
void qxs_remove_exclude_regions(void);
/*
 * bdev a whole disk, sc in its sectors. entire: TRUE when sc lies wholly
 * inside one region; otherwise TRUE when it meets any region.
 */
BOOL is_excluded(struct block_device *bdev, sect_coverage sc, BOOL entire);

/* ---- chunk bitmaps ---- */

/* the page layout (bitmap_chunk) and the area sizes: core/ondisk.h */

/*
 * A copy of one hookup's bitmap state at one moment: a plane switch after
 * it was made does not change it.
 */
struct ioh_bitmap {
	struct qxs_io_handle *ioh; /* device holding the pages: cow or bitmap */
	hk_type type;
	const struct hookup_ops *ops; /* of the hookup the handle was made for */
	u64 offset;		      /* start sector of the area */
	uuid_t uuid;		      /* tracker: the plane uuid; snapshot: unused */
	BOOL memory_only;	      /* the pages live in memory only, never on ioh */
};

/* fills bm from hk as it is now (hk's ops->init_bitmap) */
void init_bitmap_io_handle(struct hookup_device *hk, struct ioh_bitmap *bm);
/*
 * A handle on the heap for one intercepted write of nr_chunks chunks (a
 * copy-on-write handle also keeps which of them the copy-on-write
 * pre-read); null on no memory, logged.
 */
struct ioh_bitmap *create_bitmap_io_handle(struct hookup_device *hk, u64 nr_chunks);
void free_bitmap_io_handle(struct ioh_bitmap *bm);

/*
 * The bitmap page at sect_nr of bm's device, read through the chunk cache:
 * the one page fetch of the bit tests, the bit sets and the read-out. A
 * page of a memory-only handle is marked so first, so an untouched page
 * reads as zeros without device I/O. 0 with a referenced entry in *cp,
 * -ENOMEM when the cache gives no entry, or the error of the page's read.
 */
int bitmap_read_page(struct ioh_bitmap *bm, u64 sect_nr, struct qxs_cache **cp);
/* the page's bits are the handle's plane (its stamp matches); caller holds bitmap_lock */
BOOL __bitmap_page_counts(struct ioh_bitmap *bm, struct bitmap_chunk *page);

/* first sector of page bm_chunk of the area: its start rounded up to a chunk */
static inline u64 bm_page_sector(const struct ioh_bitmap *bitmap, u64 bm_chunk)
{
	u64 start = (bitmap->offset + QXS_CHUNK_SECTORS - 1) & ~(u64)(QXS_CHUNK_SECTORS - 1);

	return start + bm_chunk * QXS_CHUNK_SECTORS;
}
void calc_bitmap_position(pagechunk_t chunk, u64 *bm_chunk, u32 *offset_in_chunk, u32 *bit);
/* test (track false) or set one bit of the page at sect_nr */
BOOL __track_sub(struct ioh_bitmap *bitmap, u64 sect_nr, u32 offset_in_chunk, u32 bit, BOOL track);
void __track(pagechunk_t chunk, struct ioh_bitmap *bitmap);
BOOL __is_tracked(pagechunk_t chunk, struct ioh_bitmap *bitmap);
/* every chunk the bio's range (sectors of the original device) touches is marked */
BOOL __is_bio_tracked(struct bio *bio, struct hookup_device *hk);

/* frees a finished write's I/O context and its own item; never sleeps */
void cleanup_work(struct work_struct *w);

/*
 * The chunks a sector range touches: sets *first and *last and returns TRUE,
 * or returns FALSE for an empty range (logging an empty range at sector 0).
 */
BOOL pagechunk_range(u64 base, u64 length, pagechunk_t *first, pagechunk_t *last);

/* walks chunk (a pagechunk_t lvalue) over the chunks of [base, base + length) */
#define for_each_pagechunk(base, length, chunk)                                                    \
	for (pagechunk_t __pc_last = 0,                                                            \
			 __pc_ok = pagechunk_range((base), (length), &(chunk), &__pc_last);        \
	     __pc_ok && (chunk) <= __pc_last; (chunk)++)

/* ---- bitmap read-out ---- */

/* copies count bytes of kernel memory src to dst: the bytes copied or a negative error */
typedef ssize_t (*bitmap_copy_fn)(char *dst, const char *src, size_t count);

/*
 * Delivers the next bytes of the bitmap stream of the hookup named name
 * (the newest of any type, names compared without case) from *pos on: at
 * most the rest of one bitmap page, handed to copy_fn once. A tracker shows
 * the plane that dump_current selects. Returns the bytes delivered and
 * advances *pos by them; 0 at the end, for no such hookup, a name that does
 * not start with a graphic character, or count 0; -ENOMEM when no cache
 * entry or no memory is to be had; the page's read error or copy_fn's error,
 * with *pos unchanged. Sleeps.
 */
ssize_t read_bitmap(const char *name, char *dst, size_t count, loff_t *pos, bitmap_copy_fn copy_fn);

/* ---- copy-on-write ---- */

/*
 * The work of a captured write. A copy-on-write hookup runs read_original
 * on its capture queue, then save_cow on qxsw_bot; any other runs save_cow
 * alone. The module times both (their rows in the worker timing table).
 */
void read_original(struct work_struct *work);
void save_cow(struct work_struct *work);

} /* extern "C" */

#endif /* QXS_HOOKUP_H */
