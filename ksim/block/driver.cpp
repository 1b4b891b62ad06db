/*
 * What every disk driver does around its own transfer: count the bio, apply
 * the host's fault rules, and end it: in the submitting task for a driver
 * that has done the transfer there, as a RAM disk driver does, or on the
 * completion threads (held back or delayed as the host asked, or always
 * when the host asked for threaded completions).
 */
#include "blk_internal.h"

#include <ksim/disk.h>

#include <linux/bio.h>
#include <linux/errno.h>

namespace kblk
{

static void count(io_counters &c, bool write, uint64_t sectors)
{
	if (write) {
		c.write_bios.fetch_add(1, std::memory_order_relaxed);
		c.write_sectors.fetch_add(sectors, std::memory_order_relaxed);
	} else {
		c.read_bios.fetch_add(1, std::memory_order_relaxed);
		c.read_sectors.fetch_add(sectors, std::memory_order_relaxed);
	}
}

/* A small generator for the fault rules' draws (xorshift64*): repeatable from its seed. */
static uint64_t draw(uint64_t *state)
{
	uint64_t x = *state;
	x ^= x >> 12;
	x ^= x << 25;
	x ^= x >> 27;
	*state = x;
	return x * 0x2545f4914f6cdd1dull;
}

int driver_accept(kdisk *d, struct bio *bio)
{
	bool write = bio_data_dir(bio) == WRITE;
	uint64_t start = bio->bi_sector, n = bio->bi_size >> 9;

	d->in_flight.fetch_add(1);
	inflight_inc();

	count(d->parts[0].load(std::memory_order_relaxed)->stats, write, n);
	if (n && d->nparts.load(std::memory_order_relaxed)) {
		for (int i = 1; i < 16; i++) {
			kpart *p = d->parts[i].load(std::memory_order_acquire);
			if (p && start < p->hd.start_sect + p->hd.nr_sects &&
			    p->hd.start_sect < start + n)
				count(p->stats, write, n);
		}
	}

	if (!n || !d->nfaults.load(std::memory_order_acquire))
		return 0;
	std::lock_guard<std::mutex> g(d->fault_mu);
	for (fault_rule &r : d->faults) {
		if (!(r.dir & (write ? KSIM_IO_WRITE : KSIM_IO_READ)))
			continue;
		if (!(start < r.start + r.nr && r.start < start + n))
			continue;
		if (r.seen++ < r.after || (r.times && r.failed >= r.times))
			continue;
		if (r.ppm < KSIM_FAULT_ALWAYS && draw(&r.rng) % KSIM_FAULT_ALWAYS >= r.ppm)
			continue;
		r.failed++;
		return r.error;
	}
	return 0;
}

void driver_end_now(kdisk *d, struct bio *bio, int error)
{
	if (!d->hold.load(std::memory_order_acquire) &&
	    service_queue(d, {bio, error, d}, bio->bi_size))
		return;
	if (d->hold.load(std::memory_order_acquire) ||
	    d->delay_us.load(std::memory_order_relaxed) ||
	    d->threaded.load(std::memory_order_relaxed)) {
		driver_complete(d, bio, error);
		return;
	}
	completion_run({bio, error, d});
}

bool driver_serve(kdisk *d, struct bio *bio, int (*transfer)(kdisk *d, struct bio *bio))
{
	return !d->hold.load(std::memory_order_acquire) &&
	       service_queue(d, {bio, 0, d, transfer}, bio->bi_size);
}

bool driver_hold_back(kdisk *d, const completion_item &it)
{
	if (!d->hold.load(std::memory_order_acquire))
		return false;
	std::lock_guard<std::mutex> g(d->hold_mu);
	if (!d->hold.load())
		return false;
	d->held.push_back(it);
	d->hold_cv.notify_all();
	return true;
}

void driver_complete(kdisk *d, struct bio *bio, int error)
{
	completion_item it{bio, error, d};

	if (!driver_hold_back(d, it))
		completion_queue(it, d->delay_us.load(std::memory_order_relaxed), false);
}

} // namespace kblk
