/* dmesg, clock, sleep, exit and crash. */
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "commands.h"
#include "sys.h"

// Reads and clears the machine's log, advances its clock, waits in real time, and ends or crashes
// the session. The log text has one source, used by the dmesg command and by expect's log check.
// Exit only sets a flag in the shared shell state, while crash passes that shell on to
// sh_machine_crash.
int sh_dmesg_text(std::string &out)
{
	return sh_sys_dmesg(out);
}

int cmd_dmesg(struct sh_ctx *ctx)
{
	const std::vector<std::string> &a = ctx->argv;
	bool clear = false, print = true, filter = false;
	std::string text, grep;
	int err = 0;

	for (size_t i = 1; i < a.size(); i++) {
		if (a[i] == "-c") {
			clear = true;
		} else if (a[i] == "-C") {
			clear = true;
			print = false;
		} else if (a[i] == "--grep" && i + 1 < a.size()) {
			filter = true;
			grep = a[++i];
		} else {
			return sh_usage(ctx);
		}
	}
	if (print) {
		err = sh_sys_dmesg(text);
		if (err)
			return sh_fail(ctx, err, "read the log");
		size_t pos = 0;
		bool any = false;
		while (pos < text.size()) {
			size_t end = text.find('\n', pos);
			// next lies past the newline, so l holds at least one character, which l.back() needs.
			size_t next = end == std::string::npos ? text.size() : end + 1;
			std::string l = text.substr(pos, next - pos);
			if (!filter || l.find(grep) != std::string::npos) {
				ctx->out += l;
				if (l.back() != '\n')
					ctx->out += '\n';
				any = true;
			}
			pos = next;
		}
		/* As grep: no matching line is a failure. */
		if (filter && !any)
			err = sh_fail(ctx, SH_FAILED, "no line contains %s",
				      sh_shell_quote(grep).c_str());
	}
	// Clearing happens even when the filter matched nothing, but not after a failed read, which
	// has returned. An earlier error is kept over one from clearing.
	if (clear) {
		int cerr = sh_sys_dmesg_clear();
		if (cerr && !err)
			err = sh_fail(ctx, cerr, "clear the log");
	}
	return err;
}

int cmd_clock(struct sh_ctx *ctx)
{
	static const struct {
		const char *unit;
		unsigned long long ns;
	} units[] = {
	    {"ms", 1000000ull},	       {"", 1000000000ull},	    {"s", 1000000000ull},
	    {"m", 60 * 1000000000ull}, {"h", 3600 * 1000000000ull}, {"d", 86400 * 1000000000ull},
	};
	const std::vector<std::string> &a = ctx->argv;
	uint64_t n;

	if (a.size() != 3 || a[1] != "advance")
		return sh_usage(ctx);
	std::string num = a[2], unit;
	// Peels the unit off the end, inserting at the front to keep its order: "5ms" gives "5" and
	// "ms". No unit leaves "", which the table counts as seconds.
	while (!num.empty() && (num.back() < '0' || num.back() > '9')) {
		unit.insert(unit.begin(), num.back());
		num.pop_back();
	}
	if (sh_parse_u64(num, &n))
		return sh_usage(ctx);
	for (const auto &u : units) {
		if (unit != u.unit)
			continue;
		// Dividing first avoids the overflow it tests for; with d the largest n accepted is
		// 213503.
		if (n > ~0ull / u.ns)
			return sh_fail(ctx, -ERANGE, "%s is too far", a[2].c_str());
		sh_sys_clock_advance_ns(n * u.ns);
		return 0;
	}
	return sh_usage(ctx);
}

int cmd_sleep(struct sh_ctx *ctx)
{
	char *end;
	double s;

	if (ctx->argv.size() != 2)
		return sh_usage(ctx);
	s = strtod(ctx->argv[1].c_str(), &end);
	// Written as a negation so that NaN, which fails both comparisons, is refused too.
	if (*end || !(s >= 0 && s <= 3600))
		return sh_usage(ctx);
	// 1.5 becomes 1 second and 500000000 nanoseconds.
	struct timespec ts = {(time_t)s, (long)((s - floor(s)) * 1e9)};
	// An interrupted nanosleep stores the time left in ts, so the retry waits only for the rest.
	while (nanosleep(&ts, &ts) < 0 && errno == EINTR)
		;
	return 0;
}

int cmd_exit(struct sh_ctx *ctx)
{
	if (ctx->argv.size() != 1)
		return sh_usage(ctx);
	ctx->sh->exiting = true;
	return 0;
}

int cmd_crash(struct sh_ctx *ctx)
{
	if (ctx->argv.size() != 1)
		return sh_usage(ctx);
	sh_machine_crash(ctx->sh);
	return 0;
}
