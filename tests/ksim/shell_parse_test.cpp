// The shell's parser on its own, as a fuzz target calls it: whole scripts
// checked without running a line.
#include <gtest/gtest.h>

#include "shell.h"

namespace
{

TEST(ShellParse, ScriptsAreCheckedWithoutRunning)
{
	struct {
		const char *script;
		int line; // 0: parses
		const char *msg;
	} cases[] = {
	    // Nothing runs: a crash, a file that is not there, an unset variable.
	    {"crash\necho $(cat /nowhere) $unset\n", 0, ""},
	    {"for i in 1..3\n  for j in a b\n    echo \"$i$j\" > /tmp/$i | grep x\n  done\ndone\n",
	     3, "syntax: a pipe can only feed one 'grep TEXT'"},
	    {"for i in 1..3\n  for j in a b\n    echo \"$i$j\" | grep x\n  done\ndone\n", 0, ""},
	    {"echo ok\nfor i in 1\n", 2, "syntax: for without done"},
	    {"done\n", 1, "syntax: done without for"},
	    {"for i in 1\ndone x\n", 2, "syntax: done stands alone on its line"},
	    {"for 9 in 1\ndone\n", 1, "syntax: usage: for VAR in WORD ..."},
	    {"# comment\n\necho \"a\n", 3, "syntax: unterminated \""},
	    {"echo $(echo $(echo $(cat /x)))\n", 0, ""},
	    {"echo $(echo a > /tmp/f)\n", 1, "syntax: $(echo a > /tmp/f) must be one command"},
	    {"echo ${a\n", 1, "syntax: bad ${NAME}"},
	    {"echo $(cat /x\n", 1, "syntax: unterminated $("},
	    {"dd if=a of=b & x\n", 1, "syntax: '&' must end the line"},
	    {"> /tmp/x\n", 1, "syntax: syntax error near '>'"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.script);
		std::string msg;
		int line = 0;
		int err = sh_parse_script(c.script, msg, &line);
		EXPECT_EQ(err != 0, c.line != 0);
		EXPECT_EQ(line, c.line);
		EXPECT_EQ(msg.find(c.msg), 0u) << msg;
	}
	// Nesting of $( ) is bounded.
	std::string deep = "echo ";
	for (int i = 0; i < 50; i++)
		deep += "$(echo ";
	deep += std::string(50, ')') + "\n";
	std::string msg;
	int line = 0;
	EXPECT_EQ(-EINVAL, sh_parse_script(deep, msg, &line));
	EXPECT_EQ(msg, "syntax: $( ) nested too deeply");
}

} // namespace
