// uuid text form: parse, print, compare, the invalid value.
#include "zelsnap_fixture.h"

#include <cstring>

#include "core/uuid.h"

namespace
{

class UuidTest : public ZelsnapTest
{
      protected:
	void SetUp() override
	{
		ZelsnapTest::SetUp();
		ASSERT_NO_FATAL_FAILURE(load_ok());
		parse = ZS_SYM(uuid_parse);
		unparse = ZS_SYM(uuid_unparse);
		compare = ZS_SYM(uuid_compare);
		invalid = ZS_SYM(INVALID_UUID);
	}

	decltype(uuid_parse) *parse = nullptr;
	decltype(uuid_unparse) *unparse = nullptr;
	decltype(uuid_compare) *compare = nullptr;
	const u8 *invalid = nullptr;
};

TEST_F(UuidTest, ParsesEitherCaseAndPrintsLowerCase)
{
	const u8 want[16] = {0x01, 0x23, 0xab, 0xcd, 0x89, 0xab, 0xcd, 0xef,
			     0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
	u8 uu[16];
	ASSERT_EQ(parse("0123ABCD-89ab-CDEF-0123-456789abcdef", uu), 0);
	EXPECT_EQ(memcmp(uu, want, 16), 0);

	char out[37];
	memset(out, 'x', sizeof(out));
	EXPECT_EQ(unparse(uu, out), out);
	EXPECT_STREQ(out, "0123abcd-89ab-cdef-0123-456789abcdef");

	// without a buffer: one static buffer, overwritten by the next such call
	char *s1 = unparse(uu, nullptr);
	EXPECT_STREQ(s1, "0123abcd-89ab-cdef-0123-456789abcdef");
	char *s2 = unparse(invalid, nullptr);
	EXPECT_EQ(s1, s2);
	EXPECT_STREQ(s2, "00000000-0000-0000-0000-000000000000");
}

TEST_F(UuidTest, RefusesMalformedTextsAndKeepsTheDestination)
{
	const char *bad[] = {
	    "0123abcd-89ab-cdef-0123-456789abcde",   // 35 characters
	    "0123abcd-89ab-cdef-0123-456789abcdef0", // 37 characters
	    "0123abcd-89ab-cdef0-123-456789abcdef",  // third dash one place late
	    "0123abcd-89ab-cde-f0123-456789abcdef",  // third dash one place early
	    "0123abcd-89ab-cdeg-0123-456789abcdef",  // letter beyond f
	    "0123abcd-89ab-cd f-0123-456789abcdef",  // blank in a digit position
	    "0123abcd+89ab-cdef-0123-456789abcdef",  // wrong separator
	    "",
	    "0123abcd89abcdef0123456789abcdef", // 32 digits without dashes
	    "0123abcd-89ab-cdef-0123-456789abcdef\n",
	};
	for (const char *text : bad) {
		u8 uu[16];
		memset(uu, 0x5a, sizeof(uu));
		EXPECT_EQ(parse(text, uu), -1) << "\"" << text << "\"";
		for (u8 b : uu)
			ASSERT_EQ(b, 0x5a) << "destination changed by \"" << text << "\"";
	}
}

TEST_F(UuidTest, ZeroTextIsTheInvalidUuid)
{
	for (int i = 0; i < 16; i++)
		EXPECT_EQ(invalid[i], 0);
	u8 uu[16];
	memset(uu, 0xff, sizeof(uu));
	ASSERT_EQ(parse("00000000-0000-0000-0000-000000000000", uu), 0);
	EXPECT_EQ(compare(uu, invalid), 0);
}

TEST_F(UuidTest, CompareByFirstDifferingSignedByte)
{
	u8 a[16], b[16];
	ASSERT_EQ(parse("11111111-2222-3333-4444-555555555555", a), 0);
	memcpy(b, a, 16);
	EXPECT_EQ(compare(a, b), 0);

	b[15] = 0x56; // last byte larger
	EXPECT_EQ(compare(a, b), -1);
	EXPECT_EQ(compare(b, a), 1);

	// bytes compare as signed values: 0x80 is below 0x7f
	memcpy(b, a, 16);
	a[3] = 0x80;
	b[3] = 0x7f;
	EXPECT_EQ(compare(a, b), -1);
	EXPECT_EQ(compare(b, a), 1);
}

} // namespace
