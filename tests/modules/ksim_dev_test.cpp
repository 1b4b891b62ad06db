/*
 * A small module for ksim's device tests: a device-mapper target
 * "testlinear" and a character device "ksimtest".
 *
 * Table line: "<start> <len> testlinear <device> <offset> [remap|submit|fail=<errno>|max=<n>]"
 *   remap:  maps sector s to <offset> + (s - start) of <device> and lets
 *           device-mapper submit the bio (DM_MAPIO_REMAPPED, the default);
 *   submit: the same, but submits the bio itself (DM_MAPIO_SUBMITTED);
 *   fail:   answers the map with -errno;
 *   max:    remaps, and on the old series restricts bios to n sectors.
 * The character device "ksimtest" keeps, at minor 0, the last bytes written
 * to it (at most 256) and returns them on read; its major is the read-only
 * parameter "major". Minor 1 is a stream for readers that read until the end:
 * stream_bytes bytes (byte i is i % 251), at most 1000 per read.
 */
#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/cdev.h>
#include <linux/device-mapper.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/uaccess.h>

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("ksim device test module");

static int major;
module_param(major, int, 0444);

struct linear_c {
	struct dm_dev *dev;
	sector_t start;
	int mode; /* 0 remap, 1 submit, < 0 fail with it */
};

static int linear_ctr(struct dm_target *ti, unsigned int argc, char **argv)
{
	struct linear_c *lc;
	char *end;

	if (argc < 2 || argc > 3) {
		ti->error = (char *)"testlinear: invalid argument count";
		return -EINVAL;
	}
	lc = (struct linear_c *)kzalloc(sizeof(*lc), GFP_KERNEL);
	if (!lc) {
		ti->error = (char *)"testlinear: out of memory";
		return -ENOMEM;
	}
	lc->start = simple_strtoull(argv[1], &end, 10);
	if (*end) {
		ti->error = (char *)"testlinear: invalid device sector";
		goto bad;
	}
	if (argc == 3) {
		if (!strcmp(argv[2], "submit"))
			lc->mode = 1;
		else if (!strncmp(argv[2], "fail=", 5))
			lc->mode = -(int)simple_strtoul(argv[2] + 5, NULL, 10);
#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 19)
		else if (!strncmp(argv[2], "max=", 4))
			ti->limits.max_sectors = simple_strtoul(argv[2] + 4, NULL, 10);
#else
		else if (!strncmp(argv[2], "max=", 4))
			;
#endif
		else if (strcmp(argv[2], "remap")) {
			ti->error = (char *)"testlinear: unknown mode";
			goto bad;
		}
	}
	if (dm_get_device(ti, argv[0], dm_table_get_mode(ti->table), &lc->dev)) {
		ti->error = (char *)"testlinear: device lookup failed";
		goto bad;
	}
#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 32)
	/* device-mapper of these series does not iterate the devices: check the area here */
	{
		sector_t size = (sector_t)(i_size_read(lc->dev->bdev->bd_inode) >> 9);
		char b[BDEVNAME_SIZE];

		if (size && (lc->start >= size || ti->len > size - lc->start)) {
			printk(KERN_WARNING "device-mapper: table: %s too small for target: "
					    "start=%llu, len=%llu, dev_size=%llu\n",
			       bdevname(lc->dev->bdev, b), (unsigned long long)lc->start,
			       (unsigned long long)ti->len, (unsigned long long)size);
			dm_put_device(ti, lc->dev);
			ti->error = (char *)"testlinear: device too small";
			goto bad;
		}
	}
#endif
	ti->private_ = lc;
	return 0;
bad:
	kfree(lc);
	return -EINVAL;
}

static void linear_dtr(struct dm_target *ti)
{
	struct linear_c *lc = (struct linear_c *)ti->private_;
	dm_put_device(ti, lc->dev);
	kfree(lc);
}

static int linear_map(struct dm_target *ti, struct bio *bio, union map_info *map_context)
{
	struct linear_c *lc = (struct linear_c *)ti->private_;

	if (lc->mode < 0)
		return lc->mode;
	bio->bi_bdev = lc->dev->bdev;
	bio->bi_sector = lc->start + dm_target_offset(ti, bio->bi_sector);
	if (lc->mode == 1) {
		generic_make_request(bio);
		return DM_MAPIO_SUBMITTED;
	}
	return DM_MAPIO_REMAPPED;
}

#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 32)
static int linear_iterate_devices(struct dm_target *ti, iterate_devices_callout_fn fn, void *data)
{
	struct linear_c *lc = (struct linear_c *)ti->private_;
	return fn(ti, lc->dev, lc->start, ti->len, data);
}
#endif

static struct target_type linear_target = {
    .features = 0,
    .name = "testlinear",
    .module = THIS_MODULE,
    .version = {1, 0, 0},
    .ctr = linear_ctr,
    .dtr = linear_dtr,
    .map = linear_map,
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 32)
    .iterate_devices = linear_iterate_devices,
#endif
};

static char last[256];
static size_t last_len;
static int stream_bytes;
module_param(stream_bytes, int, 0644);

#define STREAM_MINOR 1
#define STREAM_READ_MAX 1000

static ssize_t stream_read(char __user *buf, size_t count, loff_t *pos)
{
	char tmp[STREAM_READ_MAX];
	loff_t end = stream_bytes > 0 ? stream_bytes : 0;
	size_t n, i;

	if (*pos >= end)
		return 0;
	n = min_t(size_t, count, STREAM_READ_MAX);
	n = min_t(size_t, n, (size_t)(end - *pos));
	for (i = 0; i < n; i++)
		tmp[i] = (char)((*pos + (loff_t)i) % 251);
	if (copy_to_user(buf, tmp, n))
		return -EFAULT;
	*pos += n;
	return (ssize_t)n;
}
static dev_t chr_dev;
static struct cdev chr;

static ssize_t chr_read(struct file *file, char __user *buf, size_t count, loff_t *pos)
{
	size_t n;
	if (file->private_data)
		return stream_read(buf, count, pos);
	if (*pos >= (loff_t)last_len)
		return 0;
	n = min_t(size_t, count, last_len - (size_t)*pos);
	if (copy_to_user(buf, last + *pos, n))
		return -EFAULT;
	*pos += n;
	return (ssize_t)n;
}

static ssize_t chr_write(struct file *file, const char __user *buf, size_t count, loff_t *pos)
{
	char tmp[sizeof(last)];
	size_t n = min_t(size_t, count, sizeof(tmp));
	if (file->private_data)
		return -EINVAL;
	if (copy_from_user(tmp, buf, n))
		return -EFAULT;
	memcpy(last, tmp, n);
	last_len = n;
	return (ssize_t)n;
}

static int chr_open(struct inode *inode, struct file *file)
{
	file->private_data = iminor(inode) == STREAM_MINOR ? file : NULL;
	return 0;
}

static int chr_release(struct inode *inode, struct file *file)
{
	return 0;
}

static const struct file_operations chr_fops = {
    .owner = THIS_MODULE,
    .read = chr_read,
    .write = chr_write,
    .open = chr_open,
    .release = chr_release,
};

static int __init dev_test_init(void)
{
	int err = dm_register_target(&linear_target);
	if (err)
		return err;
	err = alloc_chrdev_region(&chr_dev, 0, 2, "ksimtest");
	if (err)
		goto fail_target;
	major = MAJOR(chr_dev);
	cdev_init(&chr, &chr_fops);
	chr.owner = THIS_MODULE;
	err = cdev_add(&chr, chr_dev, 2);
	if (err)
		goto fail_region;
	return 0;
fail_region:
	unregister_chrdev_region(chr_dev, 2);
fail_target:
	dm_unregister_target(&linear_target);
	return err;
}

static void __exit dev_test_exit(void)
{
	cdev_del(&chr);
	unregister_chrdev_region(chr_dev, 2);
	dm_unregister_target(&linear_target);
}

module_init(dev_test_init);
module_exit(dev_test_exit);
