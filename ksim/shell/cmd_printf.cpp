/*
 * printf FORMAT [ARG ...]: bytes exactly as given, for headers and control
 * lines that echo cannot write (no newline added, any byte through \xNN).
 *
 * Escapes: \\ \n \t \r \a \b \f \v \xH[H] \0[NNN] (octal); conversions %s %d
 * %i %u %x %X %c %%. An argument missing for a conversion counts as "" (or
 * 0); arguments left over are an error.
 */
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>

#include "commands.h"

static int hexval(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

/* At f[i] == '\\': appends the escaped byte and moves i past the escape. */
static int escape(struct sh_ctx *ctx, const std::string &f, size_t &i)
{
	static const char simple[] = "\\\\n\nt\tr\ra\ab\bf\fv\v";
	char e = i + 1 < f.size() ? f[i + 1] : 0;

	for (size_t k = 0; simple[k]; k += 2) {
		if (e == simple[k]) {
			ctx->out += simple[k + 1];
			i += 2;
			return 0;
		}
	}
	if (e == 'x') {
		int v = 0, digits = 0;
		size_t j = i + 2;
		while (digits < 2 && j < f.size() && hexval(f[j]) >= 0) {
			v = v * 16 + hexval(f[j++]);
			digits++;
		}
		if (!digits)
			return sh_fail(ctx, -EINVAL, "\\x needs a hexadecimal digit");
		ctx->out += (char)v;
		i = j;
		return 0;
	}
	if (e == '0') {
		int v = 0, digits = 0;
		size_t j = i + 2;
		while (digits < 3 && j < f.size() && f[j] >= '0' && f[j] <= '7') {
			v = v * 8 + (f[j++] - '0');
			digits++;
		}
		ctx->out += (char)(v & 0xff);
		i = j;
		return 0;
	}
	if (!e)
		return sh_fail(ctx, -EINVAL, "the format ends in a backslash");
	return sh_fail(ctx, -EINVAL, "unknown escape \\%c", e);
}

static int number(struct sh_ctx *ctx, const std::string &arg, bool is_signed, uint64_t *v)
{
	std::string s = arg.empty() ? "0" : arg;
	bool neg = is_signed && s[0] == '-';

	if (sh_parse_u64(neg ? s.substr(1) : s, v))
		return sh_fail(ctx, -EINVAL, "'%s' is not a number", arg.c_str());
	if (neg)
		*v = (uint64_t) - (int64_t)*v;
	return 0;
}

static int do_printf(struct sh_ctx *ctx)
{
	const std::vector<std::string> &a = ctx->argv;
	size_t next = 2;
	int err;

	if (a.size() < 2)
		return sh_usage(ctx);
	const std::string &f = a[1];
	for (size_t i = 0; i < f.size();) {
		if (f[i] == '\\') {
			err = escape(ctx, f, i);
			if (err)
				return err;
			continue;
		}
		if (f[i] != '%') {
			ctx->out += f[i++];
			continue;
		}
		char conv = i + 1 < f.size() ? f[i + 1] : 0;
		i += 2;
		if (conv == '%') {
			ctx->out += '%';
			continue;
		}
		std::string arg = next < a.size() ? a[next] : "";
		uint64_t v;
		char buf[32];
		next++;
		switch (conv) {
		case 's':
			ctx->out += arg;
			break;
		case 'c':
			if (!arg.empty())
				ctx->out += arg[0];
			break;
		case 'd':
		case 'i':
		case 'u':
		case 'x':
		case 'X':
			err = number(ctx, arg, conv == 'd' || conv == 'i', &v);
			if (err)
				return err;
			if (conv == 'd' || conv == 'i')
				snprintf(buf, sizeof(buf), "%" PRId64, (int64_t)v);
			else
				snprintf(buf, sizeof(buf),
					 conv == 'u'   ? "%" PRIu64
					 : conv == 'x' ? "%" PRIx64
						       : "%" PRIX64,
					 v);
			ctx->out += buf;
			break;
		default:
			return sh_fail(ctx, -EINVAL, "unknown conversion %%%c", conv ? conv : ' ');
		}
	}
	if (next < a.size())
		return sh_fail(ctx, -EINVAL, "more arguments than conversions in the format");
	return 0;
}

int cmd_printf(struct sh_ctx *ctx)
{
	int err = do_printf(ctx);
	/* A bad format writes nothing: half a header is worse than none. */
	if (err)
		ctx->out.clear();
	return err;
}
