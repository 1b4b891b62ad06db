/*
 * The registry of block devices: device numbers, names, the block_device
 * records with their references and opens, and the disks they belong to.
 *
 * Locking: registry_mu guards the maps, every kpart's refs/openers/holder and
 * every kdisk's removed/openers. Nothing on the bio path takes it. The
 * namespace is never called with it held (the namespace calls in here).
 */
#include "blk_internal.h"

#include <linux/errno.h>
#include <linux/kernel.h>
#include <linux/major.h>
#include <linux/stat.h>
#include <linux/string.h>

#include <algorithm>
#include <map>
#include <set>

namespace kblk
{

// Tracks which disks and partitions exist and how long their records live. disk_init_common()
// builds a disk with its whole-disk record, register_disk() makes it findable, and add_partition()
// hangs further records on it. Lookups hand out counted references; open_part() turns one into an
// open, and close_part() gives up both. unregister_disk() hides a disk at once, but its memory
// goes only when no record of it is referenced, and destroy_disk() runs after the lock is
// released.
std::mutex registry_mu;

// Both maps hold plain pointers that count as no reference, so a record must be unlinked before it
// is freed.
static std::map<dev_t, kpart *> devs;
static std::map<std::string, kpart *> names;
static std::vector<kdisk *> disks; /* in creation order */
static std::set<int> dynamic_majors;

kpart *part_of(struct block_device *bdev)
{
	return static_cast<kpart *>(bdev->ksim_private);
}

void set_part_name(char *buf, const char *disk, int partno)
{
	std::string name = disk;
	if (partno) {
		/* "sda" + 1, but "loop0" + "p" + 1: a digit may not run into the number. */
		if (!name.empty() && name.back() >= '0' && name.back() <= '9')
			name += 'p';
		name += std::to_string(partno);
	}
	size_t n = min_t(size_t, name.size(), BDEVNAME_SIZE - 1);
	memcpy(buf, name.data(), n);
	buf[n] = 0;
}

uint64_t part_sectors(const kpart *p)
{
	return p->bdev.bd_part ? p->bdev.bd_part->nr_sects : 0;
}

// A partition's hd must be filled in beforehand, as the inode size comes from it: 2048 sectors
// give 1048576 bytes, the size that bio submission checks against. The disk's record 0 must exist
// too, for bd_contains.
static void fill_part(kpart *p, kdisk *d, int partno, dev_t dev)
{
	p->disk = d;
	p->partno = partno;
	p->bdev.bd_dev = dev;
	p->bdev.bd_inode = &p->inode;
	p->bdev.bd_disk = &d->gd;
	p->bdev.bd_block_size = 512;
	p->bdev.ksim_private = p;
	p->bdev.bd_contains = partno ? &d->parts[0].load()->bdev : &p->bdev;
	p->bdev.bd_part = partno ? &p->hd : &d->gd.part0;
	p->inode.i_mode = S_IFBLK | 0660;
	p->inode.i_rdev = dev;
	p->inode.i_bdev = &p->bdev;
	p->inode.i_size = (loff_t)(p->bdev.bd_part->nr_sects << 9);
	set_part_name(p->name, d->gd.disk_name, partno);
}

void disk_init_common(kdisk *d, const char *name, int major, int first_minor, int minors,
		      uint64_t sectors)
{
	d->name = name;
	d->gd.major = major;
	d->gd.first_minor = first_minor;
	d->gd.minors = minors;
	copy_name(d->gd.disk_name, DISK_NAME_LEN, name);
	d->gd.part0.start_sect = 0;
	d->gd.part0.nr_sects = sectors;
	d->gd.part0.partno = 0;
	d->gd.queue = &d->queue;
	d->gd.private_data = d;
	d->gd.flags = GENHD_FL_UP;
	d->gd.ksim_private = d;
	d->parts[0] = new kpart;
	fill_part(d->parts[0], d, 0, MKDEV((dev_t)major, (dev_t)first_minor));
}

int alloc_dynamic_major()
{
	std::lock_guard<std::mutex> g(registry_mu);
	// Hands out majors from 252 down to 240, so at most 13 dynamic ones are in use at a time.
	for (int m = 252; m >= 240; m--) {
		if (!dynamic_majors.count(m)) {
			dynamic_majors.insert(m);
			return m;
		}
	}
	return -EBUSY;
}

// For unregister_disk(), which already holds registry_mu; taking that mutex twice would deadlock.
static void free_dynamic_major_locked(int major)
{
	dynamic_majors.erase(major);
}

void free_dynamic_major(int major)
{
	std::lock_guard<std::mutex> g(registry_mu);
	free_dynamic_major_locked(major);
}

int register_disk(kdisk *d)
{
	std::lock_guard<std::mutex> g(registry_mu);
	kpart *p = d->parts[0];
	// Both keys are checked before either map changes, so a refused disk leaves no trace.
	if (names.count(d->name) || devs.count(p->bdev.bd_dev))
		return -EEXIST;
	names[d->name] = p;
	devs[p->bdev.bd_dev] = p;
	disks.push_back(d);
	return 0;
}

kpart *find_by_name_locked(const std::string &name)
{
	auto it = names.find(name);
	return it == names.end() ? nullptr : it->second;
}

kdisk *find_disk_locked(const std::string &name)
{
	kpart *p = find_by_name_locked(name);
	return p ? p->disk : nullptr;
}

// The caller owns the reference and gives it back through put_part() or close_part(). A null or
// unknown name yields null.
kpart *ref_by_name(const char *name)
{
	std::lock_guard<std::mutex> g(registry_mu);
	kpart *p = name ? find_by_name_locked(name) : nullptr;
	if (p)
		p->refs++;
	return p;
}

std::vector<std::string> disk_names()
{
	std::lock_guard<std::mutex> g(registry_mu);
	std::vector<std::string> out;
	for (kdisk *d : disks)
		if (!d->is_dm)
			out.push_back(d->name);
	return out;
}

/* Total references on a disk's records, opens included. */
static int disk_refs_locked(kdisk *d)
{
	int n = 0;
	for (kpart *p : d->parts)
		if (p)
			n += p->refs;
	// Removed partitions count as well, since someone may still hold a reference to one.
	for (kpart *p : d->detached)
		n += p->refs;
	return n;
}

static void destroy_disk(kdisk *d)
{
	if (d->drv && d->drv->destroy)
		d->drv->destroy(d);
	for (auto &slot : d->parts) {
		delete slot.load();
		slot = nullptr;
	}
	for (kpart *p : d->detached)
		delete p;
	delete d;
}

kpart *get_by_dev(dev_t dev)
{
	std::lock_guard<std::mutex> g(registry_mu);
	auto it = devs.find(dev);
	if (it != devs.end()) {
		it->second->refs++;
		return it->second;
	}
	/* A record for a number without a disk, as bdget() makes one: it opens nothing. */
	kpart *p = new kpart;
	// This record is not entered in devs: two lookups of the same unknown number give two records,
	// each freed by its own last put.
	p->refs = 1;
	p->bdev.bd_dev = dev;
	p->bdev.bd_inode = &p->inode;
	p->bdev.bd_contains = &p->bdev;
	p->bdev.ksim_private = p;
	p->inode.i_mode = S_IFBLK | 0660;
	p->inode.i_rdev = dev;
	p->inode.i_bdev = &p->bdev;
	snprintf(p->name, sizeof(p->name), "unknown-block(%u,%u)", MAJOR(dev), MINOR(dev));
	return p;
}

/* Drops one reference; returns a disk that is now to be destroyed, or null. */
static kdisk *put_locked(kpart *p)
{
	if (p->refs <= 0) {
		printk(KERN_ERR "ksim: block device %s put more often than taken\n", p->name);
		return nullptr;
	}
	p->refs--;
	if (!p->disk) {
		if (!p->refs)
			delete p;
		return nullptr;
	}
	kdisk *d = p->disk;
	// A disk's records are freed together, not one by one. If a removed disk has one reference on
	// the disk and one on a partition, the first put leaves a total of 1 and the second returns
	// the disk for destruction.
	if (d->removed && !disk_refs_locked(d))
		return d;
	return nullptr;
}

void put_part(kpart *p)
{
	kdisk *dead;
	{
		std::lock_guard<std::mutex> g(registry_mu);
		dead = put_locked(p);
	}
	if (dead)
		destroy_disk(dead);
}

// Takes over the caller's reference: on success it stays with the open until close_part(), on
// failure it is dropped here and p must not be used again.
int open_part(kpart *p, fmode_t mode, void *holder)
{
	kdisk *dead = nullptr;
	int err = 0;
	{
		std::lock_guard<std::mutex> g(registry_mu);
		kdisk *d = p->disk;
		// After remove_partition() the slot is empty or holds a newer record, so a detached
		// partition cannot be opened.
		if (!d || d->removed || (p->partno && d->parts[p->partno] != p)) {
			err = -ENXIO;
		} else if ((mode & FMODE_WRITE) && d->read_only) {
			err = -EACCES;
		} else if (mode & FMODE_EXCL) {
			// The same holder may open exclusively several times, and a plain open is not stopped
			// by a holder.
			if (!holder)
				err = -EINVAL;
			else if (p->holder && p->holder != holder)
				err = -EBUSY;
		}
		if (err) {
			dead = put_locked(p);
		} else {
			if (mode & FMODE_EXCL) {
				p->holder = holder;
				p->holders++;
				p->bdev.bd_holder = holder;
				p->bdev.bd_holders = p->holders;
			}
			p->openers++;
			p->bdev.bd_openers = p->openers;
			d->openers++;
		}
	}
	if (dead)
		destroy_disk(dead);
	return err;
}

// The mode must carry FMODE_EXCL if the open did, or the holder stays recorded. The reference is
// dropped even when the record was not open.
void close_part(kpart *p, fmode_t mode)
{
	kdisk *dead;
	{
		std::lock_guard<std::mutex> g(registry_mu);
		if (p->openers <= 0 || !p->disk) {
			printk(KERN_ERR "ksim: blkdev_put of %s, which is not open\n", p->name);
		} else {
			p->openers--;
			p->bdev.bd_openers = p->openers;
			p->disk->openers--;
			// The holder is cleared only with the last exclusive open: going from 2 to 1 keeps it.
			if ((mode & FMODE_EXCL) && p->holders > 0 && !--p->holders) {
				p->holder = nullptr;
				p->bdev.bd_holder = nullptr;
			}
			p->bdev.bd_holders = p->holders;
		}
		dead = put_locked(p);
	}
	if (dead)
		destroy_disk(dead);
}

static void unlink_part_locked(kpart *p)
{
	names.erase(p->name);
	devs.erase(p->bdev.bd_dev);
}

int unregister_disk(kdisk *d, std::vector<std::string> *gone)
{
	bool now;
	{
		std::lock_guard<std::mutex> g(registry_mu);
		if (d->removed)
			return -ENOENT;
		// Opens and bios in flight refuse the removal, but mere references do not; they only
		// postpone the destruction.
		if (d->openers || d->in_flight.load())
			return -EBUSY;
		d->removed = true;
		for (kpart *p : d->parts) {
			if (!p)
				continue;
			unlink_part_locked(p);
			// Names are copied out because the records may be gone by the time this returns.
			if (gone)
				gone->push_back(p->name);
		}
		disks.erase(std::find(disks.begin(), disks.end(), d));
		if (d->dynamic_major)
			free_dynamic_major_locked(d->gd.major);
		// Decided under the lock, so that either this call or a later last put destroys the disk,
		// not both.
		now = !disk_refs_locked(d);
	}
	if (now)
		destroy_disk(d);
	return 0;
}

/* Host API pieces that need the maps (the rest is in disk_api.cpp). */

std::vector<std::string> list_names()
{
	std::lock_guard<std::mutex> g(registry_mu);
	std::vector<std::string> out;
	for (kdisk *d : disks) {
		if (d->is_dm)
			continue;
		for (kpart *p : d->parts)
			if (p)
				out.push_back(p->name);
	}
	return out;
}

// Returns the partition number, choosing the lowest free one when partno is 0. The record in out
// carries no reference for the caller.
int add_partition(const char *disk, int partno, uint64_t start, uint64_t nr, kpart **out)
{
	std::lock_guard<std::mutex> g(registry_mu);
	kdisk *d = find_disk_locked(disk);
	// The lookup also finds partitions and would lead from "sda1" to its disk, so the name must be
	// the disk's own.
	if (!d || d->parts[0].load()->name != std::string(disk))
		return -ENOENT;
	if (d->is_dm || d->gd.minors < 2)
		return -EINVAL;
	if (partno < 0 || partno >= d->gd.minors)
		return -EINVAL;
	if (!partno) {
		for (partno = 1; partno < d->gd.minors && d->parts[partno]; partno++)
			;
		if (partno >= d->gd.minors)
			return -ENOSPC;
	}
	if (d->parts[partno])
		return -EBUSY;
	uint64_t cap = d->gd.part0.nr_sects;
	// Written without start + nr, which could overflow. With a capacity of 1000 and start 900, 100
	// sectors fit and 101 do not.
	if (start > cap || nr > cap - start)
		return -ENOSPC;
	// Ranges exclude their end: sectors 0 to 99 and a start of 100 do not collide. Empty
	// partitions overlap nothing.
	for (int i = 1; i < d->gd.minors; i++) {
		kpart *o = d->parts[i];
		if (o && nr && o->hd.nr_sects && start < o->hd.start_sect + o->hd.nr_sects &&
		    o->hd.start_sect < start + nr)
			return -EBUSY;
	}
	kpart *p = new kpart;
	p->hd.start_sect = start;
	p->hd.nr_sects = nr;
	p->hd.partno = partno;
	fill_part(p, d, partno, MKDEV((dev_t)d->gd.major, (dev_t)(d->gd.first_minor + partno)));
	// The name can be taken even though the slot is free, for instance by a separate disk called
	// "sda1".
	if (names.count(p->name) || devs.count(p->bdev.bd_dev)) {
		delete p;
		return -EEXIST;
	}
	d->parts[partno] = p; /* published complete: the bio path reads it without the lock */
	names[p->name] = p;
	devs[p->bdev.bd_dev] = p;
	d->nparts++;
	*out = p;
	return partno;
}

/* Removes one partition record (it lives on, detached, until its last reference). */
int remove_partition(kpart *p)
{
	std::lock_guard<std::mutex> g(registry_mu);
	kdisk *d = p->disk;
	if (!d || d->parts[p->partno] != p)
		return -ENOENT;
	// References alone do not prevent removal; their holders keep a valid record that can no
	// longer be opened.
	if (p->openers)
		return -EBUSY;
	unlink_part_locked(p);
	d->parts[p->partno] = nullptr;
	d->nparts--;
	/* The bio path may still look at it: it goes with the disk. */
	d->detached.push_back(p);
	return 0;
}

} // namespace kblk
