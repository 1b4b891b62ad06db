/*
 * The bio path of mapped devices. A bio is split at target boundaries into
 * clones, each with its own copy of the segments it covers and bi_sector
 * counted from the start of the mapped device; each clone goes to its
 * target's map. The submitted bio ends when its last clone has ended, with
 * the error of the last clone that failed.
 */
#include "dm_internal.h"

#include <linux/bio.h>
#include <linux/errno.h>
#include <linux/gfp.h>
#include <linux/kernel.h>
#include <linux/mm.h>

namespace kdm
{

/* One submitted bio in flight on a mapped device. */
struct dm_io {
	mapped_device *md;
	struct bio *bio;
	std::atomic<int> pending;
	std::atomic<int> error;
};

/* Kept in front of each clone (the bio set's front pad). */
struct dm_target_io {
	dm_io *io;
	struct dm_target *ti;
	union map_info info;
};

static struct bio_set *clone_set()
{
	static struct bio_set *bs = kblk::bioset_create_internal(256, sizeof(struct dm_target_io));
	return bs;
}

static struct dm_target_io *tio_of(struct bio *clone)
{
	return (struct dm_target_io *)((char *)clone - sizeof(struct dm_target_io));
}

static void clone_destructor(struct bio *clone)
{
	bio_free(clone, clone_set());
}

static void dec_pending(dm_io *io, int error)
{
	if (error)
		io->error.store(error);
	if (io->pending.fetch_sub(1) != 1)
		return;
	struct bio *bio = io->bio;
	int result = io->error.load();
	/*
	 * The count drops before the submitter can be woken, so that whatever it
	 * does next (a removal) finds the device idle, as the kernel accounts the
	 * end of an I/O before it ends the bio. The device may go from here on:
	 * nothing of it is used after; the submitter's open keeps it meanwhile.
	 */
	io->md->disk->in_flight.fetch_sub(1);
	delete io;
	bio_endio(bio, result);
	kblk::inflight_dec();
}

static void clone_endio(struct bio *clone, int error)
{
	struct dm_target_io *tio = (struct dm_target_io *)clone->bi_private;
	dm_io *io = tio->io;
	struct dm_target *ti = tio->ti;

	if (ti->type->end_io) {
		int r = ti->type->end_io(ti, clone, error, &tio->info);
		if (r == DM_ENDIO_INCOMPLETE)
			return; /* the target ends it later */
		if (r == DM_ENDIO_REQUEUE)
			error = -EIO; /* nothing is suspended: a requeue has nowhere to wait */
		else if (r < 0)
			error = r;
	}
	bio_put(clone);
	dec_pending(io, error);
}

struct dm_target *find_target(table *t, sector_t sector)
{
	for (struct dm_target *ti : t->targets)
		if (sector >= ti->begin && sector - ti->begin < ti->len)
			return ti;
	return NULL;
}

/*
 * A clone of len bytes of bio starting skip bytes into its data; null with
 * *err set when there is no memory or the segments do not hold that much.
 */
static struct bio *make_clone(struct bio *bio, unsigned int skip, unsigned int len, int *err)
{
	int first = bio->bi_idx, nvec = 0;
	unsigned int pos = 0;
	for (int i = bio->bi_idx; i < bio->bi_vcnt; i++) {
		unsigned int l = bio->bi_io_vec[i].bv_len;
		if (pos + l <= skip) {
			first = i + 1;
		} else if (pos < skip + len) {
			nvec++;
		}
		pos += l;
	}
	struct bio *clone = bio_alloc_bioset(GFP_NOIO, nvec, clone_set());
	if (!clone) {
		*err = -ENOMEM;
		return NULL;
	}
	clone->bi_destructor = clone_destructor;
	clone->bi_bdev = bio->bi_bdev;
	clone->bi_rw = bio->bi_rw;
	clone->bi_sector = bio->bi_sector + (skip >> 9);
	clone->bi_size = len;
	pos = 0;
	for (int i = bio->bi_idx; i < first; i++)
		pos += bio->bi_io_vec[i].bv_len;
	unsigned int left = len;
	for (int i = first; i < bio->bi_vcnt && left; i++) {
		struct bio_vec bv = bio->bi_io_vec[i];
		if (pos < skip) {
			bv.bv_offset += skip - pos;
			bv.bv_len -= skip - pos;
		}
		pos += bio->bi_io_vec[i].bv_len;
		if (bv.bv_len > left)
			bv.bv_len = left;
		left -= bv.bv_len;
		clone->bi_io_vec[clone->bi_vcnt++] = bv;
	}
	if (left) {
		bio_put(clone);
		*err = -EIO;
		return NULL;
	}
	return clone;
}

static void map_clone(dm_io *io, struct dm_target *ti, struct bio *clone)
{
	struct dm_target_io *tio = tio_of(clone);
	tio->io = io;
	tio->ti = ti;
	tio->info.ptr = NULL;
	clone->bi_end_io = clone_endio;
	clone->bi_private = tio;
	io->pending.fetch_add(1);

	int r = ti->type->map(ti, clone, &tio->info);
	if (r == DM_MAPIO_SUBMITTED)
		return;
	if (r == DM_MAPIO_REMAPPED) {
		generic_make_request(clone);
		return;
	}
	if (r > 0 && r != DM_MAPIO_REQUEUE)
		printk(KERN_WARNING
		       "device-mapper: %s: unimplemented target map return value: %d\n",
		       ti->type->name, r);
	bio_put(clone);
	dec_pending(io, r < 0 ? r : -EIO);
}

int dm_make_request(struct request_queue *q, struct bio *bio)
{
	mapped_device *md = (mapped_device *)q->queuedata;
	kblk::kdisk *d = md->disk;

	int err = kblk::driver_accept(d, bio);
	dm_io *io = new dm_io;
	io->md = md;
	io->bio = bio;
	io->pending = 1;
	io->error = err;

	table *t = err ? NULL : md->map.load();
	unsigned int done = 0, size = bio->bi_size;
	if (!t && !err)
		io->error = -EIO;
	while (t && done < size) {
		sector_t sector = bio->bi_sector + (done >> 9);
		struct dm_target *ti = find_target(t, sector);
		if (!ti) {
			io->error = -EIO;
			break;
		}
		uint64_t room = (uint64_t)(ti->begin + ti->len - sector) << 9;
		unsigned int len = (unsigned int)min_t(uint64_t, size - done, room);
		int cerr;
		struct bio *clone = make_clone(bio, done, len, &cerr);
		if (!clone) {
			io->error = cerr;
			break;
		}
		map_clone(io, ti, clone);
		done += len;
	}
	dec_pending(io, 0);
	return 0;
}

#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 32)
int dm_merge_bvec(struct request_queue *q, struct bvec_merge_data *bvm, struct bio_vec *biovec)
{
	mapped_device *md = (mapped_device *)q->queuedata;
	table *t = md->map.load();
	int max_size = 0;
	struct dm_target *ti = t ? find_target(t, bvm->bi_sector) : NULL;

	if (ti) {
		/* As much as fits before the target's end, within one bio's limit. */
		uint64_t max_sectors =
		    min_t(uint64_t, ti->begin + ti->len - bvm->bi_sector, BIO_MAX_SECTORS);
		int64_t room = (int64_t)(max_sectors << 9) - bvm->bi_size;
		max_size = room < 0 ? 0 : (int)min_t(int64_t, room, INT_MAX);
		if (max_size && ti->type->merge)
			max_size = ti->type->merge(ti, bvm, biovec, max_size);
		else if (queue_max_hw_sectors(q) <= PAGE_SIZE >> 9)
			/* A device below has a merge function the target does not pass on. */
			max_size = 0;
	}
	/* A bio may always take a whole first page. */
	if (max_size <= (int)biovec->bv_len && !(bvm->bi_size >> 9))
		max_size = biovec->bv_len;
	return max_size;
}
#endif

} // namespace kdm
