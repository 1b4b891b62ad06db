#ifndef _LINUX_DCACHE_H
#define _LINUX_DCACHE_H

struct inode;

/* A name in ksim's namespace, as far as a path lookup shows it. */
struct dentry {
	struct inode *d_inode;
};

struct vfsmount;

struct path {
	struct vfsmount *mnt;
	struct dentry *dentry;
};

#endif
