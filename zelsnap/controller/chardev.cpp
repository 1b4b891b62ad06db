/*
 * zelsnap: the control device, its registration, the framing of writes
 * into command lines and the bitmap read-out through reads.
 *
 * A write carries one command line ended by a newline; only a line that
 * arrives whole within the first QXCDEV_LINE_SIZE bytes of one write runs.
 * The result never travels back through the write: user space reads the
 * parameters cmd_line and cmd_error once the write has returned.
 */
#include <linux/cdev.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/kdev_t.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/semaphore.h>
#include <linux/string.h>
#include <linux/uaccess.h>
#include <linux/version.h>

#include "controller/chardev.h"
#include "core/debug.h"
#include "hookup/hookup.h"

extern "C" {

static struct cdev qxcdev;
static const int qxcdev_count = 1;

/*
 * Commands run one at a time, whoever writes them: the result texts, the
 * input discarding below and the tracker table's load sequence are
 * module-wide and have no lock of their own. Held from the framing's first
 * look at look_for_nl until the command's operation has returned; never
 * taken by reads.
 */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 16)
static DEFINE_MUTEX(qxcdev_cmd_mutex);
#define qxcdev_cmd_lock() mutex_lock_interruptible(&qxcdev_cmd_mutex)
#define qxcdev_cmd_unlock() mutex_unlock(&qxcdev_cmd_mutex)
#else
/* these kernels have the counting semaphore alone */
static DECLARE_MUTEX(qxcdev_cmd_mutex);
#define qxcdev_cmd_lock() down_interruptible(&qxcdev_cmd_mutex)
#define qxcdev_cmd_unlock() up(&qxcdev_cmd_mutex)
#endif

/*
 * 1 while input is discarded up to the next newline: the start of the line
 * was dropped (too long, or split over writes). One flag for every opener,
 * kept across writes, opens and closes; qxcdev_cmd_mutex.
 */
static int look_for_nl;

static int qxcdev_open(struct inode *inode, struct file *filp)
{
	qxs_debug_cat(QXS_DBG_CDEV, "%s(%d:%d) open\n", qxs_vars.cdev_name, imajor(inode),
		      iminor(inode));
	return 0;
}

static int qxcdev_close(struct inode *inode, struct file *filp)
{
	return 0;
}

ssize_t qxs_copy_to_user(char __user *dst, const char *src, size_t count)
{
	if (copy_to_user(dst, src, count))
		return -EFAULT;
	return (ssize_t)count;
}

static ssize_t qxcdev_read(struct file *filp, char __user *buf, size_t count, loff_t *f_pos)
{
	qxs_debug_cat(QXS_DBG_CDEV, "read %zu bytes *f_pos=%d from %s\n", count, (int)*f_pos,
		      qxs_vars.dump_target);
	return read_bitmap(qxs_vars.dump_target, buf, count, f_pos, qxs_copy_to_user);
}

/* the bytes taken, up to and with the first newline; -1 for no newline */
static ssize_t qxcdev_line_length(const char *line, size_t n)
{
	size_t i;

	/* a NUL ends the search: nothing after it is looked at */
	for (i = 0; i < n && line[i]; i++)
		if (line[i] == '\n')
			return (ssize_t)(i + 1);
	return -1;
}

static ssize_t qxcdev_write(struct file *filp, const char __user *buf, size_t count, loff_t *f_pos)
{
	char line[QXCDEV_LINE_SIZE];
	size_t n = min_t(size_t, count, QXCDEV_LINE_SIZE);
	ssize_t len;

	/* no data, no line: a write of nothing neither runs nor drops anything */
	if (!n)
		return 0;
	/* nothing changes when the buffer faults, not even the discarding */
	if (copy_from_user(line, buf, n))
		return -EFAULT;

	/* a writer behind a long command can be interrupted; it has taken nothing */
	if (qxcdev_cmd_lock())
		return -ERESTARTSYS;
	len = qxcdev_line_length(line, n);
	if (len < 0) {
		look_for_nl = 1;
		len = (ssize_t)n;
	} else if (look_for_nl) {
		/* the tail of a line whose start was dropped */
		look_for_nl = 0;
	} else {
		line[len - 1] = '\0';
		cmd_line[0] = '\0';
		parse_cmdline(strim(line));
	}
	qxcdev_cmd_unlock();
	return len;
}

static const struct file_operations qxcdev_fops = {
    .owner = THIS_MODULE,
    .read = qxcdev_read,
    .write = qxcdev_write,
    .open = qxcdev_open,
    .release = qxcdev_close,
};

int qxcdev_init(void)
{
	dev_t dev;
	int r;

	r = alloc_chrdev_region(&dev, qxs_vars.cdev_minor, qxcdev_count, qxs_vars.cdev_name);
	if (r) {
		qxs_err("alloc_chrdev_region() failed (%d)\n", r);
		return -1;
	}
	qxs_vars.cdev_major = MAJOR(dev);

	cdev_init(&qxcdev, &qxcdev_fops);
	qxcdev.owner = THIS_MODULE;
	r = cdev_add(&qxcdev, dev, qxcdev_count);
	if (r) {
		qxs_err("cdev_add() failed (%d)\n", r);
		unregister_chrdev_region(dev, qxcdev_count);
		return -1;
	}

	qxs_info("%s(major=%d) registered\n", qxs_vars.cdev_name, qxs_vars.cdev_major);
	return 0;
}

void qxcdev_exit(void)
{
	cdev_del(&qxcdev);
	unregister_chrdev_region(MKDEV(qxs_vars.cdev_major, qxs_vars.cdev_minor), qxcdev_count);
	qxs_info("%s unregistered\n", qxs_vars.cdev_name);
}

} /* extern "C" */
