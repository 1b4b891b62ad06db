/*
 * device-mapper's core: target types, tables made from table lines, and
 * mapped devices (/dev/mapper/NAME, dm-N). A table holds the module of each
 * of its targets from construction to destruction.
 *
 * Locking: tt_mu guards the registered target types; dm_mu serialises the
 * creation and removal of mapped devices, constructors and destructors
 * included (they may sleep; the bio path takes neither lock).
 */
#include "dm_internal.h"

#include <ksim/dm.h>
#include <ksim/faults.h>

#include <linux/errno.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/stat.h>
#include <linux/string.h>

#include <algorithm>
#include <map>
#include <thread>

namespace kdm
{

static std::mutex tt_mu;
// The list borrows each target_type from the caller that registered it and never frees one.
// Entries are compared by name when a type is registered or looked up, but by pointer when it is
// unregistered.
static std::vector<struct target_type *> types;

/*
 * dm_mu guards the two name maps, never a constructor or destructor: the
 * kernel does not serialise one device's table load against another
 * device's removal, and a target must cope with both at once.
 */
static std::mutex dm_mu;
static std::map<std::string, mapped_device *> devices;
/* devices whose table is being built: their names and minors are taken */
static std::map<std::string, mapped_device *> loading;

#define DMERR(fmt, ...) printk(KERN_ERR "device-mapper: table: " fmt "\n", ##__VA_ARGS__)
#define DMWARN(fmt, ...) printk(KERN_WARNING "device-mapper: table: " fmt "\n", ##__VA_ARGS__)

/* The type of that name with its module held, or null. */
static struct target_type *get_type(const std::string &name)
{
	// Keeping tt_mu across try_module_get means the type cannot be unregistered between being
	// found and having its module held.
	std::lock_guard<std::mutex> g(tt_mu);
	for (struct target_type *t : types) {
		if (name != t->name)
			continue;
		// A type without a module needs no hold. If the module refuses the hold, the caller gets
		// null, exactly as for a name nobody registered.
		if (t->module && !try_module_get(t->module))
			return NULL;
		return t;
	}
	return NULL;
}

static void put_type(struct target_type *t)
{
	if (t->module)
		module_put(t->module);
}

/* Splits a table line's arguments at white space; a backslash quotes the next character. */
static std::vector<std::string> split_args(const std::string &s)
{
	std::vector<std::string> out;
	std::string cur;
	bool in = false;
	for (size_t i = 0; i < s.size(); i++) {
		char c = s[i];
		if (c == '\\' && i + 1 < s.size()) {
			cur += s[++i];
			in = true;
		} else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
			if (in)
				out.push_back(cur);
			cur.clear();
			in = false;
		} else {
			cur += c;
			in = true;
		}
	}
	if (in)
		out.push_back(cur);
	return out;
}

static bool parse_sector(const std::string &s, sector_t *out)
{
	// Twenty digits is the length of the largest 64-bit number, 18446744073709551615; longer text
	// is refused before any arithmetic.
	if (s.empty() || s.size() > 20)
		return false;
	unsigned long long v = 0;
	for (char c : s) {
		// Only plain decimal digits pass: "-1", "+8" and "0x10" all fail here, and *out is left
		// untouched on failure.
		if (c < '0' || c > '9')
			return false;
		unsigned long long nv = v * 10 + (unsigned long long)(c - '0');
		if (nv < v)
			return false;
		v = nv;
	}
	*out = v;
	return true;
}

// Frees a table whether it was live or only partly built: t->targets holds just the targets whose
// constructor succeeded, so each destructor runs for a finished target. On removal, the caller
// must first have waited out the bios and holders that may still use the table.
static void destroy_table(table *t)
{
	for (struct dm_target *ti : t->targets) {
		if (ti->type->dtr)
			ti->type->dtr(ti);
		// The module is released only after the destructor has returned, because the destructor's
		// code lives in that module. A type may have no destructor, since registration does not
		// ask for one.
		put_type(ti->type);
		delete ti;
	}
	t->targets.clear();
	// Destructors are expected to give back their devices with dm_put_device. Whatever is left is
	// closed here, with the mode it was opened with, so the device below does not stay open after
	// the table is gone.
	if (!t->devices.empty()) {
		DMWARN("%s: devices still present during destroy", t->md->devname);
		for (table_dev *d : t->devices) {
			kblk::close_part(d->part, d->dev.mode);
			delete d;
		}
	}
	delete t;
}

#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 32)
// Callback for iterate_devices: nonzero means the area [start, start + len) cannot be used on dev.
// All values are in 512-byte sectors.
static int device_area_is_invalid(struct dm_target *ti, struct dm_dev *dev, sector_t start,
				  sector_t len, void *data)
{
	struct queue_limits *limits = (struct queue_limits *)data;
	sector_t dev_size = (sector_t)i_size_read(dev->bdev->bd_inode) >> 9;
	unsigned int lbs = limits->logical_block_size >> 9;
	char b[BDEVNAME_SIZE];
	table *t = (table *)ti->table;

	if (!dev_size)
		return 0; /* nothing to check against */
	// Comparing len with what remains after start avoids the sum start + len, which could wrap.
	// With dev_size 1000 and start 900, a len of 100 passes and 101 does not.
	if (start >= dev_size || len > dev_size - start) {
		DMWARN("%s: %s too small for target: start=%llu, len=%llu, dev_size=%llu",
		       t->md->devname, bdevname(dev->bdev, b), (unsigned long long)start,
		       (unsigned long long)len, (unsigned long long)dev_size);
		return 1;
	}
	// One mask tests both numbers, as the block size is a power of two. With 4096-byte blocks lbs
	// is 8: start 2048 and len 16 pass, while len 12 leaves 12 & 7 = 4 and is refused.
	if (lbs > 1 && ((start | len) & (lbs - 1))) {
		DMWARN("%s: %s: area start=%llu len=%llu not aligned to its logical block size %u",
		       t->md->devname, bdevname(dev->bdev, b), (unsigned long long)start,
		       (unsigned long long)len, limits->logical_block_size);
		return 1;
	}
	return 0;
}

// Callback for iterate_devices that folds one underlying device into the target's limits. An
// alignment inconsistency is only logged; returning 0 lets the walk go on to the target's next
// device.
static int set_device_limits(struct dm_target *ti, struct dm_dev *dev, sector_t start, sector_t len,
			     void *data)
{
	struct queue_limits *limits = (struct queue_limits *)data;
	struct request_queue *q = bdev_get_queue(dev->bdev);
	char b[BDEVNAME_SIZE];

	if (bdev_stack_limits(limits, dev->bdev, start) < 0)
		DMWARN("%s: adding target device %s caused an alignment inconsistency",
		       ((table *)ti->table)->md->devname, bdevname(dev->bdev, b));
	/* A merge function below that the target does not consult allows one page per bio. */
	if (q->merge_bvec_fn && !ti->type->merge)
		limits->max_sectors =
		    min_not_zero(limits->max_sectors, (unsigned int)(PAGE_SIZE >> 9));
	return 0;
}

/* The device's limits from its targets' devices; -EINVAL for an area past a device's end. */
static int calculate_limits(table *t, struct queue_limits *limits)
{
	blk_set_default_limits(limits);
	for (struct dm_target *ti : t->targets) {
		struct queue_limits ti_limits;
		blk_set_default_limits(&ti_limits);
		if (ti->type->iterate_devices) {
			// Two walks are needed: the first settles the target's logical block size over all its
			// devices, and the second checks every area against that final value. Checking during
			// the first walk would miss a larger block size contributed by a later device.
			ti->type->iterate_devices(ti, set_device_limits, &ti_limits);
			if (ti->type->iterate_devices(ti, device_area_is_invalid, &ti_limits))
				return -EINVAL;
		}
		if (blk_stack_limits(limits, &ti_limits, 0) < 0)
			DMWARN("%s: target %s misaligned", t->md->devname, ti->type->name);
	}
	return 0;
}
#else
/* The old series: each target states its restrictions, the device takes the tightest. */
static void combine_restrictions(table *t, struct request_queue *q)
{
	struct io_restrictions rs;
	memset(&rs, 0, sizeof(rs));
	for (struct dm_target *ti : t->targets) {
		struct io_restrictions *l = &ti->limits;
		// Zero means "no restriction" in these fields, so min_not_zero skips it: 0 and 128 give
		// 128, and a further 64 gives 64. The sector size goes the other way and takes the
		// largest, since 512 and 4096 can only both be met by 4096.
		rs.max_sectors = min_not_zero(rs.max_sectors, l->max_sectors);
		rs.max_phys_segments = min_not_zero(rs.max_phys_segments, l->max_phys_segments);
		rs.max_hw_segments = min_not_zero(rs.max_hw_segments, l->max_hw_segments);
		rs.hardsect_size = max(rs.hardsect_size, l->hardsect_size);
		rs.max_segment_size = min_not_zero(rs.max_segment_size, l->max_segment_size);
		rs.seg_boundary_mask = min_not_zero(rs.seg_boundary_mask, l->seg_boundary_mask);
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 18)
		rs.no_cluster |= l->no_cluster;
#endif
	}
	// A field still zero here was restricted by no target, so the queue gets a default instead of
	// a limit of zero.
	q->max_sectors = rs.max_sectors ? rs.max_sectors : BLK_SAFE_MAX_SECTORS;
	q->max_hw_sectors = q->max_sectors;
	q->max_phys_segments = rs.max_phys_segments ? rs.max_phys_segments : BLK_MAX_SEGMENTS;
	q->max_hw_segments = rs.max_hw_segments ? rs.max_hw_segments : BLK_MAX_SEGMENTS;
	q->hardsect_size = rs.hardsect_size ? rs.hardsect_size : 512;
	q->max_segment_size = rs.max_segment_size ? rs.max_segment_size : BLK_MAX_SEGMENT_SIZE;
	q->seg_boundary_mask = rs.seg_boundary_mask ? rs.seg_boundary_mask : ~0UL;
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 18)
	if (rs.no_cluster)
		q->queue_flags &= ~(1UL << QUEUE_FLAG_CLUSTER);
	else
		q->queue_flags |= 1UL << QUEUE_FLAG_CLUSTER;
#endif
}
#endif

// The disk's destroy hook. The mapped device is freed along with its disk, so a reference on the
// disk is enough to keep md valid.
static void dm_destroy(kblk::kdisk *d)
{
	delete (mapped_device *)d->drv_data;
}

static const kblk::kdisk_driver dm_driver = {"dm", dm_destroy, NULL, NULL};

/* Builds the targets of a table text: 0 or the error (everything built is undone). */
static int build_table(table *t, const char *text, sector_t *size)
{
	// Null text is treated as empty and ends in the "empty table" error. When a later line fails,
	// the targets already built stay in t->targets, and the caller undoes them with destroy_table.
	std::string all(text ? text : "");
	size_t i = 0;
	sector_t next = 0;
	int err = 0;

	// The bound is <= so that a last line without a newline is still read. For text ending in a
	// newline this gives one more, empty line, which is skipped; i then becomes size + 1 and the
	// loop ends.
	while (i <= all.size()) {
		size_t j = all.find('\n', i);
		if (j == std::string::npos)
			j = all.size();
		std::string line = all.substr(i, j - i);
		i = j + 1;
		std::vector<std::string> w = split_args(line);
		if (w.empty())
			continue;
		sector_t start, len;
		if (w.size() < 3 || !parse_sector(w[0], &start) || !parse_sector(w[1], &len)) {
			DMERR("%s: invalid table line \"%s\"", t->md->devname, line.c_str());
			err = -EINVAL;
			break;
		}
		if (!len) {
			DMERR("%s: zero-length target", t->md->devname);
			err = -EINVAL;
			break;
		}
		// Targets must follow one another from sector 0 with neither hole nor overlap. After a
		// line "0 100 ..." the next must start at 100; both 90 and 110 are refused. This also
		// makes the final `next` the size of the whole device.
		if (start != next) {
			DMERR("%s: Gap in table", t->md->devname);
			err = -EINVAL;
			break;
		}
		struct target_type *type = get_type(w[2]);
		if (!type) {
			DMERR("%s: %s: unknown target type", t->md->devname, w[2].c_str());
			err = -EINVAL;
			break;
		}
		struct dm_target *ti = new struct dm_target;
		memset(ti, 0, sizeof(*ti));
		// The table travels through the kernel's opaque dm_table pointer. It must be set before
		// the constructor runs, because dm_get_device casts it back to find the table that will
		// own the opened device.
		ti->table = (struct dm_table *)t;
		ti->type = type;
		ti->begin = start;
		ti->len = len;
		ti->error = (char *)"Unknown error";
		std::vector<std::string> args(w.begin() + 3, w.end());
		std::vector<char *> argv;
		// The pointers lead into the strings of `args`, which die at the end of this loop pass. A
		// constructor has to copy any argument it wants to keep.
		for (std::string &a : args)
			argv.push_back(&a[0]);
		argv.push_back(NULL);
		err = type->ctr(ti, (unsigned int)args.size(), argv.data());
		if (err) {
			DMERR("%s: %s: %s", t->md->devname, type->name, ti->error);
			// The failed target was never added to t->targets, so destroy_table will not see it;
			// its module hold and memory are released here, without calling the destructor.
			put_type(type);
			delete ti;
			break;
		}
		std::string joined;
		for (size_t k = 3; k < w.size(); k++)
			joined += (k > 3 ? " " : "") + w[k];
		// Both vectors grow together, so text[i] describes targets[i]; ksim_dm_table relies on the
		// matching index.
		t->targets.push_back(ti);
		t->text.push_back({w[2], joined});
		next = start + len;
	}
	if (!err && t->targets.empty()) {
		DMERR("%s: empty table", t->md->devname);
		err = -EINVAL;
	}
	if (err)
		printk(KERN_WARNING "device-mapper: ioctl: error adding target to table\n");
	*size = next;
	return err;
}

// Call with dm_mu held. Devices still loading count as well, or two creations at once could pick
// the same minor. With 0 and 2 taken the result is 1.
static int lowest_free_minor()
{
	for (int m = 0;; m++) {
		bool used = false;
		for (auto &e : devices)
			used |= e.second->minor == m;
		for (auto &e : loading)
			used |= e.second->minor == m;
		if (!used)
			return m;
	}
}

// The name becomes a single path component under /dev/mapper, hence no slash, "." or "..", and 1
// to 127 characters.
static bool valid_name(const char *name)
{
	size_t n = name ? strlen(name) : 0;
	if (!n || n >= 128 || strchr(name, '/'))
		return false;
	return strcmp(name, ".") && strcmp(name, "..");
}

} // namespace kdm

using namespace kdm;

extern "C" {

int dm_register_target(struct target_type *t)
{
	int err = ksim_fault_should_fail(KSIM_FAULT_DM_REGISTER_TARGET);
	if (err)
		return err;
	// The constructor and map function are called without a null check later on, so they are
	// required here; the other hooks are optional and tested where they are used.
	if (!t || !t->name || !t->ctr || !t->map)
		return -EINVAL;
	std::lock_guard<std::mutex> g(tt_mu);
	for (struct target_type *o : types) {
		if (!strcmp(o->name, t->name)) {
			printk(KERN_WARNING
			       "device-mapper: target: %s: '%s' is already registered\n",
			       __func__, t->name);
			return -EEXIST;
		}
	}
	INIT_LIST_HEAD(&t->list);
	types.push_back(t);
	return 0;
}

#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 32)
void dm_unregister_target(struct target_type *t)
#else
int dm_unregister_target(struct target_type *t)
#endif
{
	std::lock_guard<std::mutex> g(tt_mu);
	auto it = std::find(types.begin(), types.end(), t);
	if (it == types.end())
		printk(KERN_CRIT "device-mapper: target: Unregistering unrecognised target: %s\n",
		       t && t->name ? t->name : "(null)");
	else
		types.erase(it);
#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 32)
	return it == types.end() ? -EINVAL : 0;
#endif
}

int dm_get_device(struct dm_target *ti, const char *path, fmode_t mode, struct dm_dev **result)
{
	table *t = (table *)ti->table;
	unsigned int maj, min;
	char extra;
	dev_t dev;

	might_sleep();
	if (!path)
		return -EINVAL;
	// The trailing %c catches leftovers: "8:16" converts exactly two items and is taken as a
	// device number, while "8:16x" converts three and is looked up as a path.
	if (sscanf(path, "%u:%u%c", &maj, &min, &extra) == 2) {
		dev = MKDEV((dev_t)maj, (dev_t)min);
	} else {
		unsigned int imode;
		int err = ksim_ns_resolve(path, &imode, &dev);
		if (err)
			return err;
		if (!S_ISBLK(imode))
			return -ENOTBLK;
	}
	for (table_dev *d : t->devices) {
		// An entry is shared only if it was opened with at least the requested mode. One opened
		// for reading and writing serves a read-only request, but a read-only one does not serve a
		// write request, which opens the device again as a separate entry.
		if (d->dev.bdev->bd_dev == dev && (d->dev.mode & mode) == mode) {
			d->count++;
			*result = &d->dev;
			return 0;
		}
	}
	kblk::kpart *p = kblk::get_by_dev(dev);
	int err = kblk::open_part(p, mode, NULL);
	if (err)
		return err;
	table_dev *d = new table_dev;
	d->dev.bdev = &p->bdev;
	d->dev.mode = mode;
	snprintf(d->dev.name, sizeof(d->dev.name), "%u:%u", MAJOR(dev), MINOR(dev));
	d->part = p;
	d->count = 1;
	// The entry goes on the kernel-style list as well as into the vector. dm_put_device must take
	// it off both, or dm_table_get_devices would hand out a freed entry.
	d->entry.dm_dev = &d->dev;
	list_add_tail(&d->entry.list, &t->dev_list);
	t->devices.push_back(d);
	*result = &d->dev;
	return 0;
}

// Undoes one dm_get_device. The device is closed only when the count reaches zero, after which dd
// points to freed memory.
void dm_put_device(struct dm_target *ti, struct dm_dev *dd)
{
	table *t = (table *)ti->table;
	for (auto it = t->devices.begin(); it != t->devices.end(); ++it) {
		table_dev *d = *it;
		if (&d->dev != dd)
			continue;
		if (--d->count)
			return;
		kblk::close_part(d->part, d->dev.mode);
		list_del(&d->entry.list);
		t->devices.erase(it);
		delete d;
		return;
	}
	DMWARN("%s: dm_put_device of a device the table does not hold", t->md->devname);
}

// Takes no reference: the result is good only as long as the caller otherwise knows the table and
// its device to be alive.
struct ::mapped_device *dm_table_get_md(struct dm_table *t)
{
	return reinterpret_cast<struct ::mapped_device *>(((table *)t)->md);
}

struct gendisk *dm_disk(struct ::mapped_device *md)
{
	return &reinterpret_cast<kdm::mapped_device *>(md)->disk->gd;
}

fmode_t dm_table_get_mode(struct dm_table *t)
{
	return ((table *)t)->mode;
}

// Finds only devices whose creation has completed, not those still loading. A non-null result must
// be given back with dm_put. It takes dm_mu, so it must not be called with that lock held.
struct ::mapped_device *dm_get_md(dev_t dev)
{
	might_sleep();
	if (MAJOR(dev) != DM_MAJOR)
		return NULL;
	std::lock_guard<std::mutex> g(dm_mu);
	for (auto &e : devices) {
		kdm::mapped_device *md = e.second;
		if (md->minor != (int)MINOR(dev))
			continue;
		/* the disk's reference keeps md, which goes with the disk */
		kblk::get_by_dev(dev);
		return reinterpret_cast<struct ::mapped_device *>(md);
	}
	return NULL;
}

// Drops the reference through the disk's part 0. If it was the last, md may be freed with the
// disk, so the caller must not touch md afterwards.
void dm_put(struct ::mapped_device *md)
{
	kblk::put_part(reinterpret_cast<kdm::mapped_device *>(md)->disk->parts[0].load());
}

struct dm_table *dm_get_live_table(struct ::mapped_device *md)
{
	might_sleep();
	/* the removal takes the table away under dm_mu, then waits for its holders */
	std::lock_guard<std::mutex> g(dm_mu);
	// Counting under dm_mu leaves no gap: either the holder is counted before the removal swaps
	// the pointer out, and is waited for, or null is seen here. Each non-null result needs a
	// dm_table_put, otherwise the removal waits forever.
	table *t = reinterpret_cast<kdm::mapped_device *>(md)->map.load();
	if (t)
		t->holders.fetch_add(1);
	return (struct dm_table *)t;
}

// The release order pairs with the acquire load in ksim_dm_remove, so everything the holder did
// with the table happens before its destruction.
void dm_table_put(struct dm_table *t)
{
	((table *)t)->holders.fetch_sub(1, std::memory_order_release);
}

// The list belongs to the table; a caller must keep the table alive while walking it.
struct list_head *dm_table_get_devices(struct dm_table *t)
{
	return &((table *)t)->dev_list;
}

int ksim_dm_create(const char *name, const char *text)
{
	if (!valid_name(name))
		return -EINVAL;
	std::unique_lock<std::mutex> g(dm_mu);
	if (devices.count(name) || loading.count(name))
		return -EBUSY;

	kdm::mapped_device *md = new kdm::mapped_device;
	md->name = name;
	md->minor = lowest_free_minor();
	// Entering md here reserves both its name and its minor, so the lock can be dropped while
	// constructors run. A constructor calling dm_get_md would otherwise deadlock on dm_mu.
	loading[name] = md;
	g.unlock();

	snprintf(md->devname, sizeof(md->devname), "%d:%d", DM_MAJOR, md->minor);
	kblk::kdisk *d = new kblk::kdisk;
	char dname[16];
	snprintf(dname, sizeof(dname), "dm-%d", md->minor);
	d->is_dm = true;
	kblk::disk_init_common(d, dname, DM_MAJOR, md->minor, 1, 0);
	kblk::queue_init(&d->queue, dm_make_request, md);
	d->drv = &dm_driver;
	d->drv_data = md;
	md->disk = d;

	table *t = new table;
	t->md = md;
	sector_t size = 0;
	int err = build_table(t, text, &size);
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 32)
	struct queue_limits limits;
	if (!err)
		err = calculate_limits(t, &limits);
	if (!err) {
		d->queue.limits = limits;
		blk_queue_merge_bvec(&d->queue, dm_merge_bvec);
	}
#else
	if (!err)
		combine_restrictions(t, &d->queue);
#endif
	if (!err) {
		// Size and table are set before the disk is registered, since I/O can arrive from then on
		// and dm_make_request fails bios that find no table. The size is in sectors for the
		// gendisk and in bytes for the inode: 2048 sectors are 1048576 bytes.
		d->gd.part0.nr_sects = size;
		d->parts[0].load()->inode.i_size = (loff_t)(size << 9);
		md->map = t;
		err = kblk::register_disk(d);
	}
	if (err) {
		md->map = nullptr;
		destroy_table(t);
		delete d->parts[0].load();
		delete d;
		// md leaves `loading` before it is freed, because lowest_free_minor reads the minor of
		// every entry there.
		g.lock();
		loading.erase(name);
		g.unlock();
		delete md;
		return err;
	}
	g.lock();
	loading.erase(name);
	devices[name] = md;
	dev_t dev = d->parts[0].load()->bdev.bd_dev;
	// The nodes are added with dm_mu still held, so a removal of this name cannot run between the
	// map entry and its nodes.
	ksim_ns_add_devnode((std::string("/dev/") + dname).c_str(), S_IFBLK | 0660, dev);
	ksim_ns_add_devnode((std::string("/dev/mapper/") + name).c_str(), S_IFBLK | 0660, dev);
	return 0;
}

int ksim_dm_remove(const char *name)
{
	std::unique_lock<std::mutex> g(dm_mu);
	auto it = name ? devices.find(name) : devices.end();
	if (it == devices.end())
		return -ENXIO;
	kdm::mapped_device *md = it->second;
	kblk::kdisk *d = md->disk;
	std::string dname = d->name;
	std::vector<std::string> gone;
	/* Our reference keeps the disk, and with it md, until the table is gone. */
	kblk::kpart *p = kblk::get_by_dev(d->parts[0].load()->bdev.bd_dev);
	// This step can refuse, so it comes before anything is taken apart; on an error the name,
	// nodes and table are all still in place.
	int err = kblk::unregister_disk(d, &gone);
	if (err) {
		kblk::put_part(p);
		return err;
	}
	devices.erase(it);
	ksim_ns_remove(("/dev/mapper/" + std::string(name)).c_str());
	ksim_ns_remove(("/dev/" + dname).c_str());
	// Taking the pointer under dm_mu stops new holders. The lock is then dropped before the wait
	// and the destructors, which may take long or need dm_mu themselves.
	table *t = md->map.exchange(nullptr);
	g.unlock();
	/* A bio that found the table before it was taken away finishes with it first. */
	while (d->in_flight.load() || (t && t->holders.load(std::memory_order_acquire)))
		std::this_thread::yield();
	if (t)
		destroy_table(t);
	// May free the disk and md with it, so it comes last; the wait and destroy_table above still
	// use both.
	kblk::put_part(p);
	return 0;
}

int ksim_dm_remove_all(void)
{
	std::vector<std::string> names;
	{
		// The names are copied first because ksim_dm_remove takes dm_mu itself and erases from the
		// map being walked.
		std::lock_guard<std::mutex> g(dm_mu);
		for (auto &e : devices)
			names.push_back(e.first);
	}
	int busy = 0;
	for (const std::string &n : names)
		if (ksim_dm_remove(n.c_str()))
			busy++;
	return busy ? -EBUSY : 0;
}

// Returns the length without the terminating zero, which must fit too: five characters need a
// buffer of six. On -ENOSPC the buffer is left untouched.
static int put_text(const std::string &s, char *buf, size_t len)
{
	if (s.size() + 1 > len)
		return -ENOSPC;
	memcpy(buf, s.c_str(), s.size() + 1);
	return (int)s.size();
}

int ksim_dm_table(const char *name, char *buf, size_t len)
{
	// Holding dm_mu keeps the table alive without a holder count, as a removal must take the lock
	// to detach the table before destroying it.
	std::lock_guard<std::mutex> g(dm_mu);
	auto it = name ? devices.find(name) : devices.end();
	if (it == devices.end())
		return -ENXIO;
	table *t = it->second->map.load();
	std::string out;
	for (size_t i = 0; t && i < t->targets.size(); i++) {
		struct dm_target *ti = t->targets[i];
		char line[1024];
		std::string args = t->text[i].args;
		// A target that reports its own state supplies the arguments; otherwise those from the
		// loaded text are shown, joined by single spaces.
		if (ti->type->status) {
			char result[512] = "";
			ti->type->status(ti, STATUSTYPE_TABLE, result, sizeof(result));
			args = result;
		}
		snprintf(line, sizeof(line), "%llu %llu %s%s%s\n", (unsigned long long)ti->begin,
			 (unsigned long long)ti->len, ti->type->name, args.empty() ? "" : " ",
			 args.c_str());
		out += line;
	}
	return put_text(out, buf, len);
}

int ksim_dm_ls(char *buf, size_t len)
{
	std::lock_guard<std::mutex> g(dm_mu);
	std::string out;
	for (auto &e : devices) {
		char line[200];
		// The longest name is 127 characters, so with the numbers and punctuation a line stays
		// well within 200.
		snprintf(line, sizeof(line), "%s\t(%d:%d)\n", e.first.c_str(), DM_MAJOR,
			 e.second->minor);
		out += line;
	}
	if (devices.empty())
		out = "No devices found\n";
	return put_text(out, buf, len);
}

int ksim_dm_devname(const char *name, char *buf, size_t len)
{
	std::lock_guard<std::mutex> g(dm_mu);
	auto it = name ? devices.find(name) : devices.end();
	if (it == devices.end())
		return -ENXIO;
	return put_text(it->second->disk->name, buf, len);
}

} /* extern "C" */
