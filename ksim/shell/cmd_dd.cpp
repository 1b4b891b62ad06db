/*
 * dd: block copies between sources, devices and host files, in the
 * foreground or as a background job (a writer that keeps a device busy
 * while the script goes on; `wait` joins it).
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "commands.h"
#include "sys.h"

#define DD_BS_MAX (64u << 20)

struct dd_args {
	std::string in, out;
	uint64_t bs, count, skip, seek;
	bool has_count;
	bool sync;    /* conv=sync: a short block is padded with zeros to bs */
	bool notrunc; /* conv=notrunc: an output file is not cut */
};

static int dd_conv(struct sh_ctx *ctx, struct dd_args *d, const std::string &val)
{
	for (size_t pos = 0; pos <= val.size();) {
		size_t end = val.find(',', pos);
		if (end == std::string::npos)
			end = val.size();
		std::string c = val.substr(pos, end - pos);
		if (c == "sync")
			d->sync = true;
		else if (c == "notrunc")
			d->notrunc = true;
		else
			return sh_fail(ctx, -EINVAL, "unknown conversion '%s' (sync, notrunc)",
				       c.c_str());
		pos = end + 1;
	}
	return 0;
}

static int dd_parse(struct sh_ctx *ctx, struct dd_args *d)
{
	const std::vector<std::string> &a = ctx->argv;

	d->bs = 512;
	d->count = d->skip = d->seek = 0;
	d->has_count = false;
	d->sync = d->notrunc = false;
	for (size_t i = 1; i < a.size(); i++) {
		size_t eq = a[i].find('=');
		if (eq == std::string::npos)
			return sh_fail(ctx, -EINVAL, "unknown operand '%s'", a[i].c_str());
		std::string key = a[i].substr(0, eq), val = a[i].substr(eq + 1);
		int err = 0;
		if (key == "if")
			d->in = val;
		else if (key == "of")
			d->out = val;
		else if (key == "bs")
			err = sh_parse_size(val, &d->bs);
		else if (key == "count") {
			err = sh_parse_u64(val, &d->count);
			d->has_count = true;
		} else if (key == "skip")
			err = sh_parse_u64(val, &d->skip);
		else if (key == "seek")
			err = sh_parse_u64(val, &d->seek);
		else if (key == "conv") {
			int cerr = dd_conv(ctx, d, val);
			if (cerr)
				return cerr;
		} else
			return sh_fail(ctx, -EINVAL, "unknown operand '%s'", a[i].c_str());
		if (err)
			return sh_fail(ctx, -EINVAL, "bad number in '%s'", a[i].c_str());
	}
	if (d->in.empty() || d->out.empty())
		return sh_fail(ctx, -EINVAL, "needs if= and of=");
	if (d->bs == 0 || d->bs > DD_BS_MAX)
		return sh_fail(ctx, -EINVAL, "bs must be between 1 and 64M");
	if (d->skip > UINT64_MAX / d->bs || d->seek > UINT64_MAX / d->bs)
		return sh_fail(ctx, -EINVAL, "skip or seek too large");
	return 0;
}

int cmd_dd(struct sh_ctx *ctx)
{
	struct sh_stream *in = NULL, *out = NULL;
	struct dd_args d;
	unsigned char *buf = NULL;
	uint64_t blocks = 0;
	bool until_full = false, last = false, created = false, wrote = false;
	int err;

	err = dd_parse(ctx, &d);
	if (err)
		return err;
	err = sh_stream_open(d.in, false, false, &in);
	if (err)
		return sh_fail(ctx, err, "open %s", d.in.c_str());
	if (sh_stream_endless(in) && !d.has_count) {
		/* An endless source fills a block device up to its end, and nothing else. */
		if (!sh_sys_is_blockdev(d.out.c_str())) {
			err = sh_fail(ctx, -EINVAL,
				      "%s never ends: give count= (or write a block device)",
				      d.in.c_str());
			goto out;
		}
		until_full = true;
	}
	created = !sh_path_exists(d.out);
	/* An output file is cut at the first written byte, as dd does; a device is not. */
	err = sh_stream_open(d.out, true, d.seek == 0 && !d.notrunc, &out);
	if (err) {
		err = sh_fail(ctx, err, "open %s", d.out.c_str());
		goto out;
	}
	if (d.skip) {
		err = sh_stream_seek(in, d.skip * d.bs);
		if (err) {
			err = sh_fail(ctx, err, "seek %s", d.in.c_str());
			goto out;
		}
	}
	if (d.seek) {
		err = sh_stream_seek(out, d.seek * d.bs);
		if (err) {
			err = sh_fail(ctx, err, "seek %s", d.out.c_str());
			goto out;
		}
	}
	/* Block devices take direct I/O: an aligned buffer. */
	buf = (unsigned char *)aligned_alloc(4096, (d.bs + 4095) & ~(uint64_t)4095);
	if (!buf) {
		err = sh_fail(ctx, -ENOMEM, "buffer of %llu bytes", (unsigned long long)d.bs);
		goto out;
	}
	while (!d.has_count || blocks < d.count) {
		/* A crash ends a background copy between two blocks. */
		if (ctx->sh->stopping.load(std::memory_order_acquire)) {
			err = sh_fail(ctx, -EINTR, "stopped by crash");
			goto out;
		}
		long n = sh_read_full(in, buf, d.bs);
		if (n < 0) {
			err = sh_fail(ctx, (int)n, "read %s", d.in.c_str());
			goto out;
		}
		if (n == 0)
			break;
		if (d.sync && (uint64_t)n < d.bs) {
			memset(buf + n, 0, d.bs - n);
			n = (long)d.bs;
			last = true;
		}
		long done = 0;
		while (done < n) {
			long w = sh_stream_write(out, buf + done, n - done);
			if (w == 0 || w == -ENOSPC) {
				if (until_full)
					goto out;
				if (sh_sys_is_regular(d.out.c_str()))
					err = sh_fail(
					    ctx, -ENOSPC,
					    "write %s (a file of the machine holds at "
					    "most %lluM: write a disk or host:PATH)",
					    d.out.c_str(),
					    (unsigned long long)(sh_sys_file_max_bytes() >> 20));
				else
					err = sh_fail(ctx, -ENOSPC, "write %s", d.out.c_str());
				goto out;
			}
			if (w < 0) {
				err = sh_fail(ctx, (int)w, "write %s", d.out.c_str());
				goto out;
			}
			done += w;
			wrote = true;
		}
		blocks++;
		if (last || (uint64_t)n < d.bs)
			break;
	}
out:
	free(buf);
	if (out) {
		sh_stream_close(out);
		/* A refused copy leaves no empty file behind that it made. */
		if (err && created && !wrote)
			sh_path_remove(d.out);
	}
	sh_stream_close(in);
	return err;
}

int cmd_wait(struct sh_ctx *ctx)
{
	std::string msg;
	int err;

	if (ctx->argv.size() != 1)
		return sh_usage(ctx);
	err = sh_wait_jobs(ctx->sh, &msg);
	if (err)
		ctx->msg = "wait: " + msg;
	return err;
}
