/* cmp and sha256sum: comparing and hashing sources, devices and files. */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "commands.h"

// A multiple of 4096, as aligned_alloc needs with that alignment, and so also of the 512-byte
// sector that read_size rounds to.
#define CHECK_CHUNK (256 * 1024)

/* Reads until len bytes or the end; a device may return less per call. */
long sh_read_full(struct sh_stream *s, unsigned char *buf, size_t len)
{
	size_t got = 0;
	while (got < len) {
		long n = sh_stream_read(s, buf + got, len - got);
		// An error discards the count of bytes read so far; the caller sees the error code alone.
		if (n < 0)
			return n;
		// Zero means the end, so a result below len tells the callers that the stream has ended,
		// not that one call came back short.
		if (n == 0)
			break;
		got += n;
	}
	return (long)got;
}

/*
 * A limited read still asks whole sectors, which a block device needs;
 * what lies past the limit is dropped after the read.
 */
static size_t read_size(bool limited, uint64_t limit, uint64_t done)
{
	if (!limited || limit - done >= CHECK_CHUNK)
		return CHECK_CHUNK;
	// Rounds the rest up to a sector: with limit 1000 and done 0, 1024 bytes are asked for and
	// keep_size later cuts them to 1000. The subtraction needs done <= limit, which the loops keep
	// by adding no more than keep_size allows.
	return (size_t)((limit - done + 511) & ~(uint64_t)511);
}

static size_t keep_size(bool limited, uint64_t limit, uint64_t done, size_t want)
{
	return limited && limit - done < want ? (size_t)(limit - done) : want;
}

// Returns 0 with hex filled in, or the error already reported in ctx with hex untouched. Callers
// pass that error on without reporting it again.
int sh_hash_path(struct sh_ctx *ctx, const std::string &path, bool limited, uint64_t limit,
		 std::string &hex)
{
	struct sh_stream *s;
	struct sh_sha256 c;
	unsigned char *buf;
	uint64_t done = 0;
	int err;

	err = sh_stream_open(path, false, false, &s);
	if (err)
		return sh_fail(ctx, err, "open %s", path.c_str());
	// Checked before the loop, which without a limit ends at the end of the stream and would
	// otherwise run forever.
	if (sh_stream_endless(s) && !limited) {
		sh_stream_close(s);
		return sh_fail(ctx, -EINVAL, "%s never ends: give --bytes N", path.c_str());
	}
	buf = (unsigned char *)aligned_alloc(4096, CHECK_CHUNK);
	if (!buf) {
		sh_stream_close(s);
		return sh_fail(ctx, -ENOMEM, "buffer");
	}
	sh_sha256_init(&c);
	while (!limited || done < limit) {
		size_t want = read_size(limited, limit, done);
		long n = sh_read_full(s, buf, want);
		if (n < 0) {
			err = sh_fail(ctx, (int)n, "read %s", path.c_str());
			goto out;
		}
		// From here want is what should count, not what was asked for, so the test for a short
		// block below is right for the last, cut block too.
		want = keep_size(limited, limit, done, want);
		if ((size_t)n > want)
			n = (long)want;
		sh_sha256_update(&c, buf, n);
		done += n;
		if ((size_t)n < want)
			break;
	}
	// A source shorter than --bytes is a failure, so a hash is never given for fewer bytes than
	// were asked for.
	if (limited && done < limit) {
		err = sh_fail(ctx, SH_FAILED, "%s ends after %llu bytes, before --bytes %llu",
			      path.c_str(), (unsigned long long)done, (unsigned long long)limit);
		goto out;
	}
	hex = sh_sha256_hex(&c);
out:
	free(buf);
	sh_stream_close(s);
	return err;
}

int cmd_sha256sum(struct sh_ctx *ctx)
{
	const std::vector<std::string> &a = ctx->argv;
	uint64_t limit = 0;
	bool limited = false;
	std::string hex;
	int err;

	if (a.size() == 4 && a[2] == "--bytes") {
		if (sh_parse_size(a[3], &limit))
			return sh_usage(ctx);
		limited = true;
	} else if (a.size() != 2) {
		return sh_usage(ctx);
	}
	err = sh_hash_path(ctx, a[1], limited, limit, hex);
	if (err)
		return err;
	ctx->out += hex + "  " + a[1] + "\n";
	return 0;
}

int cmd_cmp(struct sh_ctx *ctx)
{
	const std::vector<std::string> &a = ctx->argv;
	struct sh_stream *s1 = NULL, *s2 = NULL;
	unsigned char *b1 = NULL, *b2 = NULL;
	uint64_t limit = 0, done = 0;
	bool limited = false;
	int err;

	if (a.size() == 4) {
		if (sh_parse_size(a[3], &limit))
			return sh_usage(ctx);
		limited = true;
	} else if (a.size() != 3) {
		return sh_usage(ctx);
	}
	err = sh_stream_open(a[1], false, false, &s1);
	if (err)
		return sh_fail(ctx, err, "open %s", a[1].c_str());
	err = sh_stream_open(a[2], false, false, &s2);
	if (err) {
		err = sh_fail(ctx, err, "open %s", a[2].c_str());
		goto out;
	}
	// One endless input is allowed without a limit, because the other one ends the comparison.
	if (!limited && sh_stream_endless(s1) && sh_stream_endless(s2)) {
		err = sh_fail(ctx, -EINVAL, "both inputs never end: give LEN");
		goto out;
	}
	b1 = (unsigned char *)aligned_alloc(4096, CHECK_CHUNK);
	b2 = (unsigned char *)aligned_alloc(4096, CHECK_CHUNK);
	if (!b1 || !b2) {
		err = sh_fail(ctx, -ENOMEM, "buffer");
		goto out;
	}
	while (!limited || done < limit) {
		size_t want = read_size(limited, limit, done);
		long n1 = sh_read_full(s1, b1, want);
		if (n1 < 0) {
			err = sh_fail(ctx, (int)n1, "read %s", a[1].c_str());
			goto out;
		}
		long n2 = sh_read_full(s2, b2, want);
		if (n2 < 0) {
			err = sh_fail(ctx, (int)n2, "read %s", a[2].c_str());
			goto out;
		}
		// Both counts are cut to the limit before comparing, so differences in the padding of the
		// last sector are ignored.
		want = keep_size(limited, limit, done, want);
		if ((size_t)n1 > want)
			n1 = (long)want;
		if ((size_t)n2 > want)
			n2 = (long)want;
		long n = n1 < n2 ? n1 : n2;
		if (memcmp(b1, b2, n) != 0) {
			// memcmp has already found a difference within n bytes, so the scan needs no bound.
			// Positions count from 1: done 262144 and i 5 report byte 262150.
			long i = 0;
			while (b1[i] == b2[i])
				i++;
			err = sh_fail(ctx, SH_FAILED, "%s %s differ: byte %llu", a[1].c_str(),
				      a[2].c_str(), (unsigned long long)(done + i + 1));
			goto out;
		}
		done += n;
		if (n1 != n2) {
			/* An endless source never runs out first; the other one ended. */
			const std::string &shorter = n1 < n2 ? a[1] : a[2];
			bool other_endless =
			    n1 < n2 ? sh_stream_endless(s2) : sh_stream_endless(s1);
			// Without a limit, a finite input that matched an endless one up to its own end counts
			// as equal, and err is still 0.
			if (other_endless && !limited)
				break;
			err = sh_fail(ctx, SH_FAILED, "EOF on %s after byte %llu", shorter.c_str(),
				      (unsigned long long)done);
			goto out;
		}
		// Both inputs ended at the same byte, so they are equal, even if a given limit was not
		// reached.
		if ((size_t)n1 < want)
			break;
	}
out:
	free(b1);
	free(b2);
	if (s2)
		sh_stream_close(s2);
	// s1 is open on every path to this label: its failed open returns directly.
	sh_stream_close(s1);
	return err;
}
