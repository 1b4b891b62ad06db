/*
 * zelsnap: uuid text form, parsing and comparison.
 */
#include <linux/kernel.h>
#include <linux/string.h>

#include "core/uuid.h"

const uuid_t INVALID_UUID = {0};

/* where a dash stands in the text form; hexadecimal digits everywhere else */
static BOOL uuid_dash_at(int pos)
{
	return pos == 8 || pos == 13 || pos == 18 || pos == 23;
}

static int uuid_hexval(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

int uuid_parse(const char *in, u8 *uu)
{
	const char *cp;
	int i;

	if (strlen(in) != UUID_TEXT_LEN)
		return -1;

	/* check the whole text first: a refused text leaves uu as it was */
	for (i = 0; i < UUID_TEXT_LEN; i++) {
		if (uuid_dash_at(i)) {
			if (in[i] != '-')
				return -1;
		} else if (uuid_hexval(in[i]) < 0) {
			return -1;
		}
	}

	cp = in;
	for (i = 0; i < 16; i++) {
		if (i == 4 || i == 6 || i == 8 || i == 10)
			cp++;
		uu[i] = (u8)(uuid_hexval(cp[0]) << 4 | uuid_hexval(cp[1]));
		cp += 2;
	}
	return 0;
}

char *uuid_unparse(const u8 *uu, char *out)
{
	/* shared by every caller without a buffer of its own: not reentrant */
	static char uuid_text[UUID_TEXT_LEN + 1];

	if (!out)
		out = uuid_text;
	snprintf(out, UUID_TEXT_LEN + 1,
		 "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", uu[0],
		 uu[1], uu[2], uu[3], uu[4], uu[5], uu[6], uu[7], uu[8], uu[9], uu[10], uu[11],
		 uu[12], uu[13], uu[14], uu[15]);
	return out;
}

int uuid_compare(const u8 *u1, const u8 *u2)
{
	int i;

	for (i = 0; i < 16; i++) {
		s8 a = (s8)u1[i];
		s8 b = (s8)u2[i];

		if (a != b)
			return a < b ? -1 : 1;
	}
	return 0;
}
