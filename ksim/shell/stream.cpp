/*
 * Data sources and sinks for dd, cat, cmp and sha256sum.
 *
 * Names the shell itself answers: /dev/zero (endless zeros), /dev/null
 * (discards, reads empty), /dev/pattern:SEED (endless bytes that depend only
 * on the seed and the byte offset, so a copy made with skip= or seek= can be
 * checked piece by piece) and host:PATH (a file of the host). Every other
 * name is a path in the simulated machine, reached through its system calls.
 */
/* Image and host files may pass 2 GiB on 32-bit builds too. */
#define _FILE_OFFSET_BITS 64
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "shell.h"
#include "sys.h"

enum stream_kind {
	ST_ZERO,
	ST_NULL,
	ST_PATTERN,
	ST_HOST,
	ST_MACHINE,
};

struct sh_stream {
	enum stream_kind kind;
	int fd;
	uint64_t pos;
	uint64_t seed;
};

static const char pattern_prefix[] = "/dev/pattern:";
static const char host_prefix[] = "host:";

static uint64_t splitmix64(uint64_t x)
{
	x += 0x9e3779b97f4a7c15ull;
	x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
	x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
	return x ^ (x >> 31);
}

void sh_pattern_fill(uint64_t seed, uint64_t off, unsigned char *buf, size_t len)
{
	uint64_t base = splitmix64(seed);
	while (len) {
		uint64_t word = splitmix64(base ^ (off >> 3));
		unsigned int b = off & 7;
		for (; b < 8 && len; b++, len--, off++)
			*buf++ = (unsigned char)(word >> (8 * b));
	}
}

int sh_stream_open(const std::string &name, bool write, bool truncate, struct sh_stream **out)
{
	struct sh_stream *s = new sh_stream();
	uint64_t seed;
	int fd;

	s->fd = -1;
	if (name == "/dev/zero") {
		s->kind = ST_ZERO;
	} else if (name == "/dev/null") {
		s->kind = ST_NULL;
	} else if (name.compare(0, sizeof(pattern_prefix) - 1, pattern_prefix) == 0) {
		if (write || sh_parse_u64(name.substr(sizeof(pattern_prefix) - 1), &seed)) {
			delete s;
			return -EINVAL;
		}
		s->kind = ST_PATTERN;
		s->seed = seed;
	} else if (name.compare(0, sizeof(host_prefix) - 1, host_prefix) == 0) {
		std::string path = name.substr(sizeof(host_prefix) - 1);
		int flags = write ? O_WRONLY | O_CREAT | (truncate ? O_TRUNC : 0) : O_RDONLY;
		fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
		if (fd < 0) {
			delete s;
			return -errno;
		}
		s->kind = ST_HOST;
		s->fd = fd;
	} else {
		int flags = write ? O_WRONLY : O_RDONLY;
		/* As dd does for files: create, and cut at the first written byte. */
		if (write && !sh_sys_is_blockdev(name.c_str()))
			flags |= O_CREAT | (truncate ? O_TRUNC : 0);
		fd = sh_sys_open(name.c_str(), flags);
		if (fd < 0) {
			delete s;
			return fd;
		}
		s->kind = ST_MACHINE;
		s->fd = fd;
	}
	*out = s;
	return 0;
}

long sh_stream_read(struct sh_stream *s, void *buf, size_t len)
{
	long n;

	switch (s->kind) {
	case ST_ZERO:
		memset(buf, 0, len);
		n = (long)len;
		break;
	case ST_NULL:
		return 0;
	case ST_PATTERN:
		sh_pattern_fill(s->seed, s->pos, (unsigned char *)buf, len);
		n = (long)len;
		break;
	case ST_HOST:
		n = pread(s->fd, buf, len, (off_t)s->pos);
		if (n < 0)
			return -errno;
		break;
	default:
		n = sh_sys_read(s->fd, buf, len);
		if (n < 0)
			return n;
	}
	s->pos += n;
	return n;
}

long sh_stream_write(struct sh_stream *s, const void *buf, size_t len)
{
	long n;

	switch (s->kind) {
	case ST_NULL:
		n = (long)len;
		break;
	case ST_HOST:
		n = pwrite(s->fd, buf, len, (off_t)s->pos);
		if (n < 0)
			return -errno;
		break;
	case ST_MACHINE:
		n = sh_sys_write(s->fd, buf, len);
		if (n < 0)
			return n;
		break;
	default:
		return -EBADF;
	}
	s->pos += n;
	return n;
}

int sh_stream_seek(struct sh_stream *s, uint64_t off)
{
	if (s->kind == ST_MACHINE) {
		long long r = sh_sys_lseek(s->fd, (long long)off);
		if (r < 0)
			return (int)r;
	}
	s->pos = off;
	return 0;
}

bool sh_stream_endless(struct sh_stream *s)
{
	return s->kind == ST_ZERO || s->kind == ST_PATTERN;
}

void sh_stream_close(struct sh_stream *s)
{
	if (s->kind == ST_HOST)
		close(s->fd);
	else if (s->kind == ST_MACHINE)
		sh_sys_close(s->fd);
	delete s;
}

/* Larger files are not what cat, $(cat) and expect file are for. */
#define SH_READ_FILE_MAX (64u << 20)

int sh_read_file(const std::string &path, std::string &out)
{
	struct sh_stream *s;
	const size_t chunk = 64 * 1024;
	/* Block devices are read with direct I/O: keep the buffer aligned. */
	void *buf = aligned_alloc(4096, chunk);
	int err;

	if (!buf)
		return -ENOMEM;
	out.clear();
	err = sh_stream_open(path, false, false, &s);
	if (err)
		goto out_free;
	if (sh_stream_endless(s)) {
		err = -EINVAL;
		goto out_close;
	}
	for (;;) {
		long n = sh_stream_read(s, buf, chunk);
		if (n < 0) {
			err = (int)n;
			break;
		}
		if (n == 0)
			break;
		if (out.size() + n > SH_READ_FILE_MAX) {
			err = -EFBIG;
			break;
		}
		out.append((const char *)buf, n);
	}
out_close:
	sh_stream_close(s);
out_free:
	free(buf);
	return err;
}

static bool is_source_only(const std::string &name)
{
	return name == "/dev/zero" ||
	       name.compare(0, sizeof(pattern_prefix) - 1, pattern_prefix) == 0;
}

bool sh_path_exists(const std::string &name)
{
	if (name == "/dev/null" || is_source_only(name))
		return true;
	if (name.compare(0, sizeof(host_prefix) - 1, host_prefix) == 0)
		return access(name.c_str() + sizeof(host_prefix) - 1, F_OK) == 0;
	return sh_sys_exists(name.c_str());
}

void sh_path_remove(const std::string &name)
{
	if (name == "/dev/null" || is_source_only(name))
		return;
	if (name.compare(0, sizeof(host_prefix) - 1, host_prefix) == 0)
		unlink(name.c_str() + sizeof(host_prefix) - 1);
	else
		sh_sys_unlink(name.c_str());
}

int sh_write_file(const std::string &path, const std::string &data, bool append)
{
	int fd, err = 0;
	long n;

	/* Sources only, as for dd: a write there is a mistake, not a discard. */
	if (is_source_only(path))
		return -EINVAL;

	if (path.compare(0, sizeof(host_prefix) - 1, host_prefix) == 0) {
		std::string hp = path.substr(sizeof(host_prefix) - 1);
		fd = open(hp.c_str(),
			  O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
		if (fd < 0)
			return -errno;
		n = write(fd, data.data(), data.size());
		if (n < 0)
			err = -errno;
		else if ((size_t)n != data.size())
			err = -EIO;
		if (close(fd) < 0 && !err)
			err = -errno;
		return err;
	}
	/* One write(): a control device takes each write as one command. */
	fd = sh_sys_open(path.c_str(), O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC));
	if (fd < 0)
		return fd;
	n = sh_sys_write(fd, data.data(), data.size());
	if (n < 0)
		err = (int)n;
	else if ((size_t)n != data.size())
		err = -EIO;
	int cerr = sh_sys_close(fd);
	if (cerr < 0 && !err)
		err = cerr;
	return err;
}
