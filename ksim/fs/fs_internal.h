/*
 * Inside ksim's namespace and user-level calls: the nodes of the tree, what a
 * lookup finds, and the pieces the file calls share.
 */
#ifndef KSIM_FS_INTERNAL_H
#define KSIM_FS_INTERNAL_H

#include <linux/cdev.h>
#include <linux/fs.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kfs
{

/* A node: a directory, regular file, symbolic link or device node. */
struct node {
	unsigned int mode = 0;
	dev_t rdev = 0;
	std::string target; /* a link's text */
	std::map<std::string, std::shared_ptr<node>> children;
	bool sysmodule = false; /* /sys/module: its contents are the loaded modules */
	/* Regular file data. */
	std::mutex data_mu;
	std::vector<char> data;
	/* What the kernel's calls on this node see. */
	struct inode inode {
	};
	struct dentry dentry {
	};
};

enum found_kind { FOUND_NODE, FOUND_SYS_MODULE, FOUND_SYS_PARAMS, FOUND_SYS_PARAM };

/* The end of a lookup: a node, or a place under /sys/module. */
struct found {
	found_kind kind = FOUND_NODE;
	std::shared_ptr<node> n;
	std::string module, param;
};

/* Looks a path up; follow: whether a final symbolic link is followed. */
int lookup(const char *path, bool follow, found *out);

/*
 * Character devices (chrdev.cpp): the driver of a number, with its modules
 * held (the cdev's owner and the operations' owner, as an open holds both);
 * -ENXIO when no live driver has the number.
 */
struct chr_hold {
	const struct file_operations *fops = nullptr;
	struct cdev *cdev = nullptr;
	struct module *owners[2] = {};
};
int chrdev_get(dev_t dev, chr_hold *h);
void chrdev_put(chr_hold *h);

/* Direct I/O on a block device (blockio.cpp). */
long bdev_rw(struct block_device *bdev, bool write, void *ubuf, size_t count, int64_t pos);

/* The built-in character devices (/dev/null, /dev/zero). */
void memdev_init();

/* ns.cpp sets the tree up once; everything that uses it calls this first. */
void ns_init();

} // namespace kfs

#endif
