// The string helpers and number parsers that the module's command parsing uses.
#include <gtest/gtest.h>

#include <string>

#include <linux/kernel.h>
#include <linux/random.h>
#include <linux/string.h>

namespace
{

TEST(StringTest, StrimCutsBothEnds)
{
	struct {
		const char *in, *out;
	} cases[] = {{"  word \t\n", "word"}, {"", ""}, {"   ", ""}, {"a b", "a b"}, {"\tx", "x"}};
	for (const auto &c : cases) {
		// strim writes a terminator into its argument, so it needs a writable copy and not the
		// literal. Leading blanks are skipped by returning a later pointer.
		char buf[32];
		strcpy(buf, c.in);
		EXPECT_STREQ(c.out, strim(buf)) << '"' << c.in << '"';
	}
}

TEST(StringTest, SimpleStrtoulStopsAtTheFirstNonDigit)
{
	char *end;
	EXPECT_EQ(123UL, simple_strtoul("123abc", &end, 10));
	EXPECT_STREQ("abc", end);
	EXPECT_EQ(0x1fUL, simple_strtoul("0x1f", &end, 0));
	// Base 0 takes the base from the prefix: 0x means 16 and a leading 0 means 8, so "010" is 8.
	EXPECT_EQ(8UL, simple_strtoul("010", &end, 0));
	// The unsigned parser takes no minus sign. It reads no digits, returns 0 and leaves end at the
	// start of the text.
	EXPECT_EQ(0UL, simple_strtoul("-5", &end, 10));
	EXPECT_STREQ("-5", end);
	EXPECT_EQ(-5L, simple_strtol("-5", &end, 10));
	EXPECT_EQ(0xffULL, simple_strtoull("ff", &end, 16));
}

#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 39)
TEST(StringTest, KstrtoWantsTheWholeText)
{
	unsigned long ul;
	int i;
	// One trailing newline is accepted, but a trailing space is not.
	EXPECT_EQ(0, kstrtoul("42\n", 10, &ul));
	EXPECT_EQ(42UL, ul);
	EXPECT_EQ(-EINVAL, kstrtoul("42 ", 10, &ul));
	EXPECT_EQ(-EINVAL, kstrtoul("", 10, &ul));
	// This is one more than INT_MAX, while the negative number of the same size below still fits.
	EXPECT_EQ(-ERANGE, kstrtoint("2147483648", 10, &i));
	EXPECT_EQ(0, kstrtoint("-2147483648", 0, &i));
	EXPECT_EQ(INT_MIN, i);
	EXPECT_EQ(-ERANGE, kstrtoul("99999999999999999999", 10, &ul));
}
#endif

TEST(StringTest, CaseInsensitiveCompare)
{
	EXPECT_EQ(0, strnicmp("Snapshot_Info", "snapshot_info", 13));
	EXPECT_EQ(0, strnicmp("abcX", "ABCy", 3));
	EXPECT_NE(0, strnicmp("abc", "abd", 3));
	EXPECT_LT(strnicmp("ab", "abc", 3), 0);
	EXPECT_EQ(0, strncasecmp("GET_UUID", "get_uuid", 8));
}

TEST(RandomTest, BytesVary)
{
	unsigned char a[64], b[64];
	get_random_bytes(a, sizeof(a));
	get_random_bytes(b, sizeof(b));
	EXPECT_NE(0, memcmp(a, b, sizeof(a)));
	// Two-byte draws modulo 100 fall below 50 about half the time.
	int below = 0;
	for (int n = 0; n < 10000; n++) {
		unsigned short v;
		get_random_bytes(&v, sizeof(v));
		below += v % 100 < 50;
	}
	// About 5000 hits are expected with a standard deviation of 50, so the bounds lie ten
	// deviations away.
	EXPECT_GT(below, 4500);
	EXPECT_LT(below, 5500);
}

} // namespace
