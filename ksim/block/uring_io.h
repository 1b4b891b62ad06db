/*
 * Image files read and written through io_uring. This part sees only host
 * headers (liburing pulls in the host's own linux/ headers), so it offers a
 * plain interface to the file disk driver.
 */
#ifndef KSIM_URING_IO_H
#define KSIM_URING_IO_H

#include <stddef.h>
#include <stdint.h>

namespace kuring
{

struct ring;

/* Called on the ring's completion thread: res is the whole length or a negative errno. */
typedef void (*done_fn)(void *ctx, void *tag, int res);

struct iov {
	void *base;
	size_t len;
};

/*
 * Opens (creating when missing) the image and sizes it to *sectors 512-byte
 * sectors; UINT64_MAX keeps the file's size, returned in *sectors.
 */
ring *open(const char *path, uint64_t *sectors, done_fn done, void *ctx, int *err);
/* Starts a vectored transfer of n pieces at byte offset off; done(tag, ...) ends it. */
int submit(ring *r, bool write, const iov *v, int n, uint64_t off, void *tag);
/* Waits for nothing: the caller has no transfer in flight. */
void close(ring *r);
/* Synchronous access for the host (no completion). */
int pread(ring *r, void *buf, size_t len, uint64_t off);
int pwrite(ring *r, const void *buf, size_t len, uint64_t off);

} // namespace kuring

#endif
