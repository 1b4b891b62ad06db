/* Error texts and number parsing shared by the commands. */
#include <ctype.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "shell.h"

// The name appears just for a negative err that the C library knows: -22 gives "error -22
// (EINVAL)", while 22 gives "error 22".
std::string sh_errno_text(int err)
{
	char buf[64];
	const char *name = err < 0 ? strerrorname_np(-err) : NULL;

	if (name)
		snprintf(buf, sizeof(buf), "error %d (%s)", err, name);
	else
		snprintf(buf, sizeof(buf), "error %d", err);
	return buf;
}

/* "EINVAL", "22" or "-22" */
int sh_errno_parse(const std::string &s, int *err)
{
	uint64_t v;
	if (s.empty())
		return -EINVAL;
	if (s[0] == 'E') {
		for (int e = 1; e < 4096; e++) {
			const char *name = strerrorname_np(e);
			if (name && s == name) {
				*err = -e;
				return 0;
			}
		}
		return -EINVAL;
	}
	// One minus sign is dropped, so "22" and "-22" both end as -22. Zero and values from 4096 up
	// are refused, which keeps *err between -4095 and -1.
	if (sh_parse_u64(s[0] == '-' ? s.substr(1) : s, &v) || v == 0 || v >= 4096)
		return -EINVAL;
	*err = -(int)v;
	return 0;
}

// Returns err unchanged, so a command can set its message and return in one statement. argv must
// hold the command's name; formatted text past 1023 bytes is cut.
int sh_fail(struct sh_ctx *ctx, int err, const char *fmt, ...)
{
	char buf[1024];
	va_list ap;

	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	ctx->msg = ctx->argv[0] + ": " + buf;
	if (err < 0)
		ctx->msg += ": " + sh_errno_text(err);
	return err;
}

int sh_usage(struct sh_ctx *ctx)
{
	const struct sh_command *c = sh_find_command(ctx->argv[0]);
	ctx->msg = std::string("usage: ") + (c ? c->usage : ctx->argv[0].c_str());
	return -EINVAL;
}

int sh_parse_u64(const std::string &s, uint64_t *v)
{
	char *end;
	// strtoull would skip leading blanks and take a sign, turning "-1" into a huge number; the
	// first character must therefore be a digit.
	if (s.empty() || s[0] < '0' || s[0] > '9')
		return -EINVAL;
	/* Decimal or 0x-hexadecimal: a leading zero is not octal. */
	bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
	if (hex && !isxdigit((unsigned char)s[2]))
		return -EINVAL;
	// strtoull reports overflow through errno and does not clear it on success, so an old value
	// would look like a failure.
	errno = 0;
	unsigned long long x = strtoull(s.c_str() + (hex ? 2 : 0), &end, hex ? 16 : 10);
	if (errno || *end)
		return -EINVAL;
	*v = x;
	return 0;
}

int sh_parse_size(const std::string &s, uint64_t *bytes)
{
	uint64_t v, mult = 1;
	std::string num = s;

	if (s.empty())
		return -EINVAL;
	switch (s.back()) {
	case 's':
		mult = 512;
		break;
	case 'K':
	case 'k':
		mult = 1024;
		break;
	case 'M':
		mult = 1024 * 1024;
		break;
	case 'G':
		mult = 1024ull * 1024 * 1024;
		break;
	}
	if (mult != 1)
		num = s.substr(0, s.size() - 1);
	if (sh_parse_u64(num, &v))
		return -EINVAL;
	// The division finds an overflow before the multiplication can wrap: 17179869184G is 2^64, the
	// quotient is 2^30 - 1, and the multiplier 2^30 exceeds it. Testing v first avoids dividing by
	// zero.
	if (v && mult > UINT64_MAX / v)
		return -ERANGE;
	*bytes = v * mult;
	return 0;
}

std::string sh_strip_newlines(const std::string &s)
{
	size_t end = s.size();
	while (end && s[end - 1] == '\n')
		end--;
	return s.substr(0, end);
}

/* For messages: a text in double quotes with its control characters escaped. */
std::string sh_shell_quote(const std::string &s)
{
	std::string q = "\"";
	for (unsigned char c : s) {
		if (c == '\n')
			q += "\\n";
		else if (c == '\t')
			q += "\\t";
		else if (c == '"' || c == '\\')
			q += std::string("\\") + (char)c;
		else if (c < 0x20 || c >= 0x7f) {
			char b[8];
			snprintf(b, sizeof(b), "\\x%02x", c);
			q += b;
		} else
			q += (char)c;
	}
	return q + "\"";
}
