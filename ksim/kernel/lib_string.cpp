/* The kernel's string helpers and number parsers. */
#include <ctype.h>
#include <limits.h>
#include <string.h>

#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/string.h>

#include "core.h"

namespace
{

/* Base 0: "0x" hex, a leading "0" octal, else decimal; base 16 skips an "0x". */
const char *fixup_radix(const char *s, unsigned int *base)
{
	if (*base == 0) {
		if (s[0] == '0') {
			// Without a hex digit after the "x", base 0 takes "0x" as octal: the digit 0, with the
			// parse ending at the "x".
			if (tolower((unsigned char)s[1]) == 'x' && isxdigit((unsigned char)s[2]))
				*base = 16;
			else
				*base = 8;
		} else {
			*base = 10;
		}
	}
	if (*base == 16 && s[0] == '0' && tolower((unsigned char)s[1]) == 'x')
		s += 2;
	return s;
}

int digit_value(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	c = (char)tolower((unsigned char)c);
	if (c >= 'a' && c <= 'z')
		return c - 'a' + 10;
	// Larger than any usable base, so parse_digits() stops at this character, the terminating NUL
	// included.
	return 99;
}

/* Parses digits; *overflow is set if the value does not fit 64 bits. Returns the end. */
const char *parse_digits(const char *s, unsigned int base, unsigned long long *res, bool *overflow)
{
	unsigned long long v = 0;
	*overflow = false;
	for (;; s++) {
		int d = digit_value(*s);
		if (d >= (int)base)
			break;
		// Tests before multiplying, since the product would wrap unnoticed. In base 10 with v =
		// 1844674407370955161, a next digit of 5 gives exactly ULLONG_MAX and passes, while a 6 is
		// an overflow. The loop still runs on, so that the end of the number is found.
		if (v > (ULLONG_MAX - (unsigned)d) / base)
			*overflow = true;
		v = v * base + (unsigned)d;
	}
	*res = v;
	return s;
}

/* Whole-string parse: digits, then at most one newline. */
int kstrto_u64(const char *s, unsigned int base, unsigned long long *res)
{
	const char *p = fixup_radix(s, &base);
	unsigned long long v;
	bool overflow;
	const char *end = parse_digits(p, base, &v, &overflow);
	// No digit at all, as in an empty string or a lone sign.
	if (end == p)
		return -EINVAL;
	if (*end == '\n')
		end++;
	if (*end)
		return -EINVAL;
	// Checked after the syntax, so a number that is both too long and followed by junk gives
	// -EINVAL. The result is written only on success.
	if (overflow)
		return -ERANGE;
	*res = v;
	return 0;
}

int kstrto_s64(const char *s, unsigned int base, long long *res)
{
	unsigned long long v;
	int rc;
	if (s[0] == '-') {
		rc = kstrto_u64(s + 1, base, &v);
		if (rc)
			return rc;
		// The negative range reaches one further than the positive: a magnitude of 2^63 is
		// accepted and becomes LLONG_MIN. Subtracting as unsigned avoids a signed overflow there.
		if (v > (unsigned long long)LLONG_MAX + 1)
			return -ERANGE;
		*res = (long long)(0 - v);
		return 0;
	}
	// Only one sign is taken: in "+-5" the "-" reaches the digit parser and gives -EINVAL.
	rc = kstrto_u64(s[0] == '+' ? s + 1 : s, base, &v);
	if (rc)
		return rc;
	if (v > (unsigned long long)LLONG_MAX)
		return -ERANGE;
	*res = (long long)v;
	return 0;
}

} // namespace

extern "C" {

// Overflow is dropped here and the value wraps modulo 2^64; callers that need an error use the
// kstrto functions.
unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base)
{
	const char *p = fixup_radix(cp, &base);
	unsigned long long v;
	bool overflow;
	const char *end = parse_digits(p, base, &v, &overflow);
	if (endp)
		*endp = (char *)end;
	return v;
}

unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base)
{
	return (unsigned long)simple_strtoull(cp, endp, base);
}

long simple_strtol(const char *cp, char **endp, unsigned int base)
{
	// The digit parser does not know signs, so the minus is taken off first. A leading "+" is not
	// skipped and yields 0.
	if (*cp == '-')
		return -(long)simple_strtoul(cp + 1, endp, base);
	return (long)simple_strtoul(cp, endp, base);
}

long long simple_strtoll(const char *cp, char **endp, unsigned int base)
{
	if (*cp == '-')
		return -(long long)simple_strtoull(cp + 1, endp, base);
	return (long long)simple_strtoull(cp, endp, base);
}

int kstrtoull(const char *s, unsigned int base, unsigned long long *res)
{
	return kstrto_u64(s[0] == '+' ? s + 1 : s, base, res);
}

int kstrtoll(const char *s, unsigned int base, long long *res)
{
	return kstrto_s64(s, base, res);
}

int kstrtoul(const char *s, unsigned int base, unsigned long *res)
{
	unsigned long long v;
	int rc = kstrtoull(s, base, &v);
	if (rc)
		return rc;
	// The round trip through the narrower type finds lost bits; it can fail only where long is
	// shorter than 64 bits.
	if (v != (unsigned long)v)
		return -ERANGE;
	*res = (unsigned long)v;
	return 0;
}

int kstrtol(const char *s, unsigned int base, long *res)
{
	long long v;
	int rc = kstrtoll(s, base, &v);
	if (rc)
		return rc;
	if (v != (long)v)
		return -ERANGE;
	*res = (long)v;
	return 0;
}

int kstrtouint(const char *s, unsigned int base, unsigned int *res)
{
	unsigned long long v;
	int rc = kstrtoull(s, base, &v);
	if (rc)
		return rc;
	if (v > UINT_MAX)
		return -ERANGE;
	*res = (unsigned int)v;
	return 0;
}

int kstrtoint(const char *s, unsigned int base, int *res)
{
	long long v;
	int rc = kstrtoll(s, base, &v);
	if (rc)
		return rc;
	// For example 2147483648 turns negative as a 32-bit int, differs from v and gives -ERANGE.
	if (v != (int)v)
		return -ERANGE;
	*res = (int)v;
	return 0;
}

int strict_strtoul(const char *cp, unsigned int base, unsigned long *res)
{
	// Callers see one error code: -ERANGE is folded into -EINVAL.
	return kstrtoul(cp, base, res) ? -EINVAL : 0;
}

int strict_strtol(const char *cp, unsigned int base, long *res)
{
	return kstrtol(cp, base, res) ? -EINVAL : 0;
}

char *skip_spaces(const char *str)
{
	while (isspace((unsigned char)*str))
		++str;
	return (char *)str;
}

// Cuts trailing space in place but skips leading space by moving the pointer: "  ab \n" returns
// the address of "ab". A caller that frees the buffer must keep the original pointer.
char *strim(char *s)
{
	size_t size = strlen(s);
	if (!size)
		return s;
	char *end = s + size - 1;
	while (end >= s && isspace((unsigned char)*end))
		end--;
	*(end + 1) = '\0';
	return skip_spaces(s);
}

char *strstrip(char *s)
{
	return strim(s);
}

// Folds case only where the bytes differ. The result is the difference of the last pair compared,
// so "ab" against "abc" gives 0 - 'c', and a len of 0 gives 0.
int strnicmp(const char *s1, const char *s2, size_t len)
{
	unsigned char c1 = 0, c2 = 0;
	while (len--) {
		c1 = (unsigned char)*s1++;
		c2 = (unsigned char)*s2++;
		if (!c1 || !c2)
			break;
		if (c1 == c2)
			continue;
		c1 = (unsigned char)tolower(c1);
		c2 = (unsigned char)tolower(c2);
		if (c1 != c2)
			break;
	}
	return (int)c1 - (int)c2;
}

char *ksim_kstrndup(const char *s, size_t max, gfp_t gfp, struct module *owner)
{
	if (!s)
		return NULL;
	// Reads at most max bytes, so s needs no terminator within them.
	size_t len = strnlen(s, max);
	char *p = (char *)ksim::kmalloc_owned(len + 1, gfp, ksim::owner_of_module(owner),
					      __builtin_return_address(0));
	if (p) {
		memcpy(p, s, len);
		p[len] = '\0';
	}
	return p;
}

void *ksim_kmemdup(const void *src, size_t len, gfp_t gfp, struct module *owner)
{
	void *p = ksim::kmalloc_owned(len, gfp, ksim::owner_of_module(owner),
				      __builtin_return_address(0));
	if (p)
		memcpy(p, src, len);
	return p;
}

size_t ksim_strlcpy(char *dest, const char *src, size_t size)
{
	size_t ret = strlen(src);
	if (size) {
		// One byte is kept for the terminator: size 4 and "hello" store "hel" and return 5. A
		// result of at least size tells the caller of the cut.
		size_t len = ret >= size ? size - 1 : ret;
		memcpy(dest, src, len);
		dest[len] = '\0';
	}
	return ret;
}

size_t ksim_strlcat(char *dest, const char *src, size_t count)
{
	size_t dsize = strlen(dest);
	size_t len = strlen(src);
	size_t res = dsize + len;
	// No room even for a terminator: dest stays as it is.
	if (dsize >= count)
		return res;
	dest += dsize;
	count -= dsize;
	// With "ab" in dest, src "cdef" and count 5, three bytes are left, so "cd" and the NUL are
	// written and 6 is returned.
	if (len >= count)
		len = count - 1;
	memcpy(dest, src, len);
	dest[len] = '\0';
	return res;
}

} // extern "C"
