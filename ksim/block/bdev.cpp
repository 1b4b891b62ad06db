/*
 * The kernel's block-device calls: names, references, lookup by path, open
 * and release, and freezing (recorded in order for the host).
 */
#include "blk_internal.h"

#include <ksim/block.h>

#include <linux/err.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/stat.h>

#include <string.h>

using namespace kblk;

// Guards freeze_log and, in freeze_bdev and thaw_bdev, the device's bd_fsfreeze_count, so the log
// lines stand in the order in which the counts changed.
static std::mutex freeze_mu;
static std::string freeze_log;

extern "C" {

const char *bdevname(struct block_device *bdev, char *buffer)
{
	kpart *p = part_of(bdev);
	copy_name(buffer, BDEVNAME_SIZE, p ? p->name : "unknown-block");
	return buffer;
}

struct block_device *bdget(dev_t dev)
{
	return &get_by_dev(dev)->bdev;
}

void bdput(struct block_device *bdev)
{
	put_part(part_of(bdev));
}

#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 19)
// Failures come back as ERR_PTR codes rather than NULL: -EINVAL for a missing or empty path, the
// resolver's own error, or -ENOTBLK when the path names something other than a block device.
struct block_device *lookup_bdev(const char *path)
{
	unsigned int mode;
	dev_t rdev;

	if (!path || !*path)
		return (struct block_device *)ERR_PTR(-EINVAL);
	int err = ksim_ns_resolve(path, &mode, &rdev);
	if (err)
		return (struct block_device *)ERR_PTR(err);
	if (!S_ISBLK(mode))
		return (struct block_device *)ERR_PTR(-ENOTBLK);
	return bdget(rdev);
}

int blkdev_get(struct block_device *bdev, fmode_t mode, void *holder)
{
	might_sleep();
	return open_part(part_of(bdev), mode, holder);
}
#else
struct block_device *open_by_devnum(dev_t dev, unsigned mode)
{
	might_sleep();
	kpart *p = get_by_dev(dev);
	int err = open_part(p, (fmode_t)mode, NULL);
	return err ? (struct block_device *)ERR_PTR(err) : &p->bdev;
}
#endif

int blkdev_put(struct block_device *bdev, fmode_t mode)
{
	might_sleep();
	close_part(part_of(bdev), mode);
	return 0;
}

struct super_block *freeze_bdev(struct block_device *bdev)
{
	char b[BDEVNAME_SIZE];
	might_sleep();
	std::lock_guard<std::mutex> g(freeze_mu);
	// Freezes nest: after two of them the device needs two thaws before the count is 0 again.
	bdev->bd_fsfreeze_count++;
	freeze_log += std::string("freeze ") + bdevname(bdev, b) + "\n";
	/* No file system is mounted on a ksim device: there is no super block to freeze. */
	return NULL;
}

int thaw_bdev(struct block_device *bdev, struct super_block *sb)
{
	char b[BDEVNAME_SIZE];
	might_sleep();
	std::lock_guard<std::mutex> g(freeze_mu);
	// A thaw without a matching freeze is logged with its own mark and refused, so the count stays
	// at 0 instead of dropping below it.
	if (!bdev->bd_fsfreeze_count) {
		freeze_log += std::string("thaw ") + bdevname(bdev, b) + " (not frozen)\n";
		return -EINVAL;
	}
	bdev->bd_fsfreeze_count--;
	freeze_log += std::string("thaw ") + bdevname(bdev, b) + "\n";
	return 0;
}

// Hands out the whole log with its terminator or nothing: a log of 10 characters needs len of at
// least 11, else the result is -ENOSPC. The returned length leaves the terminator out, and reading
// does not empty the log.
int ksim_freeze_record(char *buf, size_t len)
{
	std::lock_guard<std::mutex> g(freeze_mu);
	if (freeze_log.size() + 1 > len)
		return -ENOSPC;
	memcpy(buf, freeze_log.c_str(), freeze_log.size() + 1);
	return (int)freeze_log.size();
}

void ksim_freeze_record_clear(void)
{
	std::lock_guard<std::mutex> g(freeze_mu);
	freeze_log.clear();
}

} /* extern "C" */
