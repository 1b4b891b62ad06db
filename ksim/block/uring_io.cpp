/*
 * io_uring behind the file disk driver. One ring per image: submitters share
 * its submission side under a lock, one thread reaps its completions. A short
 * transfer is continued from where it stopped; an interrupted one is retried.
 *
 * The host's own kernel headers come first, by path: ksim's headers of the
 * same names (on the include path for the rest of ksim) would otherwise stand
 * in for them inside liburing.
 */
#define _FILE_OFFSET_BITS 64
/* In this order: the types first, then what uses them. */
// clang-format off
#include "/usr/include/linux/errno.h"
#include "/usr/include/linux/stddef.h"
#include "/usr/include/linux/types.h"
#include "/usr/include/linux/fs.h"
#include <liburing.h>
// clang-format on

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "uring_io.h"

namespace kuring
{

static const unsigned RING_ENTRIES = 256;

struct ring {
	int fd = -1;
	struct io_uring uring;
	std::mutex sq_mu;
	std::thread reaper;
	done_fn done = nullptr;
	void *ctx = nullptr;
};

/* One transfer: its remaining pieces and how far it got. */
struct req {
	ring *r;
	bool write;
	uint64_t off;
	size_t total, moved;
	void *tag;
	/*
	 * Set last by the submitter, read first by the reaper: the kernel hands
	 * the request over in between, where the thread checker cannot see it.
	 */
	std::atomic<int> published;
	int n;
	struct iovec v[1];
};

static int push(ring *r, req *q)
{
	std::lock_guard<std::mutex> g(r->sq_mu);
	struct io_uring_sqe *sqe;
	while (!(sqe = io_uring_get_sqe(&r->uring))) {
		int s = io_uring_submit(&r->uring);
		if (s < 0 && s != -EAGAIN && s != -EBUSY && s != -EINTR)
			return s;
		if (s <= 0)
			std::this_thread::yield();
	}
	if (q) {
		if (q->write)
			io_uring_prep_writev(sqe, r->fd, q->v, q->n, q->off + q->moved);
		else
			io_uring_prep_readv(sqe, r->fd, q->v, q->n, q->off + q->moved);
	} else {
		io_uring_prep_nop(sqe);
	}
	io_uring_sqe_set_data(sqe, q);
	if (q)
		q->published.store(
		    1, std::memory_order_release); /* the last touch before the kernel's */
	for (;;) {
		int s = io_uring_submit(&r->uring);
		if (s >= 0)
			return 0;
		if (s != -EINTR && s != -EAGAIN && s != -EBUSY)
			return s;
		std::this_thread::yield();
	}
}

/* Drops the first `bytes` of the remaining pieces. */
static void advance(req *q, size_t bytes)
{
	int i = 0;
	while (i < q->n && bytes >= q->v[i].iov_len)
		bytes -= q->v[i++].iov_len;
	memmove(q->v, q->v + i, (q->n - i) * sizeof(q->v[0]));
	q->n -= i;
	if (q->n && bytes) {
		q->v[0].iov_base = (char *)q->v[0].iov_base + bytes;
		q->v[0].iov_len -= bytes;
	}
}

static void finish(req *q, int res)
{
	ring *r = q->r;
	void *tag = q->tag;
	free(q);
	r->done(r->ctx, tag, res);
}

static void reap(ring *r)
{
	for (;;) {
		struct io_uring_cqe *cqe;
		int e = io_uring_wait_cqe(&r->uring, &cqe);
		if (e == -EINTR || e == -EAGAIN)
			continue;
		if (e < 0)
			abort(); /* a broken ring would lose completions for good */
		req *q = (req *)io_uring_cqe_get_data(cqe);
		int res = cqe->res;
		io_uring_cqe_seen(&r->uring, cqe);
		if (!q)
			return; /* close() */
		(void)q->published.load(std::memory_order_acquire);
		if (res == -EINTR || res == -EAGAIN) {
			if (push(r, q))
				finish(q, -EIO);
			continue;
		}
		if (res < 0) {
			finish(q, res);
			continue;
		}
		if (res == 0) {
			/* The image ended before the disk did: someone shrank it. */
			finish(q, -EIO);
			continue;
		}
		q->moved += (size_t)res;
		if (q->moved < q->total) {
			advance(q, (size_t)res);
			if (push(r, q))
				finish(q, -EIO);
			continue;
		}
		finish(q, (int)q->total);
	}
}

ring *open(const char *path, uint64_t *sectors, done_fn done, void *ctx, int *err)
{
	ring *r = new ring;
	r->done = done;
	r->ctx = ctx;
	/* An image of unknown size has to exist; one of a given size is made when missing. */
	int flags = O_RDWR | O_CLOEXEC | (*sectors == UINT64_MAX ? 0 : O_CREAT);
	r->fd = ::open(path, flags, 0644);
	if (r->fd < 0) {
		*err = -errno;
		delete r;
		return nullptr;
	}
	struct stat st;
	if (fstat(r->fd, &st) < 0) {
		*err = -errno;
		goto fail_fd;
	}
	if (*sectors == UINT64_MAX) {
		*sectors = (uint64_t)st.st_size / 512;
	} else if ((uint64_t)st.st_size != *sectors * 512) {
		if (ftruncate(r->fd, (off_t)(*sectors * 512)) < 0) {
			*err = -errno;
			goto fail_fd;
		}
	}
	*err = io_uring_queue_init(RING_ENTRIES, &r->uring, 0);
	if (*err < 0)
		goto fail_fd;
	r->reaper = std::thread(reap, r);
	*err = 0;
	return r;
fail_fd:
	::close(r->fd);
	delete r;
	return nullptr;
}

int submit(ring *r, bool write, const iov *v, int n, uint64_t off, void *tag)
{
	req *q = (req *)malloc(sizeof(req) + (n > 0 ? n - 1 : 0) * sizeof(struct iovec));
	if (!q)
		return -ENOMEM;
	q->r = r;
	q->write = write;
	q->off = off;
	q->moved = 0;
	q->total = 0;
	q->tag = tag;
	new (&q->published) std::atomic<int>(0);
	q->n = n;
	for (int i = 0; i < n; i++) {
		q->v[i].iov_base = v[i].base;
		q->v[i].iov_len = v[i].len;
		q->total += v[i].len;
	}
	int e = push(r, q);
	if (e)
		free(q);
	return e;
}

void close(ring *r)
{
	if (push(r, nullptr) == 0)
		r->reaper.join();
	else
		r->reaper.detach();
	io_uring_queue_exit(&r->uring);
	::fsync(r->fd);
	::close(r->fd);
	delete r;
}

int pread(ring *r, void *buf, size_t len, uint64_t off)
{
	while (len) {
		ssize_t n = ::pread(r->fd, buf, len, (off_t)off);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return n < 0 ? -errno : -EIO;
		buf = (char *)buf + n;
		len -= (size_t)n;
		off += (uint64_t)n;
	}
	return 0;
}

int pwrite(ring *r, const void *buf, size_t len, uint64_t off)
{
	while (len) {
		ssize_t n = ::pwrite(r->fd, buf, len, (off_t)off);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return n < 0 ? -errno : -EIO;
		buf = (const char *)buf + n;
		len -= (size_t)n;
		off += (uint64_t)n;
	}
	return 0;
}

} // namespace kuring
