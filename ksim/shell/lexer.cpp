/*
 * Words and operators of one script line, parsed without running anything.
 *
 * Words split at blanks; "..." keeps blanks and understands \" \\ \$ \n \t,
 * `$(COMMAND)` and `$NAME`; '...' is literal; a backslash outside quotes
 * keeps the next character. Unquoted, `#` at the start of a word begins a
 * comment and > >> | & are operators even when they touch a word. A word is
 * kept as pieces (text, variable, command) that the runner expands when the
 * line runs, so a loop sees each turn's value and a parse never reads a file.
 */
#include <errno.h>

#include "shell.h"

namespace
{

enum tok_kind {
	TK_WORD,
	TK_GT,
	TK_GTGT,
	TK_PIPE,
	TK_AMP,
};

struct token {
	enum tok_kind kind;
	sh_word word;
	std::string text; /* operators: as written */
};

bool is_blank(char c)
{
	return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool is_name_start(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool is_name_char(char c)
{
	return is_name_start(c) || (c >= '0' && c <= '9');
}

void add_text(sh_word &w, const std::string &s)
{
	if (!w.segs.empty() && w.segs.back().kind == SH_SEG_TEXT)
		w.segs.back().text += s;
	else
		w.segs.push_back({SH_SEG_TEXT, s});
}

void add_char(sh_word &w, char c)
{
	add_text(w, std::string(1, c));
}

/* The end of a $( ... ): the ')' that closes it, skipping quoted text and nested $( ). */
size_t command_end(const std::string &line, size_t i)
{
	int depth = 0;

	for (; i < line.size(); i++) {
		char c = line[i];
		if (c == '\\') {
			i++;
		} else if (c == '\'') {
			i = line.find('\'', i + 1);
			if (i == std::string::npos)
				return i;
		} else if (c == '"') {
			for (i++; i < line.size() && line[i] != '"'; i++)
				if (line[i] == '\\')
					i++;
			if (i >= line.size())
				return std::string::npos;
		} else if (c == '(') {
			depth++;
		} else if (c == ')') {
			if (depth == 0)
				return i;
			depth--;
		}
	}
	return std::string::npos;
}

/*
 * At line[i] == '$': a command, a variable, or a plain '$'. Moves i past
 * what it took; 0 or -EINVAL with msg set.
 */
int dollar(const std::string &line, size_t &i, sh_word &w, std::string &msg, int depth)
{
	size_t n = line.size();

	if (i + 1 < n && line[i + 1] == '(') {
		size_t close = command_end(line, i + 2);
		if (close == std::string::npos) {
			msg = "unterminated $(";
			return -EINVAL;
		}
		std::string inner = line.substr(i + 2, close - i - 2);
		/* Checked now, so that a bad substitution is a syntax error of its line. */
		struct sh_parsed p;
		if (depth >= 8) {
			msg = "$( ) nested too deeply";
			return -EINVAL;
		}
		int err = sh_parse_command(inner, &p, msg, depth + 1);
		if (err)
			return err;
		if (p.words.empty() || p.background || p.redir != SH_REDIR_NONE) {
			msg = "$(" + inner + ") must be one command, without > or &";
			return -EINVAL;
		}
		w.segs.push_back({SH_SEG_COMMAND, inner});
		i = close + 1;
		return 0;
	}
	bool braced = i + 1 < n && line[i + 1] == '{';
	size_t start = i + (braced ? 2 : 1), j = start;
	if (j < n && is_name_start(line[j])) {
		while (j < n && is_name_char(line[j]))
			j++;
		if (!braced || (j < n && line[j] == '}')) {
			w.segs.push_back({SH_SEG_VAR, line.substr(start, j - start)});
			i = j + (braced ? 1 : 0);
			return 0;
		}
	}
	if (braced) {
		msg = "bad ${NAME}";
		return -EINVAL;
	}
	add_char(w, '$');
	i++;
	return 0;
}

int double_quoted(const std::string &line, size_t &i, sh_word &w, std::string &msg, int depth)
{
	size_t n = line.size();

	/* An empty "" is still a word. */
	add_text(w, "");
	for (i++;;) {
		if (i >= n) {
			msg = "unterminated \"";
			return -EINVAL;
		}
		char c = line[i];
		if (c == '"') {
			i++;
			return 0;
		}
		if (c == '\\' && i + 1 < n) {
			char e = line[i + 1];
			switch (e) {
			case 'n':
				add_char(w, '\n');
				break;
			case 't':
				add_char(w, '\t');
				break;
			case '"':
			case '\\':
			case '$':
				add_char(w, e);
				break;
			default:
				add_char(w, '\\');
				add_char(w, e);
			}
			i += 2;
		} else if (c == '$') {
			int err = dollar(line, i, w, msg, depth);
			if (err)
				return err;
		} else {
			add_char(w, c);
			i++;
		}
	}
}

int tokenize(const std::string &line, std::vector<token> &out, std::string &msg, int depth)
{
	size_t i = 0, n = line.size();

	while (i < n) {
		while (i < n && is_blank(line[i]))
			i++;
		if (i >= n || line[i] == '#')
			break;
		char c = line[i];
		if (c == '>') {
			bool two = i + 1 < n && line[i + 1] == '>';
			out.push_back({two ? TK_GTGT : TK_GT, {}, two ? ">>" : ">"});
			i += two ? 2 : 1;
			continue;
		}
		if (c == '|' || c == '&') {
			out.push_back({c == '|' ? TK_PIPE : TK_AMP, {}, std::string(1, c)});
			i++;
			continue;
		}
		sh_word word;
		while (i < n && !is_blank(line[i]) && line[i] != '>' && line[i] != '|' &&
		       line[i] != '&') {
			c = line[i];
			int err = 0;
			if (c == '\\') {
				if (i + 1 < n)
					add_char(word, line[i + 1]);
				i += 2;
			} else if (c == '\'') {
				size_t end = line.find('\'', i + 1);
				if (end == std::string::npos) {
					msg = "unterminated '";
					return -EINVAL;
				}
				add_text(word, line.substr(i + 1, end - i - 1));
				i = end + 1;
			} else if (c == '"') {
				err = double_quoted(line, i, word, msg, depth);
			} else if (c == '$') {
				err = dollar(line, i, word, msg, depth);
			} else {
				add_char(word, c);
				i++;
			}
			if (err)
				return err;
		}
		out.push_back({TK_WORD, word, ""});
	}
	return 0;
}

} // namespace

int sh_parse_command(const std::string &line, struct sh_parsed *st, std::string &msg, int depth)
{
	std::vector<token> toks;
	int err = tokenize(line, toks, msg, depth);
	if (err)
		return err;

	*st = sh_parsed();
	size_t i = 0, n = toks.size();
	while (i < n && toks[i].kind == TK_WORD)
		st->words.push_back(toks[i++].word);
	if (st->words.empty() && i < n) {
		msg = "syntax error near '" + toks[i].text + "'";
		return -EINVAL;
	}
	while (i < n) {
		const token &t = toks[i];
		switch (t.kind) {
		case TK_PIPE:
			if (st->has_grep || st->redir != SH_REDIR_NONE || i + 2 >= n ||
			    toks[i + 1].kind != TK_WORD || !sh_word_is(toks[i + 1].word, "grep") ||
			    toks[i + 2].kind != TK_WORD) {
				msg = "a pipe can only feed one 'grep TEXT'";
				return -EINVAL;
			}
			st->has_grep = true;
			st->grep = toks[i + 2].word;
			i += 3;
			break;
		case TK_GT:
		case TK_GTGT:
			if (st->redir != SH_REDIR_NONE || i + 1 >= n ||
			    toks[i + 1].kind != TK_WORD) {
				msg = "a redirection needs one path";
				return -EINVAL;
			}
			st->redir = t.kind == TK_GT ? SH_REDIR_TRUNC : SH_REDIR_APPEND;
			st->redir_path = toks[i + 1].word;
			i += 2;
			break;
		case TK_AMP:
			if (i + 1 != n) {
				msg = "'&' must end the line";
				return -EINVAL;
			}
			st->background = true;
			i++;
			break;
		case TK_WORD:
			msg = "unexpected word after an operator";
			return -EINVAL;
		}
	}
	return 0;
}

int sh_parse_line(const std::string &line, struct sh_parsed *st, std::string &msg)
{
	return sh_parse_command(line, st, msg, 0);
}

bool sh_word_is(const sh_word &w, const char *text)
{
	return w.segs.size() == 1 && w.segs[0].kind == SH_SEG_TEXT && w.segs[0].text == text;
}

bool sh_valid_var_name(const std::string &s)
{
	if (s.empty() || !is_name_start(s[0]))
		return false;
	for (char c : s)
		if (!is_name_char(c))
			return false;
	return true;
}

/* Decided on the raw text: a look-ahead must not expand anything. */
std::vector<std::string> sh_raw_words(const std::string &line, size_t max)
{
	std::vector<std::string> w;
	size_t i = 0;
	while (w.size() < max) {
		while (i < line.size() && is_blank(line[i]))
			i++;
		if (i >= line.size() || line[i] == '#')
			break;
		size_t j = i;
		while (j < line.size() && !is_blank(line[j]))
			j++;
		w.push_back(line.substr(i, j - i));
		i = j;
	}
	return w;
}

bool sh_line_is_expect_fail(const std::string &line)
{
	std::vector<std::string> w = sh_raw_words(line, 2);
	return w.size() == 2 && w[0] == "expect" && w[1] == "fail";
}

bool sh_line_is_empty(const std::string &line)
{
	return sh_raw_words(line, 1).empty();
}
