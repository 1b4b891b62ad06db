/*
 * The kernel's formatted printing. Conversions are handed to the host's
 * snprintf one at a time, except those that the kernel prints its own way:
 * %p (bare zero-padded hex, "(null)" for NULL) and %pU (a 16-byte UUID).
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>

#include <linux/kernel.h>
#include <linux/slab.h>

#include "core.h"

/* This file prints through the host's functions. */
#undef snprintf
#undef vsnprintf

namespace
{

// Output position and storage are kept apart: pos advances for every character offered, while buf
// receives only those that fit. A call with size 0 therefore never touches buf, which may then be
// NULL, and still measures the full length.
struct outbuf {
	char *buf;
	size_t size;
	size_t pos; /* the would-be length, may run past size */

	void put(char c)
	{
		// The last byte is kept for the terminator. With size 4 and "abcdef", a, b and c are
		// stored and pos ends at 6, so finish() puts the terminator at index 3.
		if (pos + 1 < size)
			buf[pos] = c;
		pos++;
	}
	void put(const char *s, size_t n)
	{
		for (size_t i = 0; i < n; i++)
			put(s[i]);
	}
	void finish()
	{
		if (size)
			buf[pos < size ? pos : size - 1] = '\0';
	}
};

// A text longer than width is not cut. The test for a positive width comes before the cast because
// -1 stands for no width and would become a huge size_t.
void put_padded(outbuf &out, const char *s, size_t n, int width, bool left)
{
	size_t pad = width > 0 && (size_t)width > n ? (size_t)width - n : 0;
	if (!left)
		for (size_t i = 0; i < pad; i++)
			out.put(' ');
	out.put(s, n);
	if (left)
		for (size_t i = 0; i < pad; i++)
			out.put(' ');
}

void put_uuid(outbuf &out, const unsigned char *u, char variant, int width, bool left)
{
	/* b/B: bytes in order; l/L: the first three groups little-endian. */
	static const int be[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
	// Maps print position to source byte: the first group of bytes 00 11 22 33 prints as 33221100,
	// and the last eight bytes keep their order.
	static const int le[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
	const int *idx = (variant == 'l' || variant == 'L') ? le : be;
	const char *digits =
	    (variant == 'B' || variant == 'L') ? "0123456789ABCDEF" : "0123456789abcdef";
	// 32 digits, 4 dashes and the terminator.
	char text[37];
	int p = 0;
	for (int i = 0; i < 16; i++) {
		unsigned char b = u[idx[i]];
		text[p++] = digits[b >> 4];
		text[p++] = digits[b & 15];
		if (i == 3 || i == 5 || i == 7 || i == 9)
			text[p++] = '-';
	}
	text[p] = '\0';
	put_padded(out, text, 36, width, left);
}

} // namespace

extern "C" int ksim_vsnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
	outbuf out{buf, size, 0};
	va_list ap;
	// Arguments are taken from a copy, so the caller's args is not advanced by this function.
	va_copy(ap, args);

	for (const char *f = fmt; *f;) {
		if (*f != '%') {
			out.put(*f++);
			continue;
		}
		// Kept so that an unfinished or unknown conversion can be echoed from its percent sign.
		const char *start = f++;
		if (*f == '%') {
			out.put('%');
			f++;
			continue;
		}
		// The conversion is rebuilt here for the host, with each star replaced by its number, so
		// the host call needs only the value itself.
		std::string spec = "%";
		bool left = false;
		while (*f && strchr("-+ #0", *f)) {
			if (*f == '-')
				left = true;
			spec += *f++;
		}
		int width = -1;
		if (*f == '*') {
			width = va_arg(ap, int);
			// A negative star width means left alignment: %*d with -6 becomes %-6d.
			if (width < 0) {
				left = true;
				spec += '-';
				width = -width;
			}
			spec += std::to_string(width);
			f++;
		} else if (*f >= '0' && *f <= '9') {
			width = 0;
			while (*f >= '0' && *f <= '9') {
				width = width * 10 + (*f - '0');
				spec += *f++;
			}
		}
		int precision = -1;
		if (*f == '.') {
			spec += *f++;
			if (*f == '*') {
				precision = va_arg(ap, int);
				spec += std::to_string(precision < 0 ? 0 : precision);
				f++;
			} else {
				// A dot without digits means precision 0, so %.s prints nothing.
				precision = 0;
				while (*f >= '0' && *f <= '9') {
					precision = precision * 10 + (*f - '0');
					spec += *f++;
				}
			}
		}
		/* Length: hh h l ll L q z t j. */
		int longs = 0;
		char len = 0;
		while (*f && strchr("hlLqztj", *f)) {
			if (*f == 'l' || *f == 'L' || *f == 'q')
				longs++;
			else
				len = *f;
			spec += *f++;
		}
		char conv = *f;
		// The format ended inside a conversion: "50%" prints its percent sign as it stands.
		if (!conv) {
			out.put(start, (size_t)(f - start));
			break;
		}
		f++;

		char tmp[512];
		int n = 0;
		switch (conv) {
		case 'd':
		case 'i':
		case 'u':
		case 'x':
		case 'X':
		case 'o': {
			spec += conv;
			bool is_signed = conv == 'd' || conv == 'i';
			// The type fetched has to agree with the length modifier left in spec, as the host
			// reads the value by that modifier.
			if (len == 'z' || len == 't' || len == 'j' || longs) {
				if (len == 'z')
					n = is_signed ? snprintf(tmp, sizeof(tmp), spec.c_str(),
								 va_arg(ap, ssize_t))
						      : snprintf(tmp, sizeof(tmp), spec.c_str(),
								 va_arg(ap, size_t));
				else if (len == 't')
					n = snprintf(tmp, sizeof(tmp), spec.c_str(),
						     va_arg(ap, ptrdiff_t));
				else if (len == 'j')
					n = snprintf(tmp, sizeof(tmp), spec.c_str(),
						     va_arg(ap, intmax_t));
				else if (longs >= 2)
					n = snprintf(tmp, sizeof(tmp), spec.c_str(),
						     va_arg(ap, long long));
				else
					n = snprintf(tmp, sizeof(tmp), spec.c_str(),
						     va_arg(ap, long));
			} else {
				/* int, short and char all travel as int. */
				n = snprintf(tmp, sizeof(tmp), spec.c_str(), va_arg(ap, int));
			}
			// n is the length the host wanted, which may exceed what tmp holds. At most 511
			// characters are copied, and only those count towards the result.
			out.put(tmp, n < (int)sizeof(tmp) ? (size_t)n : sizeof(tmp) - 1);
			break;
		}
		case 'c': {
			char c = (char)va_arg(ap, int);
			put_padded(out, &c, 1, width, left);
			break;
		}
		case 's': {
			const char *s = va_arg(ap, const char *);
			if (!s)
				s = "(null)";
			// With a precision, no byte beyond that count is read, so %.16s works on a 16-byte
			// field without a terminator. The NULL text is cut as well: %.3s gives "(nu".
			size_t sl = precision >= 0 ? strnlen(s, (size_t)precision) : strlen(s);
			put_padded(out, s, sl, width, left);
			break;
		}
		case 'p': {
			void *p = va_arg(ap, void *);
			if (*f == 'U') {
				char variant = 'b';
				f++;
				// The suffix is consumed only if it is one of these four letters; in "%pUx" the x
				// stays ordinary text after a UUID in the default form.
				if (*f && strchr("bBlL", *f))
					variant = *f++;
				if (!p)
					put_padded(out, "(null)", 6, width, left);
				else
					put_uuid(out, (const unsigned char *)p, variant, width,
						 left);
				break;
			}
			if (!p) {
				// Without a width, NULL fills the same columns as a pointer: with 8-byte pointers,
				// ten blanks and then "(null)".
				put_padded(out, "(null)", 6,
					   width < 0 ? 2 * (int)sizeof(void *) : width, left);
				break;
			}
			n = snprintf(tmp, sizeof(tmp), "%0*lx",
				     width < 0 ? 2 * (int)sizeof(void *) : width, (unsigned long)p);
			out.put(tmp, (size_t)n);
			break;
		}
		case 'e':
		case 'E':
		case 'f':
		case 'F':
		case 'g':
		case 'G':
		case 'a':
		case 'A': {
			spec += conv;
			if (longs)
				n = snprintf(tmp, sizeof(tmp), spec.c_str(),
					     va_arg(ap, long double));
			else
				n = snprintf(tmp, sizeof(tmp), spec.c_str(), va_arg(ap, double));
			out.put(tmp, n < (int)sizeof(tmp) ? (size_t)n : sizeof(tmp) - 1);
			break;
		}
		case 'n':
			/* Ignored, as by the kernel: it takes its argument and writes nothing. */
			(void)va_arg(ap, void *);
			break;
		default:
			/* Unknown conversion: shown as written. */
			out.put(start, (size_t)(f - start));
			break;
		}
	}
	va_end(ap);
	out.finish();
	// The untruncated length without the terminator, so a result of size or more tells the caller
	// that the text was cut.
	return (int)out.pos;
}

extern "C" int ksim_snprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int n = ksim_vsnprintf(buf, size, fmt, args);
	va_end(args);
	return n;
}

// Returns the characters really stored: 7 for a 12-character text with size 8. Size 0 is answered
// first, since size - 1 would wrap.
extern "C" int ksim_vscnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
	int n = ksim_vsnprintf(buf, size, fmt, args);
	if (!size)
		return 0;
	return (size_t)n < size ? n : (int)(size - 1);
}

extern "C" int ksim_scnprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int n = ksim_vscnprintf(buf, size, fmt, args);
	va_end(args);
	return n;
}

// INT_MAX stands for no limit, so the caller must provide room for the whole text and its
// terminator.
extern "C" int ksim_vsprintf(char *buf, const char *fmt, va_list args)
{
	return ksim_vsnprintf(buf, (size_t)INT_MAX, fmt, args);
}

extern "C" int ksim_sprintf(char *buf, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int n = ksim_vsnprintf(buf, (size_t)INT_MAX, fmt, args);
	va_end(args);
	return n;
}

extern "C" char *ksim_kasprintf(struct module *owner, gfp_t gfp, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	// The first pass only measures; the second one below fills a block of exactly that length plus
	// the terminator.
	int n = ksim_vsnprintf(NULL, 0, fmt, args);
	va_end(args);
	char *p = (char *)ksim::kmalloc_owned((size_t)n + 1, gfp, ksim::owner_of_module(owner),
					      __builtin_return_address(0));
	if (!p)
		return NULL;
	// The list is started afresh for the second pass. If a string argument grows between the
	// passes, the text is cut to the measured length and stays inside the block.
	va_start(args, fmt);
	ksim_vsnprintf(p, (size_t)n + 1, fmt, args);
	va_end(args);
	return p;
}
