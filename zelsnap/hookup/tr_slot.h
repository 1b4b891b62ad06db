/* provisional: the tracker table slot as revert sees it */
#ifndef QXS_TR_SLOT_H
#define QXS_TR_SLOT_H

#include "core/qxsnap.h"
#include "core/uuid.h"
#include <linux/string.h>

extern "C" {

/* Lays out one tracker table slot and wraps its fields in accessors that take no lock and check
   nothing, so locking and a plane index of 0 or 1 are up to the caller. */
struct tracker_struct;

struct tr_entry {
	char name[12];
	u32 cur_plane;
	uuid_t uuid;
	sect_coverage plane[2];
	union {
		struct tracker_struct *tracker;
		u64 link_bytes;
	};
};

#define TR_PLANE_MASK 0xffu
#define TR_REVERT_RESUME 0x40000000u
#define TR_REVERT_RUNNING 0x80000000u
#define TR_CANCEL_MASK 0x7fffff00u

/* Returns the whole word, flag bits included; TR_PLANE_MASK cuts out the low byte. */
static inline u32 tr_cur_plane(struct tr_entry *e) { return e->cur_plane; }
static inline void tr_set_cur_plane(struct tr_entry *e, u32 v) { e->cur_plane = v; }
static inline u64 tr_plane_start(struct tr_entry *e, int i) { return e->plane[i].start_sect; }
static inline u64 tr_plane_sectors(struct tr_entry *e, int i) { return e->plane[i].nr_sects; }
static inline struct tracker_struct *tr_slot_tracker(struct tr_entry *e) { return e->tracker; }
static inline void tr_set_slot_tracker(struct tr_entry *e, struct tracker_struct *t) { e->tracker = t; }
static inline void tr_cancel_slot(struct tr_entry *e)
{
	memset(e->uuid, 0, sizeof(uuid_t));
	/* Drops the low byte and TR_REVERT_RUNNING but keeps TR_REVERT_RESUME: 0xc0000001 becomes
	   0x40000000. */
	e->cur_plane &= TR_CANCEL_MASK;
}
}
#endif
