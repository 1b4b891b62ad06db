/* dmsetup create|remove|table|ls through ksim's device-mapper. */
#include <errno.h>

#include <ksim/dm.h>

#include "commands.h"

/* Calls a "fill buf, return the length" function, growing buf while it is too small. */
template <typename F> static int fill(std::string &out, F call)
{
	// The buffer starts at 4 KiB and grows fourfold, 4096, 16384 and so on up to 16 MiB. If even
	// that is too small, the loop ends and the caller gets -ENOSPC.
	std::vector<char> buf(4096);
	int n;

	for (;;) {
		n = call(buf.data(), buf.size());
		if (n != -ENOSPC || buf.size() >= (16u << 20))
			break;
		buf.resize(buf.size() * 4);
	}
	// On failure out keeps its old content. A length of zero or more becomes 0, so callers need
	// only test for non-zero.
	if (n >= 0)
		out.assign(buf.data(), n);
	return n < 0 ? n : 0;
}

static int dm_table(struct sh_ctx *ctx, const std::string &name, const std::string &prefix)
{
	std::string text;
	int err = fill(text, [&](char *b, size_t l) { return ksim_dm_table(name.c_str(), b, l); });

	if (err)
		return sh_fail(ctx, err, "table %s", name.c_str());
	size_t pos = 0;
	while (pos < text.size()) {
		size_t end = text.find('\n', pos);
		// A last line without a newline still gets printed, and pos then passes the end and stops
		// the loop.
		if (end == std::string::npos)
			end = text.size();
		ctx->out += prefix + text.substr(pos, end - pos) + "\n";
		pos = end + 1;
	}
	return 0;
}

int cmd_dmsetup(struct sh_ctx *ctx)
{
	const std::vector<std::string> &a = ctx->argv;
	std::string text;
	int err;

	if (a.size() < 2)
		return sh_usage(ctx);
	const std::string &op = a[1];
	if (op == "create") {
		if (a.size() != 5 || a[3] != "--table")
			return sh_usage(ctx);
		err = ksim_dm_create(a[2].c_str(), a[4].c_str());
		if (err) {
			/* The target's reason is in the log, as device-mapper tells. */
			char dev[64];
			// The lookup only picks the hint added to the message; the value returned stays the
			// error of the create.
			bool exists = ksim_dm_devname(a[2].c_str(), dev, sizeof(dev)) >= 0;
			sh_fail(ctx, err, "create %s", a[2].c_str());
			ctx->msg +=
			    exists ? "; a mapped device of that name exists" : "; see dmesg";
		}
		return err;
	}
	if (op == "remove") {
		if (a.size() != 3)
			return sh_usage(ctx);
		err = ksim_dm_remove(a[2].c_str());
		if (err)
			return sh_fail(ctx, err, "remove %s", a[2].c_str());
		return 0;
	}
	if (op == "table" && a.size() == 3)
		return dm_table(ctx, a[2], "");
	if (op != "table" && op != "ls")
		return sh_usage(ctx);
	if (a.size() != 2)
		return sh_usage(ctx);
	err = fill(text, [](char *b, size_t l) { return ksim_dm_ls(b, l); });
	if (err)
		return sh_fail(ctx, err, "list");
	if (op == "ls") {
		ctx->out += text;
		return 0;
	}
	/* Every device's table, each line after "NAME: " as dmsetup prints it. */
	if (text == "No devices found\n") {
		ctx->out += text;
		return 0;
	}
	size_t pos = 0;
	while (pos < text.size()) {
		size_t end = text.find('\n', pos);
		if (end == std::string::npos)
			end = text.size();
		// The name ends at the tab. If this line has none, the search may run into a later line:
		// for "a\nb\t..." it yields "a\nb", three characters where the line has one, so the check
		// below cuts it back to "a".
		std::string name = text.substr(pos, text.find('\t', pos) - pos);
		if (name.size() > end - pos)
			name = text.substr(pos, end - pos);
		// The first device that fails ends the listing, and the lines of earlier devices stay in
		// ctx->out.
		err = dm_table(ctx, name, name + ": ");
		if (err)
			return err;
		pos = end + 1;
	}
	return 0;
}
