// The word splitter of command lines: blanks only, trimming of the rest, empty words.
#include "zelsnap_fixture.h"

#include <string>
#include <vector>

#include "core/qxsnap.h"

namespace
{

class WordsTest : public ZelsnapTest
{
      protected:
	void SetUp() override
	{
		ZelsnapTest::SetUp();
		ASSERT_NO_FATAL_FAILURE(load_ok());
		split = ZS_SYM(get_first_word);
	}

	// every call's word ("(null)" for none) and the rest after it
	std::vector<std::string> words(const std::string &text, int calls)
	{
		std::vector<char> buf(text.begin(), text.end());
		buf.push_back('\0');
		char *cur = buf.data();
		std::vector<std::string> out;
		for (int i = 0; i < calls; i++) {
			char *w = split(&cur);
			out.push_back(w ? w : "(null)");
			out.push_back("|" + std::string(cur) + "|");
		}
		return out;
	}

	decltype(get_first_word) *split = nullptr;
};

TEST_F(WordsTest, SplitsAtBlanksAndTrimsTheRest)
{
	struct Case {
		const char *text;
		int calls;
		std::vector<std::string> want;
	} cases[] = {
	    {"enable_tracker  a \t /dev/sda1 ",
	     3,
	     {"enable_tracker", "|a \t /dev/sda1|", "a", "|/dev/sda1|", "/dev/sda1", "||"}},
	    // a tab does not separate
	    {"a\tb c", 2, {"a\tb", "|c|", "c", "||"}},
	    // used up: null, and the cursor stays at the end
	    {"x", 2, {"x", "||", "(null)", "||"}},
	    {"", 1, {"(null)", "||"}},
	    // a leading blank gives no word, but the cursor moves past it
	    {" y z", 2, {"(null)", "|y z|", "y", "|z|"}},
	};
	for (const Case &c : cases)
		EXPECT_EQ(words(c.text, c.calls), c.want) << c.text;

	char *null_cursor = nullptr;
	EXPECT_EQ(split(&null_cursor), nullptr);
	EXPECT_EQ(null_cursor, nullptr);
	EXPECT_EQ(split(nullptr), nullptr);
}

} // namespace
