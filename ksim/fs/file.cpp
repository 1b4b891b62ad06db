/*
 * The user-level file calls: a table of open files, each a regular file, a
 * directory, a block device opened for direct I/O, a character device opened
 * through its driver, or a module parameter file. An open file lives until
 * its descriptor is closed and no call is using it any more; its driver's
 * release runs then.
 */
#include "fs_internal.h"

#include <ksim/module.h>
#include <ksim/syscalls.h>

#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/stat.h>
#include <linux/string.h>
#include <linux/uaccess.h>

#include "../block/blk_internal.h"

namespace kfs
{

// ksim_open() resolves a path, builds an ofile of the matching kind and installs it under a
// descriptor; the other calls fetch it with get_file() and branch on its kind. Reads and writes
// without an offset go through at_position(), which serializes them on pos_mu, while pread and
// pwrite pass their own offset and skip that lock. The table's mutex is dropped before any I/O
// starts. Where both are needed, pos_mu is taken before a node's data_mu.
enum ofile_kind { OF_REG, OF_DIR, OF_BLK, OF_CHR, OF_PARAM };

// Shared by the table and by calls in progress; the destructor does the closing work when the last
// of them lets go.
struct ofile {
	ofile_kind kind = OF_REG;
	int flags = 0;
	// Keeps the node alive after an unlink. Empty for parameter files and for directories inside
	// /sys/module.
	std::shared_ptr<node> n;
	/* One call at a time moves the position of a descriptor. */
	std::mutex pos_mu;
	// Not used for character devices, whose position is file.f_pos.
	int64_t pos = 0;
	/* Block devices. */
	kblk::kpart *part = nullptr;
	// The mode the partition was opened with, handed back unchanged at close.
	fmode_t bmode = 0;
	/* Character devices. */
	struct file file {
	};
	chr_hold hold;
	/* Parameter files. */
	std::string module, param;

	~ofile()
	{
		// The driver's release comes before chrdev_put(), because the module holding its code may
		// be unloaded once the hold is gone.
		if (kind == OF_CHR) {
			if (file.f_op && file.f_op->release)
				file.f_op->release(&n->inode, &file);
			chrdev_put(&hold);
		} else if (kind == OF_BLK && part) {
			kblk::close_part(part, bmode);
		}
	}
};

static std::mutex fd_mu;
static std::map<int, std::shared_ptr<ofile>> fds;

// Returns a shared reference, so a close on another thread cannot destroy the file while the
// caller works on it.
static std::shared_ptr<ofile> get_file(int fd)
{
	std::lock_guard<std::mutex> g(fd_mu);
	auto it = fds.find(fd);
	return it == fds.end() ? nullptr : it->second;
}

// Hands out the lowest free number from 3 up. The map is sorted, so with 3, 4 and 6 open, fd
// climbs to 5 and the entry 6 ends the loop.
static int install(std::shared_ptr<ofile> f)
{
	std::lock_guard<std::mutex> g(fd_mu);
	int fd = 3;
	for (auto &e : fds) {
		if (e.first > fd)
			break;
		if (e.first == fd)
			fd++;
	}
	fds[fd] = f;
	return fd;
}

static bool readable(const ofile &f)
{
	return (f.flags & KSIM_O_ACCMODE) != KSIM_O_WRONLY;
}

static bool writable(const ofile &f)
{
	int m = f.flags & KSIM_O_ACCMODE;
	return m == KSIM_O_WRONLY || m == KSIM_O_RDWR;
}

// The text is fetched anew for each read, so a position left by an earlier read indexes the value
// of now.
static std::string param_text(const ofile &f, int *err)
{
	std::vector<char> buf(8192);
	int n = ksim_param_get(f.module.c_str(), f.param.c_str(), buf.data(), buf.size());
	if (n < 0) {
		*err = n;
		return "";
	}
	*err = 0;
	return std::string(buf.data(), (size_t)n);
}

/* Copies what lies at *pos of an in-memory text to the user and advances *pos. */
static long read_from(const char *data, size_t size, void *buf, size_t count, int64_t *pos)
{
	if (*pos >= (int64_t)size)
		return 0;
	// With 10 bytes of text and *pos at 8, a request for 100 gets 2.
	size_t n = min_t(size_t, count, size - (size_t)*pos);
	size_t left = copy_to_user(buf, data + *pos, n);
	// Only a copy that moved nothing is an error; a partial one returns its short count. A request
	// for 0 bytes returns 0.
	if (left == n && n)
		return -EFAULT;
	*pos += (int64_t)(n - left);
	return (long)(n - left);
}

static long do_read(ofile &f, void *buf, size_t count, int64_t *pos)
{
	if (!readable(f))
		return -EBADF;
	switch (f.kind) {
	case OF_DIR:
		return -EISDIR;
	case OF_REG: {
		// Held across the copy, because a write may resize the vector and move its buffer.
		std::lock_guard<std::mutex> g(f.n->data_mu);
		return read_from(f.n->data.data(), f.n->data.size(), buf, count, pos);
	}
	case OF_BLK: {
		long r = bdev_rw(&f.part->bdev, false, buf, count, *pos);
		if (r > 0)
			*pos += r;
		return r;
	}
	case OF_CHR: {
		if (!f.file.f_op->read)
			return -EINVAL;
		// The driver works on a copy, which is stored back even when it returns an error.
		loff_t p = *pos;
		ssize_t r = f.file.f_op->read(&f.file, (char __user *)buf, count, &p);
		*pos = p;
		return (long)r;
	}
	case OF_PARAM: {
		int err;
		std::string text = param_text(f, &err);
		if (err)
			return err;
		return read_from(text.data(), text.size(), buf, count, pos);
	}
	}
	return -EINVAL;
}

static long do_write(ofile &f, const void *buf, size_t count, int64_t *pos)
{
	if (!writable(f))
		return -EBADF;
	switch (f.kind) {
	case OF_DIR:
		return -EISDIR;
	case OF_REG: {
		std::lock_guard<std::mutex> g(f.n->data_mu);
		// The end is read under the same lock as the write, so two appends cannot land on the same
		// bytes.
		if (f.flags & KSIM_O_APPEND)
			*pos = (int64_t)f.n->data.size();
		/* Nothing to copy: an empty vector has no buffer for memcpy. */
		if (!count)
			return 0;
		/* Regular files live in memory: past the limit there is no room. */
		if (*pos < 0 || count > KSIM_FILE_MAX_BYTES ||
		    (uint64_t)*pos > KSIM_FILE_MAX_BYTES - count)
			return -ENOSPC;
		std::vector<char> tmp(count);
		size_t left = copy_from_user(tmp.data(), buf, count);
		// If 30 of 100 bytes could not be read, the first 70 are written and 70 is returned.
		size_t n = count - left;
		if (!n && count)
			return -EFAULT;
		// A write past the end fills the gap with zeros: 5 bytes at 100 in a 10-byte file make it
		// 105 long, with 10 to 99 zero.
		if (f.n->data.size() < (size_t)*pos + n) {
			try {
				f.n->data.resize((size_t)*pos + n);
			} catch (const std::bad_alloc &) {
				return -ENOMEM;
			}
		}
		memcpy(f.n->data.data() + *pos, tmp.data(), n);
		*pos += (int64_t)n;
		return (long)n;
	}
	case OF_BLK: {
		long r = bdev_rw(&f.part->bdev, true, (void *)buf, count, *pos);
		if (r > 0)
			*pos += r;
		return r;
	}
	case OF_CHR: {
		if (!f.file.f_op->write)
			return -EINVAL;
		loff_t p = *pos;
		ssize_t r = f.file.f_op->write(&f.file, (const char __user *)buf, count, &p);
		*pos = p;
		return (long)r;
	}
	case OF_PARAM: {
		// One byte is kept for the terminator, so at most 4095 bytes are accepted. Each write sets
		// the whole value and leaves *pos alone.
		if (count >= 4096)
			return -EINVAL;
		char text[4096];
		if (copy_from_user(text, buf, count))
			return -EFAULT;
		text[count] = 0;
		int err = ksim_param_set(f.module.c_str(), f.param.c_str(), text);
		return err < 0 ? err : (long)count;
	}
	}
	return -EINVAL;
}

/* Sequential calls: a character device file keeps its position in its struct file. */
template <typename F> static long at_position(ofile &f, F call)
{
	std::lock_guard<std::mutex> g(f.pos_mu);
	if (f.kind != OF_CHR)
		return call(&f.pos);
	// The call gets a copy of f_pos, and what it leaves there overwrites f_pos afterwards, even if
	// the driver changed that field itself.
	int64_t p = f.file.f_pos;
	long r = call(&p);
	f.file.f_pos = p;
	return r;
}

static int open_char(ofile &f)
{
	int err = chrdev_get(f.n->rdev, &f.hold);
	if (err)
		return err;
	f.kind = OF_CHR;
	f.file.f_op = f.hold.fops;
	f.file.f_flags = (unsigned int)f.flags;
	// Set before the driver's open runs, so that nonseekable_open() called from there can clear
	// them.
	f.file.f_mode = FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE;
	if (readable(f))
		f.file.f_mode |= FMODE_READ;
	if (writable(f))
		f.file.f_mode |= FMODE_WRITE;
	f.file.f_pos = 0;
	f.file.f_path.dentry = &f.n->dentry;
	/* opens of one node run at once: each stores the same device, as one store */
	__atomic_store_n(&f.n->inode.i_cdev, f.hold.cdev, __ATOMIC_RELAXED);
	if (f.file.f_op && f.file.f_op->open) {
		err = f.file.f_op->open(&f.n->inode, &f.file);
		if (err) {
			chrdev_put(&f.hold);
			f.kind = OF_REG; /* nothing to release */
			return err;
		}
	}
	return 0;
}

static int open_block(ofile &f)
{
	fmode_t mode = 0;
	if (readable(f))
		mode |= FMODE_READ;
	if (writable(f))
		mode |= FMODE_WRITE;
	if (f.flags & KSIM_O_EXCL)
		mode |= FMODE_EXCL;
	kblk::kpart *p = kblk::get_by_dev(f.n->rdev);
	int err = kblk::open_part(p, mode, &f);
	if (err)
		return err;
	// Set only after open_part() succeeded; until then the destructor sees a plain file and closes
	// nothing.
	f.kind = OF_BLK;
	f.part = p;
	f.bmode = mode;
	return 0;
}

} // namespace kfs

using namespace kfs;

extern "C" {

int ksim_open(const char *path, int flags)
{
	found fd_found;
	int err = lookup(path, true, &fd_found);
	size_t len = path ? strlen(path) : 0;
	if (err == -ENOENT && (flags & KSIM_O_CREAT) && len && path[len - 1] == '/')
		return -EISDIR; /* a regular file is never named "name/" */
	if (err == -ENOENT && (flags & KSIM_O_CREAT)) {
		// Another thread may create the name first; its -EEXIST is accepted here and the second
		// lookup finds that node.
		err = ksim_mknod(path, S_IFREG | 0644, 0);
		if (err && err != -EEXIST)
			return err;
		err = lookup(path, true, &fd_found);
	} else if (!err && (flags & KSIM_O_CREAT) && (flags & KSIM_O_EXCL)) {
		// Without KSIM_O_CREAT the exclusive flag is not tested here; open_block() turns it into
		// FMODE_EXCL.
		return -EEXIST;
	}
	if (err)
		return err;

	auto f = std::make_shared<ofile>();
	f->flags = flags;
	if (fd_found.kind == FOUND_SYS_PARAM) {
		f->kind = OF_PARAM;
		f->module = fd_found.module;
		f->param = fd_found.param;
		return install(f);
	}
	// Places inside /sys/module have no node, so the file stays without one and serves only as a
	// directory.
	if (fd_found.kind != FOUND_NODE) {
		if (writable(*f))
			return -EISDIR;
		f->kind = OF_DIR;
		return install(f);
	}
	f->n = fd_found.n;
	unsigned int mode = f->n->mode;
	if (S_ISDIR(mode)) {
		if (writable(*f))
			return -EISDIR;
		f->kind = OF_DIR;
	} else if (S_ISREG(mode)) {
		f->kind = OF_REG;
		if ((flags & KSIM_O_TRUNC) && writable(*f)) {
			std::lock_guard<std::mutex> g(f->n->data_mu);
			f->n->data.clear();
		}
	} else if (S_ISBLK(mode)) {
		err = open_block(*f);
	} else if (S_ISCHR(mode)) {
		err = open_char(*f);
	} else {
		err = -ENXIO;
	}
	if (err)
		return err;
	// Installed last, so no other thread can reach a descriptor whose open is still running or has
	// failed.
	return install(f);
}

int ksim_close(int fd)
{
	std::shared_ptr<ofile> f;
	{
		// The lock ends with this block, before the reference is dropped: a driver's release may
		// run there, and it must not hold up the whole table or meet fd_mu already locked.
		std::lock_guard<std::mutex> g(fd_mu);
		auto it = fds.find(fd);
		if (it == fds.end())
			return -EBADF;
		f = it->second;
		fds.erase(it);
	}
	f.reset(); /* the release runs here unless a call still uses the file */
	return 0;
}

long ksim_read(int fd, void *buf, size_t count)
{
	auto f = get_file(fd);
	if (!f)
		return -EBADF;
	return at_position(*f, [&](int64_t *pos) { return do_read(*f, buf, count, pos); });
}

long ksim_write(int fd, const void *buf, size_t count)
{
	auto f = get_file(fd);
	if (!f)
		return -EBADF;
	return at_position(*f, [&](int64_t *pos) { return do_write(*f, buf, count, pos); });
}

long ksim_pread(int fd, void *buf, size_t count, int64_t offset)
{
	auto f = get_file(fd);
	if (!f)
		return -EBADF;
	if (offset < 0)
		return -EINVAL;
	// These mode bits are missing after nonseekable_open().
	if (f->kind == OF_CHR && !(f->file.f_mode & FMODE_PREAD))
		return -ESPIPE;
	// offset is this call's own parameter, so the descriptor's position does not move.
	return do_read(*f, buf, count, &offset);
}

long ksim_pwrite(int fd, const void *buf, size_t count, int64_t offset)
{
	auto f = get_file(fd);
	if (!f)
		return -EBADF;
	if (offset < 0)
		return -EINVAL;
	if (f->kind == OF_CHR && !(f->file.f_mode & FMODE_PWRITE))
		return -ESPIPE;
	if (f->kind == OF_REG && (f->flags & KSIM_O_APPEND))
		return -EINVAL;
	return do_write(*f, buf, count, &offset);
}

int64_t ksim_lseek(int fd, int64_t offset, int whence)
{
	auto f = get_file(fd);
	if (!f)
		return -EBADF;
	std::lock_guard<std::mutex> g(f->pos_mu);
	if (f->kind == OF_CHR) {
		// A driver's own llseek takes precedence, even over a cleared FMODE_LSEEK.
		if (f->file.f_op->llseek)
			return f->file.f_op->llseek(&f->file, offset, whence);
		if (!(f->file.f_mode & FMODE_LSEEK))
			return -ESPIPE;
		return default_llseek(&f->file, offset, whence);
	}
	int64_t end = 0;
	if (f->kind == OF_REG) {
		std::lock_guard<std::mutex> d(f->n->data_mu);
		end = (int64_t)f->n->data.size();
	} else if (f->kind == OF_BLK) {
		end = (int64_t)(kblk::part_sectors(f->part) << 9);
	}
	// An unknown whence falls through to end here and is refused by the next check.
	int64_t base = whence == KSIM_SEEK_SET ? 0 : whence == KSIM_SEEK_CUR ? f->pos : end;
	if (whence < KSIM_SEEK_SET || whence > KSIM_SEEK_END)
		return -EINVAL;
	if (whence == KSIM_SEEK_END && (f->kind == OF_DIR || f->kind == OF_PARAM))
		return -EINVAL;
	// In a 100-byte file, -20 from the end gives 80, while -120 gives -20 and is refused.
	// Positions past the end are allowed.
	if (base + offset < 0)
		return -EINVAL;
	f->pos = base + offset;
	return f->pos;
}

loff_t default_llseek(struct file *file, loff_t offset, int origin)
{
	switch (origin) {
	case SEEK_END:
		// The size comes from the inode behind the dentry; without a dentry it counts as 0.
		offset += file->f_path.dentry ? i_size_read(file->f_path.dentry->d_inode) : 0;
		break;
	case SEEK_CUR:
		// Asking for the current position stores nothing.
		if (!offset)
			return file->f_pos;
		offset += file->f_pos;
		break;
	case SEEK_SET:
		break;
	default:
		return -EINVAL;
	}
	if (offset < 0)
		return -EINVAL;
	file->f_pos = offset;
	return offset;
}

loff_t no_llseek(struct file *file, loff_t offset, int origin)
{
	return -ESPIPE;
}

// Meant to be called from a driver's open. Afterwards pread and pwrite fail with -ESPIPE, and so
// does a seek when the driver has no llseek.
int nonseekable_open(struct inode *inode, struct file *filp)
{
	filp->f_mode &= ~(FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE);
	return 0;
}

} /* extern "C" */
