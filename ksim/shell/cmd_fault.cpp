/*
 * The test bench: faults of disks and of kernel services, and completions
 * held back.
 *
 *   fault disk DEV read|write|rw [START LEN] [error=E] [after=N] [times=N]
 *              [probability=P] [seed=S]
 *   fault disk DEV delay USEC | clear
 *   fault POINT [skip=N] [count=N] [error=E] | clear     (kmalloc, alloc_page, ...)
 *   fault clear | show
 *   hold DEV [on|off] | hold DEV wait N [SECONDS]
 *   release DEV [N]
 */
#include <errno.h>
#include <stdio.h>

#include <ksim/disk.h>
#include <ksim/faults.h>

#include "commands.h"
#include "sys.h"

/* "P" or "P%": a percentage with up to four decimals, as parts per million. */
static int parse_percent(const std::string &s, uint32_t *ppm)
{
	std::string t = s;
	uint64_t whole, frac = 0;
	size_t digits = 0;

	if (!t.empty() && t.back() == '%')
		t.pop_back();
	size_t dot = t.find('.');
	std::string w = t.substr(0, dot);
	// At most three characters before the point keep the multiplication below far from overflow.
	if (sh_parse_u64(w, &whole) || w.size() > 3)
		return -EINVAL;
	if (dot != std::string::npos) {
		for (size_t i = dot + 1; i < t.size(); i++, digits++) {
			if (t[i] < '0' || t[i] > '9' || digits >= 4)
				return -EINVAL;
			frac = frac * 10 + (uint64_t)(t[i] - '0');
		}
		if (!digits)
			return -EINVAL;
	}
	// Pads the fraction to four digits so that it counts in millionths. "12.5%" arrives with frac
	// 5 and one digit, three rounds make it 5000, and 12 * 10000 + 5000 gives 125000.
	while (digits++ < 4)
		frac *= 10;
	uint64_t v = whole * 10000 + frac;
	if (v > 1000000)
		return -EINVAL;
	*ppm = (uint32_t)v;
	return 0;
}

static int parse_errno_arg(struct sh_ctx *ctx, const std::string &v, int *err)
{
	// Sets its own message, which operand_error then finds and leaves in place.
	if (sh_errno_parse(v, err))
		return sh_fail(ctx, -EINVAL, "'%s' is not an error name or number", v.c_str());
	return 0;
}

/* a parser that said nothing itself gets the generic line naming the operand */
static int operand_error(struct sh_ctx *ctx, const std::string &operand, int err)
{
	// The test is on the message, not on err: a parser that has already explained itself keeps
	// both its text and its error code.
	return ctx->msg.empty() ? sh_fail(ctx, -EINVAL, "bad value in '%s'", operand.c_str()) : err;
}

static int fault_disk_rule(struct sh_ctx *ctx, const std::string &dev, size_t i)
{
	const std::vector<std::string> &a = ctx->argv;
	// Operands left out of the command keep these values, -EIO among them. The direction and the
	// length are replaced below before the operands are read.
	struct ksim_disk_fault rule = {0, 0, 0, -EIO, 0, 0, KSIM_FAULT_ALWAYS, 1};
	struct sh_dev d;
	int err;

	// fault_disk calls this only for read, write or rw, so the last case can only be rw.
	rule.dir = a[i] == "read" ? KSIM_IO_READ : a[i] == "write" ? KSIM_IO_WRITE : KSIM_IO_RW;
	err = sh_sys_dev(dev, &d, ctx->msg);
	if (err)
		return sh_fail(ctx, err, "%s", ctx->msg.c_str());
	// Without START LEN the rule spans the whole device.
	rule.nr = d.sectors;
	i++;
	// The range needs two words. In "fault disk sdb write 100 8 times=1" start becomes 100, nr 8,
	// and the loop begins at times=1. A single number as the last word skips this branch and is
	// refused below as an unknown operand.
	if (i + 1 < a.size() && a[i].find('=') == std::string::npos) {
		if (sh_parse_u64(a[i], &rule.start) || sh_parse_u64(a[i + 1], &rule.nr))
			return sh_usage(ctx);
		i += 2;
	}
	for (; i < a.size(); i++) {
		size_t eq = a[i].find('=');
		// A word without '=' becomes the key as a whole, with an empty value.
		std::string key = a[i].substr(0, eq);
		std::string val = eq == std::string::npos ? "" : a[i].substr(eq + 1);
		err = 0;
		if (key == "error")
			err = parse_errno_arg(ctx, val, &rule.error);
		else if (key == "after")
			err = sh_parse_u64(val, &rule.after);
		else if (key == "times")
			err = sh_parse_u64(val, &rule.times);
		else if (key == "probability")
			err = parse_percent(val, &rule.ppm);
		else if (key == "seed")
			err = sh_parse_u64(val, &rule.seed);
		else
			return sh_fail(ctx, -EINVAL, "unknown operand '%s'", a[i].c_str());
		if (err)
			return operand_error(ctx, a[i], err);
	}
	err = ksim_disk_add_fault(d.name.c_str(), &rule);
	if (err)
		return sh_fail(ctx, err, "%s", dev.c_str());
	return 0;
}

static int fault_disk(struct sh_ctx *ctx)
{
	const std::vector<std::string> &a = ctx->argv;
	struct sh_dev d;
	uint64_t usec;
	int err;

	if (a.size() < 4)
		return sh_usage(ctx);
	const std::string &dev = a[2], &op = a[3];
	// The three directions have operands of their own and go to fault_disk_rule, which starts
	// reading at the direction word, index 3.
	if (op == "read" || op == "write" || op == "rw")
		return fault_disk_rule(ctx, dev, 3);
	err = sh_sys_dev(dev, &d, ctx->msg);
	if (err)
		return sh_fail(ctx, err, "%s", ctx->msg.c_str());
	// The conditions also choose the error: a delay that does not parse or exceeds 10000000 falls
	// through to the usage text. The limit keeps the cast to unsigned int exact.
	if (op == "clear" && a.size() == 4)
		err = ksim_disk_clear_faults(d.name.c_str());
	else if (op == "delay" && a.size() == 5 && !sh_parse_u64(a[4], &usec) && usec <= 10000000)
		err = ksim_disk_set_delay(d.name.c_str(), (unsigned int)usec);
	else
		return sh_usage(ctx);
	if (err)
		return sh_fail(ctx, err, "%s %s", op.c_str(), dev.c_str());
	return 0;
}

static int fault_point(struct sh_ctx *ctx, int point)
{
	const std::vector<std::string> &a = ctx->argv;
	// Plain "fault POINT" uses these: skip nothing, count 1, fail with -ENOMEM.
	uint64_t skip = 0, count = 1;
	int error = -ENOMEM, err;

	// Here clear must be the only operand; next to others it reaches the loop and is refused as
	// unknown.
	if (a.size() == 3 && a[2] == "clear") {
		ksim_fault_clear((enum ksim_fault_point)point);
		return 0;
	}
	for (size_t i = 2; i < a.size(); i++) {
		size_t eq = a[i].find('=');
		std::string key = a[i].substr(0, eq);
		std::string val = eq == std::string::npos ? "" : a[i].substr(eq + 1);
		err = 0;
		if (key == "skip")
			err = sh_parse_u64(val, &skip);
		else if (key == "count")
			err = sh_parse_u64(val, &count);
		else if (key == "error")
			err = parse_errno_arg(ctx, val, &error);
		else
			return sh_fail(ctx, -EINVAL, "unknown operand '%s'", a[i].c_str());
		if (err)
			return operand_error(ctx, a[i], err);
	}
	// Checked before the casts below, which would silently turn a count of 0x100000000 into 0.
	if (skip > 0xffffffffu || count == 0 || count > 0xffffffffu)
		return sh_fail(ctx, -EINVAL, "skip and count are 32-bit numbers, count at least 1");
	ksim_fault_inject((enum ksim_fault_point)point, (unsigned int)skip, (unsigned int)count,
			  error);
	return 0;
}

static int fault_clear_all(struct sh_ctx *ctx)
{
	std::vector<std::string> names;
	int err = sh_sys_disk_names(names);

	// Runs before the result of the listing is looked at, so the kernel fault points are cleared
	// even if the disks cannot be listed.
	ksim_fault_clear_all();
	if (err)
		return sh_fail(ctx, err, "list the disks");
	// Results are ignored so that one disk's failure does not keep the others from being cleared.
	for (const std::string &n : names)
		ksim_disk_clear_faults(n.c_str());
	return 0;
}

static void fault_show(struct sh_ctx *ctx)
{
	char line[128];

	for (int p = 0; p < KSIM_FAULT_NR; p++) {
		snprintf(line, sizeof(line), "%s calls %lu failed %lu\n",
			 ksim_fault_name((enum ksim_fault_point)p),
			 ksim_fault_calls((enum ksim_fault_point)p),
			 ksim_fault_hits((enum ksim_fault_point)p));
		ctx->out += line;
	}
}

int cmd_fault(struct sh_ctx *ctx)
{
	const std::vector<std::string> &a = ctx->argv;

	if (a.size() < 2)
		return sh_usage(ctx);
	// The reserved words are tried before the point lookup and so win over a point of the same
	// name. With extra words, clear and show fall through to the lookup.
	if (a[1] == "disk")
		return fault_disk(ctx);
	if (a[1] == "clear" && a.size() == 2)
		return fault_clear_all(ctx);
	if (a[1] == "show" && a.size() == 2) {
		fault_show(ctx);
		return 0;
	}
	int point = ksim_fault_lookup(a[1].c_str());
	if (point < 0) {
		// Lists the valid point names in the message, so a misspelt one can be corrected from the
		// error alone.
		std::string names;
		for (int p = 0; p < KSIM_FAULT_NR; p++)
			names +=
			    std::string(p ? ", " : "") + ksim_fault_name((enum ksim_fault_point)p);
		return sh_fail(ctx, -EINVAL, "no fault point '%s' (%s; or disk, clear, show)",
			       a[1].c_str(), names.c_str());
	}
	return fault_point(ctx, point);
}

int cmd_hold(struct sh_ctx *ctx)
{
	const std::vector<std::string> &a = ctx->argv;
	struct sh_dev d;
	// n is set only in the wait form, and secs stays 10 unless that form gives a time.
	uint64_t n, secs = 10;
	int err;

	if (a.size() < 2)
		return sh_usage(ctx);
	err = sh_sys_dev(a[1], &d, ctx->msg);
	if (err)
		return sh_fail(ctx, err, "%s", ctx->msg.c_str());
	// No third word means the same as "on".
	if (a.size() == 2 || (a.size() == 3 && (a[2] == "on" || a[2] == "off"))) {
		err = ksim_disk_hold(d.name.c_str(), a.size() == 2 || a[2] == "on");
	} else if (a[2] == "wait" && (a.size() == 4 || a.size() == 5) && !sh_parse_u64(a[3], &n) &&
		   n <= 1000000 &&
		   (a.size() == 4 || (!sh_parse_u64(a[4], &secs) && secs <= 3600))) {
		// The bounds above make both casts exact: n is at most 1000000, and 3600 seconds are
		// 3600000 milliseconds.
		err = ksim_disk_wait_held(d.name.c_str(), (int)n, (unsigned int)(secs * 1000));
		// A timeout gets its own text with the count and the time waited; other errors share the
		// plain report below.
		if (err == -ETIMEDOUT)
			return sh_fail(
			    ctx, err, "%s: fewer than %llu completions held after %llu s",
			    a[1].c_str(), (unsigned long long)n, (unsigned long long)secs);
	} else {
		return sh_usage(ctx);
	}
	if (err)
		return sh_fail(ctx, err, "%s", a[1].c_str());
	return 0;
}

int cmd_release(struct sh_ctx *ctx)
{
	const std::vector<std::string> &a = ctx->argv;
	struct sh_dev d;
	uint64_t n = 0;
	int err;

	// Zero is refused as a count, and the upper bound is the largest value the cast to int can
	// hold.
	if (a.size() < 2 || a.size() > 3 ||
	    (a.size() == 3 && (sh_parse_u64(a[2], &n) || !n || n > 0x7fffffff)))
		return sh_usage(ctx);
	err = sh_sys_dev(a[1], &d, ctx->msg);
	if (err)
		return sh_fail(ctx, err, "%s", ctx->msg.c_str());
	// Without N the count passed is -1, which no typed number can produce. Only a negative result
	// is an error; a positive one counts as success.
	err = ksim_disk_release(d.name.c_str(), a.size() == 3 ? (int)n : -1);
	if (err < 0)
		return sh_fail(ctx, err, "%s", a[1].c_str());
	return 0;
}
