// Every ksim script shown in docs/ksim-shell.md runs as it is written.
#include <gtest/gtest.h>

#include "shell_run.h"

namespace
{

/* The ```ksim blocks of a markdown text, with the line each starts on. */
std::vector<std::pair<int, std::string>> ksim_blocks(const std::string &md)
{
	std::vector<std::pair<int, std::string>> blocks;
	std::istringstream in(md);
	std::string line, text;
	int n = 0, start = 0;
	bool inside = false;
	while (std::getline(in, line)) {
		n++;
		if (!inside && line == "```ksim") {
			inside = true;
			start = n + 1;
			text.clear();
		} else if (inside && line == "```") {
			inside = false;
			blocks.push_back({start, text});
		} else if (inside) {
			text += line + "\n";
		}
	}
	return blocks;
}

TEST(ShellDocs, EveryExampleRuns)
{
	std::string dir = shell_tmpdir();
	ASSERT_FALSE(dir.empty());
	std::string md = slurp(std::string(ZS_SOURCE_DIR) + "/docs/ksim-shell.md");
	auto blocks = ksim_blocks(md);
	EXPECT_GE(blocks.size(), 5u);
	for (auto &b : blocks) {
		SCOPED_TRACE("docs/ksim-shell.md:" + std::to_string(b.first));
		ShellRun r = run_shell(dir, "example.ksim", b.second);
		EXPECT_EQ(r.status, 0) << r.err << b.second;
	}
	remove_tree(dir);
}

} // namespace
