/*
 * The machine behind the shell: boot, clean shut-down, power loss, and the
 * disks with their partitions.
 *
 * With a state directory the image-file disks and their partitions are the
 * machine's layout, kept in DIR/layout and rewritten after every change, so
 * that a crash right after a `part` still finds it at the next boot. RAM
 * disks are not part of it: like a real RAM disk they are gone after a
 * reboot. Without a state directory image files live in a temporary
 * directory that the shell removes on the way out.
 */
/* Image and host files may pass 2 GiB on 32-bit builds too. */
#define _FILE_OFFSET_BITS 64
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "shell.h"
#include "sys.h"

#define MAX_PARTS 15

static std::string layout_path(struct shell *sh)
{
	return sh->state_dir + "/layout";
}

static int save_layout(struct shell *sh)
{
	if (sh->state_dir.empty())
		return 0;
	std::string tmp = layout_path(sh) + ".tmp";
	FILE *f = fopen(tmp.c_str(), "w");
	if (!f)
		return -errno;
	fprintf(f, "# ksim machine layout: disk NAME SECTORS IMAGE / part DISK N START SECTORS\n");
	for (const sh_disk_rec &d : sh->disks) {
		if (!d.file)
			continue;
		fprintf(f, "disk %s %llu %s\n", d.name.c_str(), (unsigned long long)d.sectors,
			d.image.substr(d.image.rfind('/') + 1).c_str());
		for (const sh_part_rec &p : d.parts)
			fprintf(f, "part %s %d %llu %llu\n", d.name.c_str(), p.partno,
				(unsigned long long)p.start, (unsigned long long)p.sectors);
	}
	/* The layout must be on disk before anything written to it can matter. */
	int err = fflush(f) || fsync(fileno(f)) ? -errno : 0;
	if (fclose(f) && !err)
		err = -errno;
	if (!err && rename(tmp.c_str(), layout_path(sh).c_str()))
		err = -errno;
	return err;
}

static bool valid_name(const std::string &n)
{
	if (n.empty() || n.size() > 31 || n[0] < 'a' || n[0] > 'z')
		return false;
	for (char c : n)
		if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
			return false;
	return true;
}

static std::string part_name(const std::string &disk, int partno)
{
	bool digit = disk.back() >= '0' && disk.back() <= '9';
	return disk + (digit ? "p" : "") + std::to_string(partno);
}

static sh_disk_rec *find_disk(struct shell *sh, const std::string &name)
{
	for (sh_disk_rec &d : sh->disks)
		if (d.name == name)
			return &d;
	return NULL;
}

static bool name_taken(struct shell *sh, const std::string &name)
{
	for (const sh_disk_rec &d : sh->disks) {
		if (d.name == name)
			return true;
		for (const sh_part_rec &p : d.parts)
			if (part_name(d.name, p.partno) == name)
				return true;
	}
	return false;
}

static int image_dir(struct shell *sh, std::string &dir)
{
	if (!sh->state_dir.empty()) {
		dir = sh->state_dir;
		return 0;
	}
	if (sh->tmp_dir.empty()) {
		const char *t = getenv("TMPDIR");
		std::string tmpl = std::string(t && *t ? t : "/tmp") + "/ksim-XXXXXX";
		std::vector<char> buf(tmpl.begin(), tmpl.end());
		buf.push_back(0);
		if (!mkdtemp(buf.data()))
			return -errno;
		sh->tmp_dir = buf.data();
	}
	dir = sh->tmp_dir;
	return 0;
}

static int attach_disk(struct shell *sh, const sh_disk_rec &d, std::string &msg)
{
	int err = d.file ? sh_sys_disk_file(d.name.c_str(), d.sectors, d.image.c_str())
			 : sh_sys_disk_ram(d.name.c_str(), d.sectors);
	if (err)
		msg = "disk " + d.name + ": " + sh_errno_text(err);
	return err;
}

static int attach_part(const sh_disk_rec &d, const sh_part_rec &p, std::string &msg)
{
	std::string name = part_name(d.name, p.partno);
	int n = sh_sys_part(d.name.c_str(), p.partno, p.start, p.sectors);

	if (n == -ENOSPC) {
		msg = "sectors " + std::to_string(p.start) + "+" + std::to_string(p.sectors) +
		      " do not fit " + d.name + " (" + std::to_string(d.sectors) + " sectors)";
		return n;
	}
	if (n == -EBUSY) {
		msg = "sectors " + std::to_string(p.start) + "+" + std::to_string(p.sectors) +
		      " overlap another partition of " + d.name;
		return n;
	}
	if (n < 0) {
		msg = "part " + name + ": " + sh_errno_text(n);
		return n;
	}
	return 0;
}

int sh_disk_create(struct shell *sh, const std::string &name, uint64_t sectors, bool file,
		   std::string &msg)
{
	sh_disk_rec d;
	std::string dir;
	int err, fd;

	if (!valid_name(name)) {
		msg = "'" + name + "' is not a disk name (a-z, then a-z and 0-9)";
		return -EINVAL;
	}
	if (name_taken(sh, name)) {
		msg = "/dev/" + name + " exists";
		return -EEXIST;
	}
	if (sectors == 0) {
		msg = "a disk needs at least one sector";
		return -EINVAL;
	}
	d.name = name;
	d.sectors = sectors;
	d.file = file;
	if (file) {
		err = image_dir(sh, dir);
		if (err) {
			msg = "image directory: " + sh_errno_text(err);
			return err;
		}
		d.image = dir + "/" + name + ".img";
		/* A new disk starts zeroed: a stale image of the same name is not reused. */
		fd = open(d.image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
		if (fd < 0 || ftruncate(fd, (off_t)(sectors * 512)) < 0) {
			err = -errno;
			if (fd >= 0)
				close(fd);
			msg = "image " + d.image + ": " + sh_errno_text(err);
			return err;
		}
		close(fd);
	}
	err = attach_disk(sh, d, msg);
	if (err) {
		if (file)
			unlink(d.image.c_str());
		return err;
	}
	sh->disks.push_back(d);
	err = save_layout(sh);
	if (err)
		msg = "layout " + layout_path(sh) + ": " + sh_errno_text(err);
	return err;
}

int sh_part_create(struct shell *sh, const std::string &disk, uint64_t start, uint64_t sectors,
		   std::string &name, std::string &msg)
{
	sh_disk_rec *d = find_disk(sh, disk);
	sh_part_rec p;
	int err;

	if (!d) {
		msg = "no disk " + disk;
		return -ENOENT;
	}
	if (sectors == 0) {
		msg = "a partition needs at least one sector";
		return -EINVAL;
	}
	if (start == 0) {
		msg = "sector 0 holds the partition table: start at 1 or later (2048 is usual)";
		return -EINVAL;
	}
	if (d->parts.size() >= MAX_PARTS) {
		msg = disk + " has " + std::to_string(MAX_PARTS) + " partitions";
		return -ENOSPC;
	}
	p.partno = d->parts.empty() ? 1 : d->parts.back().partno + 1;
	p.start = start;
	p.sectors = sectors;
	name = part_name(disk, p.partno);
	err = attach_part(*d, p, msg);
	if (err)
		return err;
	d->parts.push_back(p);
	if (d->file) {
		err = save_layout(sh);
		if (err)
			msg = "layout " + layout_path(sh) + ": " + sh_errno_text(err);
	}
	return err;
}

/* Reads DIR/layout into sh->disks; a missing layout is a new machine. */
static int load_layout(struct shell *sh, std::string &msg)
{
	std::ifstream f(layout_path(sh));
	std::string line;
	int n = 0;

	if (!f)
		return errno == ENOENT ? 0 : -errno;
	while (std::getline(f, line)) {
		n++;
		if (line.empty() || line[0] == '#')
			continue;
		std::istringstream in(line);
		std::string kind, name, image;
		unsigned long long a, b;
		int partno;
		in >> kind >> name;
		if (kind == "disk" && (in >> a >> image) && valid_name(name) &&
		    image.find('/') == std::string::npos) {
			sh_disk_rec d;
			d.name = name;
			d.sectors = a;
			d.file = true;
			d.image = sh->state_dir + "/" + image;
			struct stat stb;
			if (stat(d.image.c_str(), &stb) < 0) {
				msg = "image " + d.image + ": " + sh_errno_text(-errno);
				return -errno;
			}
			if ((uint64_t)stb.st_size != a * 512) {
				msg = "image " + d.image + " is not " + std::to_string(a) +
				      " sectors";
				return -EINVAL;
			}
			sh->disks.push_back(d);
			continue;
		}
		sh_disk_rec *d = find_disk(sh, name);
		if (kind == "part" && d && (in >> partno >> a >> b) && partno > 0) {
			d->parts.push_back({partno, a, b});
			continue;
		}
		msg = layout_path(sh) + ":" + std::to_string(n) + ": bad line";
		return -EINVAL;
	}
	return 0;
}

int sh_machine_boot(struct shell *sh)
{
	std::string msg;
	int err;

	if (!sh->state_dir.empty()) {
		if (mkdir(sh->state_dir.c_str(), 0755) < 0 && errno != EEXIST) {
			fprintf(stderr, "ksim: state %s: %s\n", sh->state_dir.c_str(),
				strerror(errno));
			return -errno;
		}
		err = load_layout(sh, msg);
		if (err) {
			fprintf(stderr, "ksim: state %s: %s\n", sh->state_dir.c_str(),
				msg.empty() ? strerror(-err) : msg.c_str());
			return err;
		}
	}
	err = sh_sys_boot();
	if (err) {
		fprintf(stderr, "ksim: boot: %s\n", sh_errno_text(err).c_str());
		return err;
	}
	for (const sh_disk_rec &d : sh->disks) {
		err = attach_disk(sh, d, msg);
		for (size_t i = 0; !err && i < d.parts.size(); i++)
			err = attach_part(d, d.parts[i], msg);
		if (err) {
			fprintf(stderr, "ksim: state %s: %s\n", sh->state_dir.c_str(), msg.c_str());
			std::string ignored;
			sh_sys_shutdown(ignored);
			return err;
		}
	}
	return 0;
}

static void remove_tmp_images(struct shell *sh)
{
	if (sh->tmp_dir.empty())
		return;
	for (const sh_disk_rec &d : sh->disks)
		if (d.file)
			unlink(d.image.c_str());
	rmdir(sh->tmp_dir.c_str());
}

void sh_machine_shutdown(struct shell *sh)
{
	std::string msg;
	int err = sh_sys_unload_all(msg);

	if (err) {
		/* What is still loaded keeps its threads: stop as a power loss would. */
		fprintf(stderr, "%s: shutdown: %s\n", sh->script.c_str(), msg.c_str());
		sh->failed = true;
		sh_machine_crash(sh);
	}
	err = sh_sys_shutdown(msg);
	if (err) {
		fprintf(stderr, "%s: shutdown: %s\n", sh->script.c_str(),
			msg.empty() ? sh_errno_text(err).c_str() : msg.c_str());
		sh->failed = true;
	}
	remove_tmp_images(sh);
}

/*
 * Background jobs stop at their next block. One that is stuck (its I/O held
 * back for good) is left behind after a bound: a power loss waits for no one.
 */
static void stop_jobs(struct shell *sh)
{
	const struct timespec tick = {0, 1000000};

	sh->stopping.store(true, std::memory_order_release);
	for (struct sh_job *job : sh->jobs) {
		for (int ms = 0; ms < 10000 && !job->done.load(std::memory_order_acquire); ms++)
			nanosleep(&tick, NULL);
		if (job->done.load(std::memory_order_acquire))
			job->thread.join();
		else
			job->thread.detach();
	}
}

void sh_machine_crash(struct shell *sh)
{
	stop_jobs(sh);
	fflush(stdout);
	fflush(stderr);
	/* Images in a state directory stay as the power loss left them. */
	remove_tmp_images(sh);
	_exit(sh->failed ? 1 : 0);
}
