/*
 * chunkcopy bitmap=FILE if=SRC of=DST: the incremental step of a backup.
 * Copies every 4096-byte chunk whose bit is set in the bitmap stream (byte
 * k, bit b with b = 0 the least significant, is chunk 8k + b) from SRC to
 * the same offset of DST, and prints "chunkcopy: N chunks copied". A set
 * bit past the end of SRC is an error: the bitmap does not belong to it.
 */
#include <errno.h>
#include <stdlib.h>

#include "commands.h"

#define CHUNK_BYTES 4096u

struct chunkcopy_args {
	std::string bitmap, in, out;
};

static int chunkcopy_parse(struct sh_ctx *ctx, struct chunkcopy_args *c)
{
	const std::vector<std::string> &a = ctx->argv;

	for (size_t i = 1; i < a.size(); i++) {
		size_t eq = a[i].find('=');
		std::string key = a[i].substr(0, eq);
		std::string val = eq == std::string::npos ? "" : a[i].substr(eq + 1);
		std::string *slot = key == "bitmap" ? &c->bitmap
				    : key == "if"   ? &c->in
				    : key == "of"   ? &c->out
						    : NULL;
		if (!slot || eq == std::string::npos || val.empty())
			return sh_fail(ctx, -EINVAL, "unknown operand '%s'", a[i].c_str());
		*slot = val;
	}
	if (c->bitmap.empty() || c->in.empty() || c->out.empty())
		return sh_usage(ctx);
	return 0;
}

/* Copies chunk k; 0, or the error already reported in ctx. */
static int copy_chunk(struct sh_ctx *ctx, const struct chunkcopy_args *c, struct sh_stream *in,
		      struct sh_stream *out, unsigned char *buf, uint64_t k)
{
	uint64_t off = k * CHUNK_BYTES;
	int err = sh_stream_seek(in, off);
	if (err)
		return sh_fail(ctx, err, "seek %s to chunk %llu", c->in.c_str(),
			       (unsigned long long)k);
	long n = sh_read_full(in, buf, CHUNK_BYTES);
	if (n < 0)
		return sh_fail(ctx, (int)n, "read chunk %llu of %s", (unsigned long long)k,
			       c->in.c_str());
	if (n == 0)
		return sh_fail(ctx, -EINVAL, "chunk %llu lies past the end of %s",
			       (unsigned long long)k, c->in.c_str());
	err = sh_stream_seek(out, off);
	if (err)
		return sh_fail(ctx, err, "seek %s to chunk %llu", c->out.c_str(),
			       (unsigned long long)k);
	for (long done = 0; done < n;) {
		long w = sh_stream_write(out, buf + done, n - done);
		if (w == 0)
			w = -ENOSPC;
		if (w < 0)
			return sh_fail(ctx, (int)w, "write chunk %llu of %s", (unsigned long long)k,
				       c->out.c_str());
		done += w;
	}
	return 0;
}

int cmd_chunkcopy(struct sh_ctx *ctx)
{
	struct chunkcopy_args c;
	struct sh_stream *in = NULL, *out = NULL;
	std::string bitmap;
	unsigned char *buf = NULL;
	uint64_t copied = 0;
	int err;

	err = chunkcopy_parse(ctx, &c);
	if (err)
		return err;
	err = sh_read_file(c.bitmap, bitmap);
	if (err)
		return sh_fail(ctx, err, "bitmap %s", c.bitmap.c_str());
	err = sh_stream_open(c.in, false, false, &in);
	if (err)
		return sh_fail(ctx, err, "open %s", c.in.c_str());
	if (sh_stream_endless(in)) {
		err = sh_fail(ctx, -EINVAL, "%s never ends: copy from a device or a file",
			      c.in.c_str());
		goto out;
	}
	/* Chunks land where they were: the output is never cut. */
	err = sh_stream_open(c.out, true, false, &out);
	if (err) {
		err = sh_fail(ctx, err, "open %s", c.out.c_str());
		goto out;
	}
	/* Block devices take direct I/O: an aligned buffer. */
	buf = (unsigned char *)aligned_alloc(4096, CHUNK_BYTES);
	if (!buf) {
		err = sh_fail(ctx, -ENOMEM, "buffer");
		goto out;
	}
	for (size_t byte = 0; byte < bitmap.size(); byte++) {
		unsigned char bits = (unsigned char)bitmap[byte];
		for (unsigned int b = 0; bits && b < 8; b++) {
			if (!(bits & (1u << b)))
				continue;
			err = copy_chunk(ctx, &c, in, out, buf, (uint64_t)byte * 8 + b);
			if (err)
				goto out;
			copied++;
		}
	}
	ctx->out += "chunkcopy: " + std::to_string(copied) + " chunks copied\n";
out:
	free(buf);
	if (out)
		sh_stream_close(out);
	sh_stream_close(in);
	return err;
}
