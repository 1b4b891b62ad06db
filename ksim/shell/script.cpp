/*
 * A script as a whole: its lines and the loops in it.
 *
 *   for VAR in WORD ...     one turn per word; a word FROM..TO counts
 *   ...                     the body, with $VAR set
 *   done
 *
 * Loops are matched before anything runs, so that a missing `done` stops
 * the script before its first line, not half-way. Lines themselves are
 * parsed when they run (a syntax error is reported and the script goes on);
 * sh_parse_script() checks all of it without running anything.
 */
#include <errno.h>

#include "shell.h"

std::vector<std::string> sh_split_lines(const std::string &text)
{
	std::vector<std::string> lines;
	size_t pos = 0;

	while (pos < text.size()) {
		size_t end = text.find('\n', pos);
		if (end == std::string::npos)
			end = text.size();
		lines.push_back(text.substr(pos, end - pos));
		pos = end + 1;
	}
	return lines;
}

/* A `for` line: for NAME in WORD ..., nothing else on it. */
static int check_for(const std::string &line, std::string &msg)
{
	struct sh_parsed p;
	int err = sh_parse_line(line, &p, msg);

	if (err)
		return err;
	if (p.words.size() < 3 || p.words[1].segs.size() != 1 ||
	    p.words[1].segs[0].kind != SH_SEG_TEXT || !sh_valid_var_name(p.words[1].segs[0].text) ||
	    !sh_word_is(p.words[2], "in") || p.has_grep || p.redir != SH_REDIR_NONE ||
	    p.background) {
		msg = "usage: for VAR in WORD ... (then the body, then done)";
		return -EINVAL;
	}
	return 0;
}

int sh_match_blocks(const std::vector<std::string> &lines, std::vector<size_t> &match,
		    std::string &msg, int *line)
{
	std::vector<size_t> open;

	match.assign(lines.size(), 0);
	for (size_t i = 0; i < lines.size(); i++) {
		std::vector<std::string> w = sh_raw_words(lines[i], 2);
		if (w.empty())
			continue;
		if (w[0] == "for") {
			int err = check_for(lines[i], msg);
			if (err) {
				msg = "syntax: " + msg;
				*line = (int)i + 1;
				return err;
			}
			open.push_back(i);
		} else if (w[0] == "done") {
			if (w.size() > 1) {
				msg = "syntax: done stands alone on its line";
				*line = (int)i + 1;
				return -EINVAL;
			}
			if (open.empty()) {
				msg = "syntax: done without for";
				*line = (int)i + 1;
				return -EINVAL;
			}
			match[open.back()] = i;
			open.pop_back();
		}
	}
	if (!open.empty()) {
		msg = "syntax: for without done";
		*line = (int)open.back() + 1;
		return -EINVAL;
	}
	return 0;
}

int sh_parse_script(const std::string &text, std::string &msg, int *line)
{
	std::vector<std::string> lines = sh_split_lines(text);
	std::vector<size_t> match;
	int err = sh_match_blocks(lines, match, msg, line);

	if (err)
		return err;
	for (size_t i = 0; i < lines.size(); i++) {
		struct sh_parsed p;
		if (sh_line_is_empty(lines[i]))
			continue;
		err = sh_parse_line(lines[i], &p, msg);
		if (err) {
			msg = "syntax: " + msg;
			*line = (int)i + 1;
			return err;
		}
	}
	return 0;
}
