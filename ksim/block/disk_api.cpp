/*
 * The host's view of disks (ksim/disk.h): creating and removing them and
 * their partitions, their fault controls, counters and contents.
 */
#include "blk_internal.h"

#include <ksim/boot.h>
#include <ksim/disk.h>
#include <ksim/dm.h>

#include <linux/errno.h>
#include <linux/kernel.h>
#include <linux/major.h>
#include <linux/stat.h>

#include <chrono>
#include <string.h>

using namespace kblk;

/* The kernel's numbering for a disk name: sd<letters>, loop<N>, or a dynamic major. */
static int name_to_dev(const char *name, int *major, int *first_minor, bool *dynamic)
{
	size_t n = strlen(name);
	*dynamic = false;
	if (!n || n >= DISK_NAME_LEN - 4)
		return -EINVAL;
	for (size_t i = 0; i < n; i++) {
		char c = name[i];
		if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
			return -EINVAL;
	}
	if (name[0] < 'a' || name[0] > 'z')
		return -EINVAL;
	if (!strncmp(name, "sd", 2)) {
		const char *l = name + 2;
		size_t k = strlen(l);
		int idx;
		if (k == 1 && l[0] >= 'a' && l[0] <= 'z')
			idx = l[0] - 'a';
		else if (k == 2 && l[0] >= 'a' && l[0] <= 'z' && l[1] >= 'a' && l[1] <= 'z')
			idx = (l[0] - 'a' + 1) * 26 + (l[1] - 'a');
		else
			return -EINVAL;
		if (idx >= 128)
			return -EINVAL;
		*major = idx < 16 ? SCSI_DISK0_MAJOR : SCSI_DISK1_MAJOR + (idx - 16) / 16;
		*first_minor = (idx % 16) * 16;
		return 0;
	}
	if (!strncmp(name, "loop", 4) && name[4]) {
		const char *d = name + 4;
		if (d[0] == '0' && d[1])
			return -EINVAL;
		unsigned long v = 0;
		for (; *d; d++) {
			if (*d < '0' || *d > '9')
				return -EINVAL;
			v = v * 10 + (unsigned long)(*d - '0');
			if (v > 65535)
				return -EINVAL;
		}
		*major = LOOP_MAJOR;
		*first_minor = (int)v * 16;
		return 0;
	}
	*dynamic = true;
	*first_minor = 0;
	return 0;
}

static void set_disk_limits(struct request_queue *q)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 19)
	blk_queue_max_hw_sectors(q, BLK_DEF_MAX_SECTORS);
	blk_queue_max_segments(q, BLK_MAX_SEGMENTS);
#else
	blk_queue_max_sectors(q, BLK_DEF_MAX_SECTORS);
	blk_queue_max_phys_segments(q, BLK_MAX_SEGMENTS);
	blk_queue_max_hw_segments(q, BLK_MAX_SEGMENTS);
#endif
}

static void destroy_unregistered(kdisk *d)
{
	if (d->drv && d->drv->destroy)
		d->drv->destroy(d);
	delete d->parts[0].load();
	delete d;
}

/* A clean shut-down of the machine writes the images out and lets go of every disk. */
static void shutdown_disks(void *)
{
	ksim_wait_io_idle(60 * 1000);
	ksim_dm_remove_all();
	ksim_disk_remove_all();
}

static int create_disk(const char *name, const char *path, uint64_t sectors)
{
	int major, minor, err;
	bool dynamic;
	static std::once_flag hook_once;

	std::call_once(hook_once, [] { ksim_register_shutdown_hook(shutdown_disks, NULL); });
	if (!name)
		return -EINVAL;
	err = name_to_dev(name, &major, &minor, &dynamic);
	if (err)
		return err;
	{
		std::lock_guard<std::mutex> g(registry_mu);
		if (find_by_name_locked(name))
			return -EEXIST;
	}
	if (dynamic) {
		major = alloc_dynamic_major();
		if (major < 0)
			return major;
	}
	kdisk *d = new kdisk;
	if (path) {
		/* The image decides the size before the disk records are made. */
		err = filedisk_setup(d, path, &sectors);
		if (err) {
			delete d;
			if (dynamic)
				free_dynamic_major(major);
			return err;
		}
		disk_init_common(d, name, major, minor, 16, sectors);
	} else {
		disk_init_common(d, name, major, minor, 16, sectors);
		err = ramdisk_setup(d);
		if (err) {
			delete d->parts[0].load();
			delete d;
			if (dynamic)
				free_dynamic_major(major);
			return err;
		}
	}
	d->dynamic_major = dynamic;
	set_disk_limits(&d->queue);
	err = register_disk(d);
	if (err) {
		destroy_unregistered(d);
		if (dynamic)
			free_dynamic_major(major);
		return err;
	}
	ksim_ns_add_devnode((std::string("/dev/") + name).c_str(), S_IFBLK | 0660,
			    d->parts[0].load()->bdev.bd_dev);
	return 0;
}

extern "C" {

int ksim_disk_create(const char *name, uint64_t sectors)
{
	return create_disk(name, NULL, sectors);
}

int ksim_disk_create_file(const char *name, const char *path, uint64_t sectors)
{
	if (!path || !*path)
		return -EINVAL;
	return create_disk(name, path, sectors);
}

int ksim_part_create(const char *disk, int partno, uint64_t start_sect, uint64_t nr_sects)
{
	kpart *p;
	if (!disk)
		return -EINVAL;
	int n = add_partition(disk, partno, start_sect, nr_sects, &p);
	if (n < 0)
		return n;
	ksim_ns_add_devnode((std::string("/dev/") + p->name).c_str(), S_IFBLK | 0660,
			    p->bdev.bd_dev);
	return n;
}

int ksim_disk_remove(const char *name)
{
	kpart *p = ref_by_name(name);
	if (!p)
		return -ENOENT;
	kdisk *d = p->disk;
	std::vector<std::string> gone;
	int err;
	if (d->is_dm) {
		err = -EINVAL;
	} else if (p->partno) {
		err = remove_partition(p);
		if (!err)
			gone.push_back(p->name);
	} else {
		err = unregister_disk(d, &gone);
	}
	put_part(p); /* a removed disk goes with this last reference */
	for (const std::string &n : gone)
		ksim_ns_remove(("/dev/" + n).c_str());
	return err;
}

int ksim_disk_remove_all(void)
{
	int busy = 0;
	for (const std::string &n : disk_names()) {
		if (ksim_disk_remove(n.c_str()))
			busy++;
	}
	return busy ? -EBUSY : 0;
}

int ksim_disk_list(char *buf, size_t len)
{
	std::string out;
	for (const std::string &n : list_names())
		out += n + "\n";
	if (out.size() + 1 > len)
		return -ENOSPC;
	memcpy(buf, out.c_str(), out.size() + 1);
	return (int)out.size();
}

int ksim_disk_info(const char *name, struct ksim_disk_info *info)
{
	std::lock_guard<std::mutex> g(registry_mu);
	kpart *p = name ? find_by_name_locked(name) : nullptr;
	if (!p)
		return -ENOENT;
	kdisk *d = p->disk;
	memset(info, 0, sizeof(*info));
	copy_name(info->name, sizeof(info->name), p->name);
	copy_name(info->disk, sizeof(info->disk), d->name.c_str());
	info->major = MAJOR(p->bdev.bd_dev);
	info->minor = MINOR(p->bdev.bd_dev);
	info->partno = p->partno;
	info->start_sect = p->bdev.bd_part->start_sect;
	info->nr_sects = p->bdev.bd_part->nr_sects;
	info->is_file = d->is_file;
	info->read_only = d->read_only;
	info->openers = p->openers;
	return 0;
}

struct block_device *ksim_disk_bdev(const char *name)
{
	std::lock_guard<std::mutex> g(registry_mu);
	kpart *p = name ? find_by_name_locked(name) : nullptr;
	return p ? &p->bdev : NULL;
}

} /* extern "C" */

/* Runs fn on the named device (and its disk) while holding a reference. */
template <typename F> static int with_part(const char *name, F fn)
{
	kpart *p = ref_by_name(name);
	if (!p)
		return -ENOENT;
	int r = fn(p, p->disk);
	put_part(p);
	return r;
}

static void release_held(kdisk *d, int n, int *released)
{
	std::vector<completion_item> go;
	{
		std::lock_guard<std::mutex> g(d->hold_mu);
		while (!d->held.empty() && (n < 0 || (int)go.size() < n)) {
			go.push_back(d->held.front());
			d->held.pop_front();
		}
	}
	for (const completion_item &it : go)
		completion_queue(it, d->delay_us.load(), true);
	if (released)
		*released = (int)go.size();
}

extern "C" {

int ksim_disk_set_readonly(const char *name, int read_only)
{
	return with_part(name, [&](kpart *, kdisk *d) {
		d->read_only = read_only != 0;
		return 0;
	});
}

int ksim_disk_add_fault(const char *name, const struct ksim_disk_fault *rule)
{
	if (rule->error >= 0 || !(rule->dir & KSIM_IO_RW) || (rule->dir & ~KSIM_IO_RW) ||
	    rule->ppm > KSIM_FAULT_ALWAYS)
		return -EINVAL;
	return with_part(name, [&](kpart *p, kdisk *d) {
		uint64_t base = p->bdev.bd_part->start_sect;
		if (rule->start > UINT64_MAX - base || rule->nr > UINT64_MAX - base - rule->start)
			return -EINVAL;
		fault_rule r = {};
		r.start = base + rule->start;
		r.nr = rule->nr;
		r.dir = rule->dir;
		r.error = rule->error;
		r.after = rule->after;
		r.times = rule->times;
		r.ppm = rule->ppm;
		/* xorshift needs a state other than 0. */
		r.rng = rule->seed ? rule->seed : 0x9e3779b97f4a7c15ull;
		std::lock_guard<std::mutex> g(d->fault_mu);
		d->faults.push_back(r);
		d->nfaults = (int)d->faults.size();
		return 0;
	});
}

int ksim_disk_fail(const char *name, uint64_t start, uint64_t nr, int dir, int error)
{
	struct ksim_disk_fault rule = {start, nr, dir, error, 0, 0, KSIM_FAULT_ALWAYS, 0};
	return ksim_disk_add_fault(name, &rule);
}

int ksim_disk_clear_faults(const char *name)
{
	return with_part(name, [&](kpart *, kdisk *d) {
		std::lock_guard<std::mutex> g(d->fault_mu);
		d->faults.clear();
		d->nfaults = 0;
		return 0;
	});
}

int ksim_disk_set_delay(const char *name, unsigned int usec)
{
	return with_part(name, [&](kpart *, kdisk *d) {
		if (d->is_dm)
			return -EINVAL; /* a mapped device's completions are its targets' */
		d->delay_us = usec;
		return 0;
	});
}

int ksim_disk_set_threaded(const char *name, int on)
{
	return with_part(name, [&](kpart *, kdisk *d) {
		if (d->is_dm)
			return -EINVAL; /* a mapped device's completions are its targets' */
		d->threaded = on != 0;
		return 0;
	});
}

int ksim_disk_hold(const char *name, int on)
{
	return with_part(name, [&](kpart *, kdisk *d) {
		if (d->is_dm)
			return -EINVAL; /* a mapped device's completions are its targets' */
		{
			std::lock_guard<std::mutex> g(d->hold_mu);
			d->hold = on != 0;
		}
		if (!on)
			release_held(d, -1, NULL);
		return 0;
	});
}

int ksim_disk_release(const char *name, int n)
{
	return with_part(name, [&](kpart *, kdisk *d) {
		if (d->is_dm)
			return -EINVAL; /* a mapped device's completions are its targets' */
		int released;
		release_held(d, n, &released);
		return released;
	});
}

int ksim_disk_held(const char *name)
{
	return with_part(name, [&](kpart *, kdisk *d) {
		if (d->is_dm)
			return -EINVAL; /* a mapped device's completions are its targets' */
		std::lock_guard<std::mutex> g(d->hold_mu);
		return (int)d->held.size();
	});
}

int ksim_disk_wait_held(const char *name, int n, unsigned int timeout_ms)
{
	return with_part(name, [&](kpart *, kdisk *d) {
		if (d->is_dm)
			return -EINVAL; /* a mapped device's completions are its targets' */
		std::unique_lock<std::mutex> g(d->hold_mu);
		bool ok = d->hold_cv.wait_for(g, std::chrono::milliseconds(timeout_ms),
					      [&] { return (int)d->held.size() >= n; });
		return ok ? 0 : -ETIMEDOUT;
	});
}

int ksim_disk_stats(const char *name, struct ksim_io_stats *st)
{
	return with_part(name, [&](kpart *p, kdisk *) {
		st->read_bios = p->stats.read_bios;
		st->write_bios = p->stats.write_bios;
		st->read_sectors = p->stats.read_sectors;
		st->write_sectors = p->stats.write_sectors;
		return 0;
	});
}

int ksim_disk_reset_stats(const char *name)
{
	return with_part(name, [&](kpart *p, kdisk *) {
		p->stats.reset();
		return 0;
	});
}

static int contents(const char *name, uint64_t sector, void *rbuf, const void *wbuf, size_t len)
{
	return with_part(name, [&](kpart *p, kdisk *d) {
		if (len % 512 || !d->drv || !d->drv->peek)
			return -EINVAL;
		uint64_t n = len / 512, cap = p->bdev.bd_part->nr_sects;
		if (sector > cap || n > cap - sector)
			return -ENOSPC;
		sector += p->bdev.bd_part->start_sect;
		return rbuf ? d->drv->peek(d, sector, rbuf, len)
			    : d->drv->poke(d, sector, wbuf, len);
	});
}

int ksim_disk_peek(const char *name, uint64_t sector, void *buf, size_t len)
{
	return contents(name, sector, buf, NULL, len);
}

int ksim_disk_poke(const char *name, uint64_t sector, const void *buf, size_t len)
{
	return contents(name, sector, NULL, buf, len);
}

} /* extern "C" */
