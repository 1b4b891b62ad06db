/* The shell's view of ksim's user-level calls and disks. */
#include <errno.h>

#include <ksim/disk.h>
#include <ksim/dm.h>
#include <ksim/module.h>
#include <ksim/syscalls.h>

#include <string>
#include <vector>

#include "shell.h"
#include "sys.h"

// Passes the shell's file, disk and module requests on to the simulated kernel, mostly as thin
// wrappers that convert types and flags. The larger functions turn device names from scripts into
// kernel names, and split the kernel's text listings into vectors of names. The full unload builds
// on these listings: it removes mapped devices, modules and disks in dependency order, repeating
// passes while they still achieve something.
int sh_sys_open(const char *path, int flags)
{
	return ksim_open(path, flags);
}

long sh_sys_read(int fd, void *buf, unsigned long len)
{
	return (long)ksim_read(fd, buf, len);
}

long sh_sys_write(int fd, const void *buf, unsigned long len)
{
	return (long)ksim_write(fd, buf, len);
}

long long sh_sys_lseek(int fd, long long off)
{
	return (long long)ksim_lseek(fd, (int64_t)off, KSIM_SEEK_SET);
}

int sh_sys_close(int fd)
{
	return ksim_close(fd);
}

int sh_sys_mknod(const char *path, bool block, unsigned int major, unsigned int minor)
{
	return ksim_mknod(path, (block ? KSIM_S_IFBLK : KSIM_S_IFCHR) | 0600,
			  KSIM_MKDEV(major, minor));
}

bool sh_sys_is_blockdev(const char *path)
{
	// A failed stat also gives false, so a path that does not exist yet counts as no block device
	// and sh_stream_open() adds O_CREAT for it.
	struct ksim_stat st;
	return ksim_stat(path, &st) == 0 && (st.mode & KSIM_S_IFMT) == KSIM_S_IFBLK;
}

int sh_sys_disk_ram(const char *name, unsigned long long sectors)
{
	return ksim_disk_create(name, sectors);
}

int sh_sys_disk_file(const char *name, unsigned long long sectors, const char *image)
{
	return ksim_disk_create_file(name, image, sectors);
}

int sh_sys_part(const char *disk, int partno, unsigned long long start, unsigned long long sectors)
{
	return ksim_part_create(disk, partno, start, sectors);
}

// Reduces the name to the kernel's own before looking it up: "/dev/sda1" becomes "sda1", and
// "/dev/mapper/NAME" goes through device-mapper to its device name. d is filled in only on
// success; msg is set on each failure.
int sh_sys_dev(const std::string &dev, struct sh_dev *d, std::string &msg)
{
	std::string name = dev;
	struct ksim_disk_info info;
	char buf[64];
	int err;

	if (name.compare(0, 5, "/dev/") == 0)
		name = name.substr(5);
	if (!name.empty() && name.back() == '/') {
		msg = dev + ": not a directory";
		return -ENOTDIR;
	}
	if (name.compare(0, 7, "mapper/") == 0) {
		err = ksim_dm_devname(name.substr(7).c_str(), buf, sizeof(buf));
		if (err < 0) {
			msg = "no mapped device " + name.substr(7);
			return err;
		}
		name = buf;
	}
	// A slash still left here cannot belong to a kernel name, so it fails without a lookup.
	err = name.empty() || name.find('/') != std::string::npos
		  ? -ENOENT
		  : ksim_disk_info(name.c_str(), &info);
	if (err) {
		msg = "no disk, partition or mapped device " + dev;
		return err;
	}
	d->name = name;
	d->sectors = info.nr_sects;
	d->openers = info.openers;
	return 0;
}

int sh_sys_disk_names(std::vector<std::string> &names)
{
	std::vector<char> buf(4096);
	int n;

	// Doubles the buffer from 4 KiB while the list does not fit; at 1 MiB it gives up and -ENOSPC
	// goes to the caller.
	for (;;) {
		n = ksim_disk_list(buf.data(), buf.size());
		if (n != -ENOSPC || buf.size() >= (1u << 20))
			break;
		buf.resize(buf.size() * 2);
	}
	if (n < 0)
		return n;
	names.clear();
	std::string text(buf.data(), n);
	for (size_t pos = 0; pos < text.size();) {
		size_t end = text.find('\n', pos);
		if (end == std::string::npos)
			end = text.size();
		if (end > pos)
			names.push_back(text.substr(pos, end - pos));
		pos = end + 1;
	}
	return 0;
}

/* Loaded modules' names, in the loader's order. */
static int module_names(std::vector<std::string> &names)
{
	std::vector<char> buf(4096);
	int n;

	for (;;) {
		n = ksim_lsmod(buf.data(), buf.size());
		if (n != -ENOSPC || buf.size() >= (1u << 20))
			break;
		buf.resize(buf.size() * 2);
	}
	if (n < 0)
		return n;
	std::string text(buf.data(), n);
	names.clear();
	for (size_t pos = 0; pos < text.size();) {
		size_t end = text.find('\n', pos);
		if (end == std::string::npos)
			end = text.size();
		std::string line = text.substr(pos, end - pos);
		if (!line.empty())
			names.push_back(line.substr(0, line.find(' ')));
		// Keeps the text before the first space; a line without one is taken whole, as find() then
		// returns npos.
		pos = end + 1;
	}
	return 0;
}

static int dm_count(void)
{
	std::vector<char> buf(1u << 16);
	int n = ksim_dm_ls(buf.data(), buf.size());
	if (n < 0)
		return n;
	std::string text(buf.data(), n);
	// This message ends in a newline too, and would otherwise count as one device.
	if (text == "No devices found\n")
		return 0;
	int lines = 0;
	for (char c : text)
		lines += c == '\n';
	return lines;
}

/*
 * A mapped device over another holds it open: each pass removes the ones
 * nothing holds, so stacked devices go top first.
 */
static int dm_remove_stacked(void)
{
	int err, before = dm_count();

	for (;;) {
		err = ksim_dm_remove_all();
		if (err != -EBUSY)
			return err;
		int now = dm_count();
		// Another pass is worth making only if the last one removed something. The count must fall
		// each time, which also guarantees that the loop ends.
		if (now < 0 || now >= before)
			return err;
		before = now;
	}
}

bool sh_sys_is_regular(const char *path)
{
	struct ksim_stat st;
	return ksim_stat(path, &st) == 0 && (st.mode & KSIM_S_IFMT) == KSIM_S_IFREG;
}

bool sh_sys_exists(const char *path)
{
	struct ksim_stat st;
	// lstat does not follow a final symbolic link, so a link whose target is gone still exists
	// here.
	return ksim_lstat(path, &st) == 0;
}

int sh_sys_unlink(const char *path)
{
	return ksim_unlink(path);
}

uint64_t sh_sys_file_max_bytes(void)
{
	return KSIM_FILE_MAX_BYTES;
}

/*
 * A clean shut-down as an init system does it: mapped devices go first (a
 * table holds its target's module), then the modules, each after the ones
 * that use it, then the disks.
 */
int sh_sys_unload_all(std::string &msg)
{
	std::vector<std::string> names;
	int err, ret = 0;

	// A failure here or in a later step does not stop the shut-down; ret and msg keep the first
	// one reported.
	err = ksim_wait_io_idle(60 * 1000);
	if (err) {
		msg = "I/O still in flight: " + sh_errno_text(err);
		ret = err;
	}
	err = dm_remove_stacked();
	if (err && !ret) {
		msg = "device-mapper devices left: " + sh_errno_text(err);
		ret = err;
	}
	for (;;) {
		err = module_names(names);
		if (err || names.empty())
			break;
		bool progress = false;
		int last = 0;
		std::string failed;
		// A module still in use fails in this pass and is tried again in the next. If b uses a and
		// the list is a, b, the first pass unloads only b and the second unloads a.
		for (const std::string &m : names) {
			int e = ksim_rmmod(m.c_str());
			if (e == 0) {
				progress = true;
			} else {
				last = e;
				failed = m;
			}
		}
		// A whole pass without one unload means that repeating it would not help; the last module
		// that refused is the one named.
		if (!progress) {
			if (!ret) {
				msg = "rmmod " + failed + ": " + sh_errno_text(last);
				ret = last;
			}
			break;
		}
	}
	err = ksim_disk_remove_all();
	if (err && !ret) {
		msg = "disks left: " + sh_errno_text(err);
		ret = err;
	}
	return ret;
}
