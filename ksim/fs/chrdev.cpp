/*
 * Character device numbers and devices: regions handed out by number (a
 * dynamic major is the highest one no region uses), cdevs mapped onto
 * numbers (the newest one covering a number wins), and the lookup an open
 * makes. chr_mu guards both tables; an open takes its module references
 * under it, so a driver cannot be removed between the lookup and the hold.
 */
#include "fs_internal.h"

#include <ksim/faults.h>

#include <linux/cdev.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/list.h>
#include <linux/major.h>
#include <linux/module.h>
#include <linux/string.h>
#include <linux/uaccess.h>

#include <algorithm>

namespace kfs
{

// Registration fills two tables, and an open reads only the second: chrdev_get() turns a number
// into a cdev and holds its modules until chrdev_put(). Reserving a region and adding a cdev are
// separate steps, and cdev_add() does not ask whether the number was reserved. The registering
// calls run ns_init() before they take chr_mu, because its first run goes through memdev_init(),
// which takes that mutex itself.
struct chr_region {
	dev_t from;
	unsigned int count;
	std::string name;
};

static std::mutex chr_mu;
static std::vector<chr_region> regions;
static std::vector<struct cdev *> cdevs; /* oldest first */

// Both ranges are half-open. Four numbers from 0 and four from 4 do not overlap: 0 < 8 holds, but
// 4 < 4 does not.
static bool overlaps(dev_t a, unsigned int na, dev_t b, unsigned int nb)
{
	return a < b + nb && b < a + na;
}

// The caller holds chr_mu. One shared number is enough for -EBUSY. A null name is stored as an
// empty string, since a std::string cannot be built from null.
static int add_region_locked(dev_t from, unsigned int count, const char *name)
{
	for (const chr_region &r : regions)
		if (overlaps(r.from, r.count, from, count))
			return -EBUSY;
	regions.push_back({from, count, name ? name : ""});
	return 0;
}

// The caller holds chr_mu. The table keeps the driver's own pointer, so the cdev has to stay alive
// until cdev_del().
static void add_cdev_locked(struct cdev *p, dev_t dev, unsigned int count)
{
	p->dev = dev;
	p->count = count;
	cdevs.push_back(p);
}

// Fills *h only on success; the caller then owes one chrdev_put().
int chrdev_get(dev_t dev, chr_hold *h)
{
	std::lock_guard<std::mutex> g(chr_mu);
	for (auto it = cdevs.rbegin(); it != cdevs.rend(); ++it) {
		struct cdev *p = *it;
		if (dev < p->dev || dev >= p->dev + p->count)
			continue;
		// Both owners may be the same module, which is then held twice and put twice.
		struct module *o1 = p->owner, *o2 = p->ops ? p->ops->owner : NULL;
		// A module that refuses the hold ends the search; an older cdev covering the same number
		// is not tried.
		if (o1 && !try_module_get(o1))
			return -ENXIO;
		if (o2 && !try_module_get(o2)) {
			if (o1)
				module_put(o1);
			return -ENXIO;
		}
		h->fops = p->ops;
		h->cdev = p;
		h->owners[0] = o1;
		h->owners[1] = o2;
		return 0;
	}
	return -ENXIO;
}

void chrdev_put(chr_hold *h)
{
	// Taken by reference, so that clearing m empties the slot and a second put of the same hold
	// does nothing.
	for (struct module *&m : h->owners) {
		if (m)
			module_put(m);
		m = nullptr;
	}
}

/* /dev/null and /dev/zero. */
static ssize_t null_read(struct file *, char __user *, size_t, loff_t *)
{
	return 0;
}

static ssize_t null_write(struct file *, const char __user *, size_t count, loff_t *)
{
	return (ssize_t)count;
}

static ssize_t zero_read(struct file *, char __user *buf, size_t count, loff_t *)
{
	static const char zeros[4096] = {};
	size_t done = 0;
	while (done < count) {
		// A read of 10000 bytes goes out as 4096, 4096 and 1808.
		size_t n = min_t(size_t, count - done, sizeof(zeros));
		// A chunk that faults part-way is not counted; the result covers the whole chunks before
		// it.
		if (copy_to_user(buf + done, zeros, n))
			return done ? (ssize_t)done : -EFAULT;
		done += n;
	}
	return (ssize_t)done;
}

// Any seek succeeds and ends at 0, whatever the offset and origin.
static loff_t mem_lseek(struct file *file, loff_t offset, int origin)
{
	return file->f_pos = 0;
}

// The initializers go by position: owner, llseek, read, write. With no owner, chrdev_get() has no
// module to hold.
static const struct file_operations null_fops = {NULL, mem_lseek, null_read, null_write};
static const struct file_operations zero_fops = {NULL, mem_lseek, zero_read, null_write};
static struct cdev null_cdev, zero_cdev;

// Runs inside the call_once of ns_init(), so it uses the locked helpers: cdev_add() would enter
// ns_init() again and wait for itself. Minors 3 and 5 have to match the nodes made there.
void memdev_init()
{
	cdev_init(&null_cdev, &null_fops);
	cdev_init(&zero_cdev, &zero_fops);
	std::lock_guard<std::mutex> g(chr_mu);
	add_region_locked(MKDEV(MEM_MAJOR, 3), 1, "mem");
	add_region_locked(MKDEV(MEM_MAJOR, 5), 1, "mem");
	add_cdev_locked(&null_cdev, MKDEV(MEM_MAJOR, 3), 1);
	add_cdev_locked(&zero_cdev, MKDEV(MEM_MAJOR, 5), 1);
}

} // namespace kfs

using namespace kfs;

extern "C" {

int alloc_chrdev_region(dev_t *dev, unsigned baseminor, unsigned count, const char *name)
{
	int err = ksim_fault_should_fail(KSIM_FAULT_ALLOC_CHRDEV_REGION);
	if (err)
		return err;
	ns_init();
	if (!count || baseminor + count - 1 > MINORMASK)
		return -EINVAL;
	std::lock_guard<std::mutex> g(chr_mu);
	for (unsigned int major = 254; major > 0; major--) {
		// A region may span several majors, and touching a major with a single minor makes it
		// used.
		bool used = std::any_of(regions.begin(), regions.end(), [&](const chr_region &r) {
			return MAJOR(r.from) <= major && MAJOR(r.from + r.count - 1) >= major;
		});
		if (used)
			continue;
		*dev = MKDEV((dev_t)major, (dev_t)baseminor);
		return add_region_locked(*dev, count, name);
	}
	return -EBUSY;
}

int register_chrdev_region(dev_t from, unsigned count, const char *name)
{
	ns_init();
	if (!count)
		return -EINVAL;
	std::lock_guard<std::mutex> g(chr_mu);
	return add_region_locked(from, count, name);
}

void unregister_chrdev_region(dev_t from, unsigned count)
{
	std::lock_guard<std::mutex> g(chr_mu);
	for (auto it = regions.begin(); it != regions.end(); ++it) {
		// Start and count must both match; part of a region cannot be given back.
		if (it->from == from && it->count == count) {
			regions.erase(it);
			return;
		}
	}
	printk(KERN_WARNING "ksim: unregister_chrdev_region(%u:%u, %u) of no region\n", MAJOR(from),
	       MINOR(from), count);
}

void cdev_init(struct cdev *cdev, const struct file_operations *fops)
{
	// This clears the owner too, so a driver sets cdev->owner after this call.
	memset(cdev, 0, sizeof(*cdev));
	INIT_LIST_HEAD(&cdev->list);
	cdev->ops = fops;
}

int cdev_add(struct cdev *p, dev_t dev, unsigned count)
{
	int err = ksim_fault_should_fail(KSIM_FAULT_CDEV_ADD);
	if (err)
		return err;
	ns_init();
	if (!count)
		return -EINVAL;
	std::lock_guard<std::mutex> g(chr_mu);
	// Only the same cdev twice is refused. Another cdev on the same numbers is accepted and hides
	// the older one.
	if (std::find(cdevs.begin(), cdevs.end(), p) != cdevs.end())
		return -EBUSY;
	add_cdev_locked(p, dev, count);
	return 0;
}

// New opens stop finding the device; files already open keep using it through their own hold. A
// cdev that is not in the table is ignored.
void cdev_del(struct cdev *p)
{
	std::lock_guard<std::mutex> g(chr_mu);
	auto it = std::find(cdevs.begin(), cdevs.end(), p);
	if (it != cdevs.end())
		cdevs.erase(it);
}

} /* extern "C" */
