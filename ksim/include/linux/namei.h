#ifndef _LINUX_NAMEI_H
#define _LINUX_NAMEI_H

#include <linux/dcache.h>
#include <linux/version.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LOOKUP_FOLLOW 1
#define LOOKUP_DIRECTORY 2

#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 19)
/* The old series' result of a path lookup. */
struct nameidata {
	struct dentry *dentry;
	struct vfsmount *mnt;
	unsigned int flags;
	int last_type;
};

/*
 * Looks a path up in ksim's namespace (LOOKUP_FOLLOW follows a final symbolic
 * link; links inside the path are always followed). 0 with nd->dentry set,
 * which path_release() gives back; -ENOENT, -ENOTDIR, -ELOOP or -EINVAL.
 */
int path_lookup(const char *name, unsigned int flags, struct nameidata *nd);
void path_release(struct nameidata *nd);
#endif

#ifdef __cplusplus
}
#endif

#endif
