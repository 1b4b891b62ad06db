/*
 * zelsnap: what the builds for older kernels carry in place of kernel
 * facilities that those kernels lack. These pieces use the kernel alone:
 * the I/O module and the snapshot target call them, they call nothing of
 * the module.
 */
#ifndef ZELSNAP_COMPAT_COMPAT_H
#define ZELSNAP_COMPAT_COMPAT_H

#include <linux/fs.h>
#include <linux/version.h>

#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 19)
#include <linux/device-mapper.h>
#endif

extern "C" {

#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 19)
/*
 * Device-mapper of these kernels neither asks a target for its devices nor
 * lets it limit merges: the target states its own restrictions, so a
 * snapshot takes the limits of its original device's disk queue. A merge
 * function below that the target cannot consult allows one page per bio.
 */
void inherit_restrictions(struct io_restrictions *rs, struct block_device *bdev);

/*
 * The device number of the block device node at path (a link to a node
 * stands for the node): 0 with *dev set, or a negative error number with
 * *dev unchanged. Replaces lookup_bdev in qxs_open.
 */
int lookup_dev_t(const char *path, dev_t *dev);
#endif

} /* extern "C" */

#endif /* ZELSNAP_COMPAT_COMPAT_H */
