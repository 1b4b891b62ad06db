#ifndef KSIM_SYSCALLS_H
#define KSIM_SYSCALLS_H

#include <stddef.h>
#include <stdint.h>

/*
 * User-level calls on ksim's namespace, for tests and the shell. Flags and
 * mode bits have the host's (and the kernel's) values: O_* and S_IF* may be
 * used where <fcntl.h>/<sys/stat.h> are included, KSIM_O_* and KSIM_S_IF*
 * where the kernel's headers are (the two sets of type definitions do not
 * mix in one file). Calls return a non-negative result or a negative errno
 * (never -1 with errno).
 *
 * The namespace holds directories, regular files (in memory), symbolic links,
 * block and character device nodes, and /sys/module/NAME/parameters/PARAM for
 * every loaded module. /dev has a node for every disk and partition,
 * /dev/mapper/NAME and /dev/dm-N for mapped devices, and /dev/null, /dev/zero.
 *
 * Block device nodes are read and written with direct I/O: offset and length
 * are multiples of 512 (else -EINVAL); the data goes in bios through
 * generic_make_request(); a read stops at the device end (0 there), a write
 * past it gives -ENOSPC. lseek(fd, 0, SEEK_END) gives the device size.
 * Character device nodes reach their driver's file_operations; opening one
 * holds the driver's module until the file is closed (-ENXIO when no driver
 * has that number).
 */

#ifdef __cplusplus
extern "C" {
#endif

#define KSIM_O_RDONLY 00
#define KSIM_O_WRONLY 01
#define KSIM_O_RDWR 02
#define KSIM_O_ACCMODE 03
#define KSIM_O_CREAT 0100
#define KSIM_O_EXCL 0200
#define KSIM_O_TRUNC 01000
#define KSIM_O_APPEND 02000

#define KSIM_S_IFMT 0170000
#define KSIM_S_IFDIR 0040000
#define KSIM_S_IFCHR 0020000
#define KSIM_S_IFBLK 0060000
#define KSIM_S_IFREG 0100000
#define KSIM_S_IFLNK 0120000

#define KSIM_SEEK_SET 0
#define KSIM_SEEK_CUR 1
#define KSIM_SEEK_END 2

#define KSIM_MINORBITS 20
#define KSIM_MKDEV(ma, mi) ((uint32_t)(((uint32_t)(ma) << KSIM_MINORBITS) | (uint32_t)(mi)))
#define KSIM_MAJOR(dev) ((unsigned int)((uint32_t)(dev) >> KSIM_MINORBITS))
#define KSIM_MINOR(dev) ((unsigned int)((uint32_t)(dev) & ((1U << KSIM_MINORBITS) - 1)))

/*
 * Regular files live in memory, each at most KSIM_FILE_MAX_BYTES: a write
 * that would reach past it fails with -ENOSPC and changes nothing.
 */
#define KSIM_FILE_MAX_BYTES (512ull << 20)

/* O_CREAT makes a regular file, O_TRUNC empties one, O_APPEND writes at its end. */
int ksim_open(const char *path, int flags);
int ksim_close(int fd);
long ksim_read(int fd, void *buf, size_t count);
long ksim_write(int fd, const void *buf, size_t count);
long ksim_pread(int fd, void *buf, size_t count, int64_t offset);
long ksim_pwrite(int fd, const void *buf, size_t count, int64_t offset);
int64_t ksim_lseek(int fd, int64_t offset, int whence);

/* mode: S_IFBLK or S_IFCHR (or S_IFREG) with permission bits; dev from KSIM_MKDEV. */
int ksim_mknod(const char *path, unsigned int mode, uint32_t dev);
int ksim_mkdir(const char *path, unsigned int mode);
/* Creates the directory and its missing parents; an existing directory is fine. */
int ksim_mkdir_p(const char *path, unsigned int mode);
int ksim_rmdir(const char *path);
int ksim_symlink(const char *target, const char *linkpath);
int ksim_readlink(const char *path, char *buf, size_t len);
/* Removes a file, node or link (-EISDIR for a directory). */
int ksim_unlink(const char *path);

struct ksim_stat {
	unsigned int mode; /* S_IF* | permissions */
	uint32_t rdev;	   /* device nodes */
	int64_t size;	   /* regular files; a block node shows its device's size */
};
/* stat follows a final symbolic link, lstat does not. */
int ksim_stat(const char *path, struct ksim_stat *st);
int ksim_lstat(const char *path, struct ksim_stat *st);
/* The names in a directory, one per line, sorted. */
int ksim_readdir(const char *path, char *buf, size_t len);

/*
 * User memory faults: copy_from_user()/copy_to_user() stop at the first byte
 * inside a poisoned range, and fail at once while a fail-next count remains
 * (one per copy call). A system call that meets a fault returns -EFAULT
 * (the driver's own answer, for character devices).
 */
void ksim_uaccess_poison(const void *addr, size_t len);
/* Removes every poisoned range and the fail-next count. */
void ksim_uaccess_unpoison_all(void);
void ksim_uaccess_fail_next(int n);

#ifdef __cplusplus
}
#endif

#endif
