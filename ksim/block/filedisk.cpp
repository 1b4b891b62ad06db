/*
 * The file disk driver: an image file read and written asynchronously through
 * io_uring. Its request function only starts the transfer; the ring's thread
 * hands the end to the completion threads. Like a request-based disk, it ends
 * a bio with its range consumed (bi_sector advanced by the size, bi_size 0).
 */
#include "blk_internal.h"
#include "uring_io.h"

#include <linux/bio.h>
#include <linux/errno.h>
#include <linux/mm.h>

namespace kblk
{

static void file_done(void *ctx, void *tag, int res)
{
	driver_complete((kdisk *)ctx, (struct bio *)tag, res < 0 ? -EIO : 0);
}

static int file_make_request(struct request_queue *q, struct bio *bio)
{
	kdisk *d = (kdisk *)q->queuedata;
	kuring::ring *r = (kuring::ring *)d->drv_data;
	kuring::iov v[BIO_MAX_PAGES];
	int n = 0, err = driver_accept(d, bio);

	if (!err && bio->bi_sector + (bio->bi_size >> 9) > get_capacity(&d->gd))
		err = -EIO;
	if (err || !bio->bi_size) {
		driver_complete(d, bio, err);
		return 0;
	}
	unsigned int left = bio->bi_size;
	for (int i = bio->bi_idx; i < bio->bi_vcnt && left && n < BIO_MAX_PAGES; i++) {
		struct bio_vec *bv = &bio->bi_io_vec[i];
		unsigned int len = min(bv->bv_len, left);
		v[n].base = (char *)page_address(bv->bv_page) + bv->bv_offset;
		v[n].len = len;
		n++;
		left -= len;
	}
	if (left)
		err = -EIO; /* segments shorter than bi_size */
	else
		err = kuring::submit(r, bio_data_dir(bio) == WRITE, v, n, bio->bi_sector << 9, bio);
	if (err)
		driver_complete(d, bio, -EIO);
	return 0;
}

static void file_destroy(kdisk *d)
{
	kuring::close((kuring::ring *)d->drv_data);
}

static int file_peek(kdisk *d, uint64_t sector, void *buf, size_t len)
{
	return kuring::pread((kuring::ring *)d->drv_data, buf, len, sector << 9);
}

static int file_poke(kdisk *d, uint64_t sector, const void *buf, size_t len)
{
	return kuring::pwrite((kuring::ring *)d->drv_data, buf, len, sector << 9);
}

static const kdisk_driver file_driver = {"file", file_destroy, file_peek, file_poke};

int filedisk_setup(kdisk *d, const char *path, uint64_t *sectors)
{
	int err;
	kuring::ring *r = kuring::open(path, sectors, file_done, d, &err);
	if (!r)
		return err;
	d->drv = &file_driver;
	d->drv_data = r;
	d->is_file = true;
	d->advance_on_complete = true;
	queue_init(&d->queue, file_make_request, d);
	return 0;
}

} // namespace kblk
