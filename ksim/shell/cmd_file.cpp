/* echo, cat and mknod: files and device nodes of the simulated machine. */
#include <errno.h>

#include "commands.h"
#include "sys.h"

// Prints words and file contents into ctx->out and creates device nodes. The functions check
// ctx->argv themselves and report through sh_usage or sh_fail, whose result they return.
int cmd_echo(struct sh_ctx *ctx)
{
	const std::vector<std::string> &a = ctx->argv;
	bool newline = true;
	size_t i = 1;

	if (a.size() > 1 && a[1] == "-n") {
		newline = false;
		i = 2;
	}
	// first remembers where the text begins, so a blank goes between words but not before the
	// first, with or without -n.
	for (size_t first = i; i < a.size(); i++) {
		if (i > first)
			ctx->out += ' ';
		ctx->out += a[i];
	}
	if (newline)
		ctx->out += '\n';
	return 0;
}

int cmd_cat(struct sh_ctx *ctx)
{
	const std::vector<std::string> &a = ctx->argv;
	std::string text;

	if (a.size() < 2)
		return sh_usage(ctx);
	for (size_t i = 1; i < a.size(); i++) {
		// An unreadable file ends the command, and the text of the files before it stays in
		// ctx->out.
		int err = sh_read_file(a[i], text);
		if (err)
			return sh_fail(ctx, err, "%s", a[i].c_str());
		ctx->out += text;
	}
	return 0;
}

int cmd_mknod(struct sh_ctx *ctx)
{
	const std::vector<std::string> &a = ctx->argv;
	uint64_t major, minor;
	int err;

	if (a.size() != 5 || (a[2] != "c" && a[2] != "b") || sh_parse_u64(a[3], &major) ||
	    sh_parse_u64(a[4], &minor))
		return sh_usage(ctx);
	// These are the ranges of Linux device numbers, 12 bits of major and 20 of minor.
	if (major > 4095 || minor > 0xfffff)
		return sh_fail(ctx, -EINVAL, "%s: no device number %llu:%llu", a[1].c_str(),
			       (unsigned long long)major, (unsigned long long)minor);
	err = sh_sys_mknod(a[1].c_str(), a[2] == "b", (unsigned int)major, (unsigned int)minor);
	if (err)
		return sh_fail(ctx, err, "%s", a[1].c_str());
	return 0;
}
