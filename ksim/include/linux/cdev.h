#ifndef _LINUX_CDEV_H
#define _LINUX_CDEV_H

#include <linux/kdev_t.h>
#include <linux/list.h>
#include <linux/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct module;
struct file_operations;

/*
 * A character device: opening a node with a number in [dev, dev + count)
 * reaches ops. An open file holds ops->owner (or owner) until it is closed.
 */
struct cdev {
	struct module *owner;
	const struct file_operations *ops;
	struct list_head list;
	dev_t dev;
	unsigned int count;
	void *ksim_private;
};

void cdev_init(struct cdev *cdev, const struct file_operations *fops);
/* Makes the device live (the newest cdev covering a number answers opens); -EBUSY if added already.
 */
int cdev_add(struct cdev *p, dev_t dev, unsigned count);
/* Removes it; files already open keep working until they are closed. */
void cdev_del(struct cdev *p);

#ifdef __cplusplus
}
#endif

#endif
