/*
 * Counters a test reads: a device's I/O and openers, and memory (all of
 * it, a loaded module's, or what a module's last unload left behind).
 * One "NAME VALUE" line per counter; with a field name only its value, so
 * that $(iostat sdb write_bios) can be compared.
 *
 *   iostat DEV [FIELD] | iostat DEV reset
 *   meminfo [--module NAME | --leaks NAME] [FIELD]
 */
#include <errno.h>

#include <ksim/block.h>
#include <ksim/disk.h>
#include <ksim/memory.h>

#include "commands.h"
#include "sys.h"

typedef std::vector<std::pair<std::string, long long>> counters;

static int print_counters(struct sh_ctx *ctx, const counters &c, const std::string *field)
{
	std::string names;

	for (const auto &kv : c) {
		if (!field)
			ctx->out += kv.first + " " + std::to_string(kv.second) + "\n";
		else if (*field == kv.first) {
			ctx->out += std::to_string(kv.second) + "\n";
			return 0;
		}
		names += (names.empty() ? "" : ", ") + kv.first;
	}
	if (field)
		return sh_fail(ctx, -EINVAL, "no counter '%s' (%s)", field->c_str(), names.c_str());
	return 0;
}

int cmd_iostat(struct sh_ctx *ctx)
{
	const std::vector<std::string> &a = ctx->argv;
	struct ksim_io_stats st;
	struct sh_dev d;
	int err;

	if (a.size() < 2 || a.size() > 3)
		return sh_usage(ctx);
	err = sh_sys_dev(a[1], &d, ctx->msg);
	if (err)
		return sh_fail(ctx, err, "%s", ctx->msg.c_str());
	if (a.size() == 3 && a[2] == "reset") {
		err = ksim_disk_reset_stats(d.name.c_str());
		return err ? sh_fail(ctx, err, "reset %s", a[1].c_str()) : 0;
	}
	err = ksim_disk_stats(d.name.c_str(), &st);
	if (err)
		return sh_fail(ctx, err, "%s", a[1].c_str());
	/* Mapped devices hold nothing back: their completions are their targets'. */
	int held = ksim_disk_held(d.name.c_str());
	counters c = {
	    {"read_bios", (long long)st.read_bios},
	    {"read_sectors", (long long)st.read_sectors},
	    {"write_bios", (long long)st.write_bios},
	    {"write_sectors", (long long)st.write_sectors},
	    {"openers", d.openers},
	    {"held", held < 0 ? 0 : held},
	    {"sectors", (long long)d.sectors},
	};
	return print_counters(ctx, c, a.size() == 3 ? &a[2] : NULL);
}

int cmd_meminfo(struct sh_ctx *ctx)
{
	const std::vector<std::string> &a = ctx->argv;
	struct ksim_mem_counts m;
	size_t i = 1;
	counters c;
	int err;

	if (a.size() >= 3 && (a[1] == "--module" || a[1] == "--leaks")) {
		if (a[1] == "--module")
			err = ksim_module_mem_counts(a[2].c_str(), &m);
		else
			err = ksim_module_leaks(a[2].c_str(), &m);
		if (err)
			return sh_fail(ctx, err,
				       a[1] == "--module" ? "module %s is not loaded"
							  : "%s was never unloaded",
				       a[2].c_str());
		i = 3;
	} else {
		ksim_mem_counts(&m);
	}
	if (a.size() > i + 1)
		return sh_usage(ctx);
	c = {{"objects", m.objects}, {"bytes", m.bytes}, {"pages", m.pages}};
	if (i == 1)
		c.push_back({"bios", ksim_bio_live()});
	return print_counters(ctx, c, a.size() > i ? &a[i] : NULL);
}
