/* insmod, rmmod and lsmod through ksim's module loader. */
#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <ksim/module.h>

#include "commands.h"

int cmd_insmod(struct sh_ctx *ctx)
{
	const std::vector<std::string> &a = ctx->argv;
	std::vector<const char *> params;
	std::string path;
	char cwd[4096];
	int err;

	if (a.size() < 2)
		return sh_usage(ctx);
	path = a[1];
	/*
	 * The loader hands the path to dlopen, which would search the library
	 * path for a bare name: anchor a relative path at the working directory.
	 */
	if (path[0] != '/') {
		if (!getcwd(cwd, sizeof(cwd)))
			return sh_fail(ctx, -errno, "working directory");
		path = std::string(cwd) + "/" + path;
	}
	for (size_t i = 2; i < a.size(); i++) {
		if (a[i].find('=') == std::string::npos || a[i][0] == '=')
			return sh_fail(ctx, -EINVAL, "parameter '%s' is not name=value",
				       a[i].c_str());
		params.push_back(a[i].c_str());
	}
	err = ksim_insmod(path.c_str(), (int)params.size(), params.data());
	if (err)
		return sh_fail(ctx, err, "%s", a[1].c_str());
	return 0;
}

int cmd_rmmod(struct sh_ctx *ctx)
{
	int err;

	if (ctx->argv.size() != 2)
		return sh_usage(ctx);
	err = ksim_rmmod(ctx->argv[1].c_str());
	if (err)
		return sh_fail(ctx, err, "%s", ctx->argv[1].c_str());
	return 0;
}

int cmd_lsmod(struct sh_ctx *ctx)
{
	std::vector<char> buf(4096);
	int n;

	if (ctx->argv.size() != 1)
		return sh_usage(ctx);
	for (;;) {
		n = ksim_lsmod(buf.data(), buf.size());
		if (n != -ENOSPC || buf.size() >= (1u << 20))
			break;
		buf.resize(buf.size() * 2);
	}
	if (n < 0)
		return sh_fail(ctx, n, "list");
	char line[512];
	snprintf(line, sizeof(line), "%-24s %s\n", "Module", "Used by");
	ctx->out += line;
	std::string text(buf.data(), n);
	size_t pos = 0;
	while (pos < text.size()) {
		size_t end = text.find('\n', pos);
		if (end == std::string::npos)
			end = text.size();
		std::string l = text.substr(pos, end - pos);
		size_t sp = l.find(' ');
		std::string name = l.substr(0, sp);
		std::string refs = sp == std::string::npos ? "" : l.substr(sp + 1);
		snprintf(line, sizeof(line), "%-24s %s\n", name.c_str(), refs.c_str());
		ctx->out += line;
		pos = end + 1;
	}
	return 0;
}
