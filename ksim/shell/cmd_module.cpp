/* insmod, rmmod and lsmod through ksim's module loader. */
#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ksim/module.h>

#include "commands.h"

/* The directory of the running ksim program, where the build puts the modules. */
static std::string program_dir(void)
{
	char buf[4096];
	ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
	if (n <= 0)
		return "";
	std::string p(buf, (size_t)n);
	return p.substr(0, p.rfind('/'));
}

/*
 * A relative PATH is looked for in the working directory, then beside the
 * program; the loader hands the path to dlopen, which would search the
 * library path for a bare name, so the path found is made absolute.
 */
static int find_module(struct sh_ctx *ctx, const std::string &arg, std::string &path)
{
	std::vector<std::string> tried;
	char cwd[4096];

	if (arg[0] == '/') {
		tried.push_back(arg);
	} else {
		if (!getcwd(cwd, sizeof(cwd)))
			return sh_fail(ctx, -errno, "working directory");
		tried.push_back(std::string(cwd) + "/" + arg);
		std::string dir = program_dir();
		if (!dir.empty() && dir != cwd)
			tried.push_back(dir + "/" + arg);
	}
	for (const std::string &t : tried) {
		struct stat st;
		if (stat(t.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
			path = t;
			return 0;
		}
	}
	std::string where;
	for (size_t i = 0; i < tried.size(); i++)
		where += (i ? i + 1 == tried.size() ? " and " : ", " : "") + tried[i];
	return sh_fail(ctx, -ENOENT, "%s: no such module file (looked for %s)", arg.c_str(),
		       where.c_str());
}

int cmd_insmod(struct sh_ctx *ctx)
{
	const std::vector<std::string> &a = ctx->argv;
	std::vector<const char *> params;
	std::string path;
	int err;

	if (a.size() < 2 || a[1].empty())
		return sh_usage(ctx);
	for (size_t i = 2; i < a.size(); i++) {
		if (a[i].find('=') == std::string::npos || a[i][0] == '=')
			return sh_fail(ctx, -EINVAL, "parameter '%s' is not name=value",
				       a[i].c_str());
		params.push_back(a[i].c_str());
	}
	err = find_module(ctx, a[1], path);
	if (err)
		return err;
	err = ksim_insmod(path.c_str(), (int)params.size(), params.data());
	if (err) {
		/* The loader's or the module's own line in the log says why, as insmod tells. */
		sh_fail(ctx, err, "could not insert module %s", a[1].c_str());
		ctx->msg += "; see dmesg";
	}
	return err;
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
