// Whole sectors to or from a device node (direct I/O, bios through the block
// layer), for tests and fuzz targets alike: 0 or -errno.
#ifndef ZS_DEV_IO_H
#define ZS_DEV_IO_H

#include <errno.h>
#include <stddef.h>
#include <stdint.h>

#include <ksim/syscalls.h>

static inline int zs_dev_io(const char *path, bool write, uint64_t sector, void *buf, size_t len)
{
	int fd = ksim_open(path, write ? KSIM_O_RDWR : KSIM_O_RDONLY);
	if (fd < 0)
		return fd;
	long n = write ? ksim_pwrite(fd, buf, len, (int64_t)(sector * 512))
		       : ksim_pread(fd, buf, len, (int64_t)(sector * 512));
	ksim_close(fd);
	if (n < 0)
		return (int)n;
	return (size_t)n == len ? 0 : -EIO;
}

#endif
