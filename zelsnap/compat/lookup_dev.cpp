/*
 * zelsnap: the device number behind a device node's path, for kernels that
 * have no lookup_bdev.
 */
#include <linux/version.h>

#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 19)

#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/namei.h>
#include <linux/stat.h>

#include "compat/compat.h"

int lookup_dev_t(const char *path, dev_t *dev)
{
	struct nameidata nd;
	struct inode *inode;
	int r;

	if (!path || !*path)
		return -EINVAL;

	/* a link to a device node stands for the node */
	r = path_lookup(path, LOOKUP_FOLLOW, &nd);
	if (r)
		return r;

	inode = nd.dentry ? nd.dentry->d_inode : NULL;
	if (!inode)
		r = -ENOENT;
	else if (!S_ISBLK(inode->i_mode))
		r = -ENOTBLK;
	else
		*dev = inode->i_rdev;

	path_release(&nd);
	return r;
}

#endif
