#ifndef KSIM_SHELL_SYS_H
#define KSIM_SHELL_SYS_H

/*
 * The simulated machine's user-level calls as the shell uses them. Flags
 * are the host's O_* values; every call returns a result or a negative errno.
 */
int sh_sys_open(const char *path, int flags);
long sh_sys_read(int fd, void *buf, unsigned long len);
long sh_sys_write(int fd, const void *buf, unsigned long len);
long long sh_sys_lseek(int fd, long long off);
int sh_sys_close(int fd);
int sh_sys_mknod(const char *path, bool block, unsigned int major, unsigned int minor);
/* Whether PATH names a block device node (a sink that ends). */
bool sh_sys_is_blockdev(const char *path);
/* Whether PATH names a regular file of the machine (kept in memory, bounded). */
bool sh_sys_is_regular(const char *path);
bool sh_sys_exists(const char *path);
int sh_sys_unlink(const char *path);
/* The most a regular file of the machine holds. */
uint64_t sh_sys_file_max_bytes(void);

#include <stdint.h>

#include <string>
#include <vector>

/* A disk, partition or mapped device by its kernel name ("sda1", "dm-0"). */
struct sh_dev {
	std::string name;
	uint64_t sectors;
	int openers;
};
/* DEV as a script names it: "sda1", "/dev/sda1", "/dev/mapper/NAME", "dm-0". */
int sh_sys_dev(const std::string &dev, struct sh_dev *d, std::string &msg);
/* Every disk's and partition's name. */
int sh_sys_disk_names(std::vector<std::string> &names);

/* The kernel log, one record per line as printk stored it; clearing empties it. */
int sh_sys_dmesg(std::string &out);
int sh_sys_dmesg_clear(void);
/* Advances the simulated clock. */
void sh_sys_clock_advance_ns(unsigned long long ns);

/* Boot and shut-down of the simulated kernel. */
int sh_sys_boot(void);
/* Clean: device-mapper devices removed, modules unloaded, disks removed. */
int sh_sys_unload_all(std::string &msg);
/* Stops the simulated kernel's own threads. */
int sh_sys_shutdown(std::string &msg);
/* Disks: a RAM disk, or one backed by an image file; a partition by number. */
int sh_sys_disk_ram(const char *name, unsigned long long sectors);
int sh_sys_disk_file(const char *name, unsigned long long sectors, const char *image);
int sh_sys_part(const char *disk, int partno, unsigned long long start, unsigned long long sectors);

#endif
