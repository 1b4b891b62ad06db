/*
 * zelsnap: everything the module stores on devices, in one place. All
 * integers are little-endian on disk; the layouts are checked at compile
 * time on every build (i386 and x86-64).
 *
 * Tracking-bitmap device: the header tracker_info in its first chunk
 * (sectors 0 to 7), then the trackers' regions, two planes of bitmap pages
 * each, wherever the tracker table places them.
 *
 * COW device: each saved chunk of the original at the original's own
 * sectors, then the snapshot's bitmap at the original's capacity rounded up
 * to a chunk.
 */
#ifndef QXS_ONDISK_H
#define QXS_ONDISK_H

#include <asm/byteorder.h>
#include <linux/spinlock.h>
#include <linux/stddef.h>
#include <linux/types.h>

#include "core/qxsnap.h"

extern "C" {

/* ---- bitmap pages: the COW device's bitmap and the tracker planes ---- */

#define BM_CHUNK_WORDS 1020			 /* 32-bit words of bits in one page */
#define BM_CHUNKS_PER_PAGE (BM_CHUNK_WORDS * 32) /* 32640 */

/*
 * One 4096-byte bitmap page: bit i of the page (bit i % 32 of word i / 32)
 * marks chunk i of the page's span of 32640 chunks.
 */
struct bitmap_chunk {
	uuid_t uuid; /* tracker planes: the plane the bits belong to */
	union {
		__le32 bitmap[BM_CHUNK_WORDS];
		u8 bytearray[BM_CHUNK_WORDS * 4];
	};
};

static_assert(sizeof(struct bitmap_chunk) == QXS_CHUNK_SIZE, "a bitmap page is one chunk");
static_assert(offsetof(struct bitmap_chunk, bitmap) == 16, "bits follow the 16-byte stamp");

/*
 * Sectors of a bitmap area (the COW bitmap, or one tracker plane) for an
 * original device of nr_sects sectors: round_up(ceil(nr_sects / 32640), 8),
 * one page for every 32640 chunks.
 */
static inline u64 bitmap_area_sectors(u64 nr_sects)
{
	u64 pages = (nr_sects + BM_CHUNKS_PER_PAGE - 1) / BM_CHUNKS_PER_PAGE;

	return ((pages + 7) / 8) * 8;
}

/* ---- COW device ---- */

/* first sector of a snapshot's bitmap: behind the mirror of the original */
static inline u64 cow_bitmap_start(u64 orig_sects)
{
	return (orig_sects + QXS_CHUNK_SECTORS - 1) & ~(u64)(QXS_CHUNK_SECTORS - 1);
}

/* the least size of a COW device for an original of orig_sects sectors */
static inline u64 cow_min_sectors(u64 orig_sects)
{
	return cow_bitmap_start(orig_sects) + bitmap_area_sectors(orig_sects);
}

/* ---- tracking-bitmap device header ---- */

#define TRACKER_SIGNATURE 0x52545851 /* "QXTR" */
#define TRACKER_VERSION 1
#define TRACKER_MAX_ENTRIES 32
#define TRACKER_NAME_SIZE 12
/* bytes of the first chunk that the header uses; the rest goes back as read */
#define TRACKER_HEADER_BYTES 2320

/* cur_plane: the low byte is the plane index, then two revert flags */
#define TR_PLANE_INDEX 0x000000ffu
#define TR_REVERT_RESUME 0x40000000u  /* continue an interrupted revert */
#define TR_REVERT_RUNNING 0x80000000u /* a revert switched back and runs */
/* cancelling a slot keeps bit 30 and bits 8 to 29 */
#define TR_CANCEL_MASK 0x7fffff00u

struct tracker_struct;

/* a sector range on the tracking-bitmap device */
struct tr_coverage {
	__le64 start_sect;
	__le64 nr_sects;
};

/*
 * One slot of the tracker table (72 bytes). The link to the enabled
 * tracker is run-time state that goes to disk with whatever the memory
 * copy holds; it is never followed after a read. On 32-bit builds it takes
 * bytes 64 to 67 and padding1 (68 to 71) is left as it was read.
 */
struct tr_entry {
	char name[TRACKER_NAME_SIZE]; /* NUL-padded */
	__le32 cur_plane;
	uuid_t uuid; /* stamp of the current plane's valid pages; INVALID_UUID: no history */
	struct tr_coverage plane[2];
	struct tracker_struct *tracker;
#if __SIZEOF_POINTER__ == 4
	u32 padding1;
#endif
};

/* the header in the first chunk of the tracking-bitmap device */
struct tracker_info {
	__le32 sig;
	__le32 ver;
	__le32 dirty; /* nonzero: the bitmaps may miss changes */
	__le32 cnt;   /* slots 0 to cnt - 1 are valid */
	struct tr_entry tr[TRACKER_MAX_ENTRIES];
};

static_assert(sizeof(struct tr_entry) == 72, "a slot is 72 bytes");
static_assert(offsetof(struct tr_entry, name) == 0, "slot name");
static_assert(offsetof(struct tr_entry, cur_plane) == 12, "slot cur_plane");
static_assert(offsetof(struct tr_entry, uuid) == 16, "slot uuid");
static_assert(offsetof(struct tr_entry, plane) == 32, "slot plane 0");
static_assert(offsetof(struct tr_entry, plane) + sizeof(struct tr_coverage) == 48, "slot plane 1");
static_assert(offsetof(struct tr_entry, tracker) == 64, "slot link");
#if __SIZEOF_POINTER__ == 4
static_assert(offsetof(struct tr_entry, padding1) == 68, "32-bit padding after the link");
#endif
static_assert(sizeof(struct tr_coverage) == 16, "a plane is two 64-bit sector numbers");
static_assert(offsetof(struct tracker_info, sig) == 0, "header sig");
static_assert(offsetof(struct tracker_info, ver) == 4, "header ver");
static_assert(offsetof(struct tracker_info, dirty) == 8, "header dirty");
static_assert(offsetof(struct tracker_info, cnt) == 12, "header cnt");
static_assert(offsetof(struct tracker_info, tr) == 16, "header slots");
static_assert(sizeof(struct tracker_info) == TRACKER_HEADER_BYTES, "header size");

/*
 * Guards the driver's memory copy of the header (the tracker's tr_info):
 * every change of a slot or of cnt, by the tracker or by a revert, and the
 * copy-out of each header write, so that a header on disk never holds half
 * of a change. A spin lock taken after qxs_all_hookups_lock and before a
 * tracker's bo_lock; nothing sleeps under it.
 */
extern spinlock_t tr_info_lock;

/* a slot's plane i as sectors of the tracking-bitmap device */
static inline sect_coverage tr_plane(const struct tr_entry *ent, int i)
{
	sect_coverage sc = {le64_to_cpu(ent->plane[i].start_sect),
			    le64_to_cpu(ent->plane[i].nr_sects)};

	return sc;
}

static inline void tr_set_plane(struct tr_entry *ent, int i, sect_coverage sc)
{
	ent->plane[i].start_sect = cpu_to_le64(sc.start_sect);
	ent->plane[i].nr_sects = cpu_to_le64(sc.nr_sects);
}

/* the index of the current plane: 0 or 1 */
static inline int tr_plane_index(const struct tr_entry *ent)
{
	return (le32_to_cpu(ent->cur_plane) & TR_PLANE_INDEX) ? 1 : 0;
}

} /* extern "C" */

#endif /* QXS_ONDISK_H */
