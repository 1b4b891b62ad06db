#ifndef _LINUX_FS_H
#define _LINUX_FS_H

#include <linux/blk_types.h>
#include <linux/compiler.h>
#include <linux/dcache.h>
#include <linux/kdev_t.h>
#include <linux/types.h>
#include <linux/version.h>

#ifdef __cplusplus
extern "C" {
#endif

struct gendisk;
struct hd_struct;
struct module;
struct super_block;
struct cdev;
struct file;

/* File modes (fmode_t). */
#define FMODE_READ ((fmode_t)0x1)
#define FMODE_WRITE ((fmode_t)0x2)
#define FMODE_LSEEK ((fmode_t)0x4)
#define FMODE_PREAD ((fmode_t)0x8)
#define FMODE_PWRITE ((fmode_t)0x10)
#define FMODE_EXCL ((fmode_t)0x80)

#ifndef SEEK_SET
#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2
#endif

#define BDEVNAME_SIZE 32

/*
 * A block device: a whole disk (bd_contains == itself, bd_part the disk's
 * part0) or one of its partitions (bd_contains the whole disk). ksim keeps one
 * record per device number while anything holds it.
 */
struct block_device {
	dev_t bd_dev;
	int bd_openers;
	struct inode *bd_inode; /* i_size is the device size in bytes */
	struct super_block *bd_super;
	void *bd_holder;
	int bd_holders;
	struct block_device *bd_contains;
	unsigned bd_block_size;
	struct hd_struct *bd_part;
	struct gendisk *bd_disk;
	unsigned long bd_private;
	int bd_fsfreeze_count;
	void *ksim_private; /* ksim: reference count and state */
};

struct inode {
	umode_t i_mode;
	unsigned int i_nlink;
	dev_t i_rdev;
	loff_t i_size;
	struct block_device *i_bdev;
	struct cdev *i_cdev;
	void *i_private;
	void *ksim_private; /* ksim: the namespace node */
};

static inline unsigned iminor(const struct inode *inode)
{
	return MINOR(inode->i_rdev);
}
static inline unsigned imajor(const struct inode *inode)
{
	return MAJOR(inode->i_rdev);
}
static inline loff_t i_size_read(const struct inode *inode)
{
	return __atomic_load_n(&inode->i_size, __ATOMIC_RELAXED);
}

typedef struct files_struct *fl_owner_t;

struct file_operations {
	struct module *owner;
	loff_t (*llseek)(struct file *, loff_t, int);
	ssize_t (*read)(struct file *, char __user *, size_t, loff_t *);
	ssize_t (*write)(struct file *, const char __user *, size_t, loff_t *);
	long (*unlocked_ioctl)(struct file *, unsigned int, unsigned long);
	int (*open)(struct inode *, struct file *);
	int (*flush)(struct file *, fl_owner_t id);
	int (*release)(struct inode *, struct file *);
};

struct file {
	struct path f_path;
#define f_dentry f_path.dentry
#define f_vfsmnt f_path.mnt
	const struct file_operations *f_op;
	unsigned int f_flags;
	fmode_t f_mode;
	loff_t f_pos;
	void *private_data;
};

/* The llseek of a file without one of its own: SEEK_END counts from i_size. */
loff_t default_llseek(struct file *file, loff_t offset, int origin);
loff_t no_llseek(struct file *file, loff_t offset, int origin);
int nonseekable_open(struct inode *inode, struct file *filp);

/* "sda", "sda1", "loop0", "dm-0" */
const char *bdevname(struct block_device *bdev, char *buffer);

/* Takes a reference on the record of a device number (no open). */
struct block_device *bdget(dev_t dev);
void bdput(struct block_device *bdev);
#define I_BDEV(inode) ((inode)->i_bdev)

#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 19)
/*
 * The block device a path names, with a reference (give it to blkdev_get(),
 * which consumes it on failure, or bdput()). ERR_PTR(-ENOENT) for a missing
 * path, ERR_PTR(-ENOTBLK) for anything that is no block device node.
 */
struct block_device *lookup_bdev(const char *path);
/*
 * Opens a device referenced by bdget()/lookup_bdev(). On failure the reference
 * is dropped: -ENXIO when no disk has that number, -EACCES for a write open of
 * a read-only disk, -EBUSY when FMODE_EXCL meets another holder.
 */
int blkdev_get(struct block_device *bdev, fmode_t mode, void *holder);
#else
/* Old series: open by device number; the result is an opened device or ERR_PTR. */
struct block_device *open_by_devnum(dev_t dev, unsigned mode);
#endif
/* Closes an open and drops its reference. */
int blkdev_put(struct block_device *bdev, fmode_t mode);

/*
 * Freezing: ksim has no file systems, so freeze_bdev() returns NULL (no super
 * block) after counting the freeze; both calls are recorded in order (host API
 * ksim_freeze_record()). thaw_bdev() of a device that is not frozen: -EINVAL.
 */
struct super_block *freeze_bdev(struct block_device *bdev);
int thaw_bdev(struct block_device *bdev, struct super_block *sb);

/* Character device numbers. */
int alloc_chrdev_region(dev_t *dev, unsigned baseminor, unsigned count, const char *name);
int register_chrdev_region(dev_t from, unsigned count, const char *name);
void unregister_chrdev_region(dev_t from, unsigned count);

#ifdef __cplusplus
}
#endif

#endif
