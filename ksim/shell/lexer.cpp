/*
 * Words and operators of one script line.
 *
 * Words split at blanks; "..." keeps blanks and understands \" \\ \$ \n \t
 * and `$(cat PATH)`; '...' is literal; a backslash outside quotes keeps the
 * next character. Unquoted, `#` at the start of a word begins a comment and
 * > >> | & are operators even when they touch a word. The substituted text
 * of `$(cat PATH)` loses its trailing newlines and stays inside its word.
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
	std::string text;
};

bool is_blank(char c)
{
	return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

/* At line[i] == '$' and line[i + 1] == '(': the substitution's text. */
int substitute(const std::string &line, size_t &i, std::string &word, std::string &msg)
{
	size_t close = line.find(')', i + 2);
	if (close == std::string::npos) {
		msg = "unterminated $(";
		return -EINVAL;
	}
	std::string inner = line.substr(i + 2, close - i - 2);
	size_t a = inner.find_first_not_of(" \t");
	size_t b = inner.find_last_not_of(" \t");
	inner = a == std::string::npos ? "" : inner.substr(a, b - a + 1);
	if (inner.compare(0, 3, "cat") != 0 || inner.size() < 5 || !is_blank(inner[3])) {
		msg = "only $(cat PATH) can be substituted: $(" + inner + ")";
		return -EINVAL;
	}
	std::string path = inner.substr(4);
	path = path.substr(path.find_first_not_of(" \t"));
	std::string text;
	int err = sh_read_file(path, text);
	if (err < 0) {
		msg = "$(cat " + path + "): " + sh_errno_text(err);
		return err;
	}
	word += sh_strip_newlines(text);
	i = close + 1;
	return 0;
}

int tokenize(const std::string &line, std::vector<token> &out, std::string &msg)
{
	size_t i = 0, n = line.size();

	while (i < n) {
		while (i < n && is_blank(line[i]))
			i++;
		if (i >= n || line[i] == '#')
			break;
		char c = line[i];
		if (c == '>') {
			if (i + 1 < n && line[i + 1] == '>') {
				out.push_back({TK_GTGT, ">>"});
				i += 2;
			} else {
				out.push_back({TK_GT, ">"});
				i++;
			}
			continue;
		}
		if (c == '|' || c == '&') {
			out.push_back({c == '|' ? TK_PIPE : TK_AMP, std::string(1, c)});
			i++;
			continue;
		}
		std::string word;
		while (i < n && !is_blank(line[i]) && line[i] != '>' && line[i] != '|' &&
		       line[i] != '&') {
			c = line[i];
			if (c == '\\') {
				if (i + 1 < n)
					word += line[i + 1];
				i += 2;
			} else if (c == '\'') {
				size_t end = line.find('\'', i + 1);
				if (end == std::string::npos) {
					msg = "unterminated '";
					return -EINVAL;
				}
				word += line.substr(i + 1, end - i - 1);
				i = end + 1;
			} else if (c == '"') {
				i++;
				for (;;) {
					if (i >= n) {
						msg = "unterminated \"";
						return -EINVAL;
					}
					c = line[i];
					if (c == '"') {
						i++;
						break;
					}
					if (c == '\\' && i + 1 < n) {
						char e = line[i + 1];
						switch (e) {
						case 'n':
							word += '\n';
							break;
						case 't':
							word += '\t';
							break;
						case '"':
						case '\\':
						case '$':
							word += e;
							break;
						default:
							word += '\\';
							word += e;
						}
						i += 2;
					} else if (c == '$' && i + 1 < n && line[i + 1] == '(') {
						int err = substitute(line, i, word, msg);
						if (err)
							return err;
					} else {
						word += c;
						i++;
					}
				}
			} else if (c == '$' && i + 1 < n && line[i + 1] == '(') {
				int err = substitute(line, i, word, msg);
				if (err)
					return err;
			} else {
				word += c;
				i++;
			}
		}
		out.push_back({TK_WORD, word});
	}
	return 0;
}

} // namespace

int sh_parse_line(const std::string &line, struct sh_stmt *st, std::string &msg)
{
	std::vector<token> toks;
	int err = tokenize(line, toks, msg);
	if (err)
		return err;

	st->argv.clear();
	st->has_grep = false;
	st->grep.clear();
	st->redir = SH_REDIR_NONE;
	st->redir_path.clear();
	st->background = false;

	size_t i = 0, n = toks.size();
	while (i < n && toks[i].kind == TK_WORD)
		st->argv.push_back(toks[i++].text);
	if (st->argv.empty() && i < n) {
		msg = "syntax error near '" + toks[i].text + "'";
		return -EINVAL;
	}
	while (i < n) {
		const token &t = toks[i];
		switch (t.kind) {
		case TK_PIPE:
			if (st->has_grep || st->redir != SH_REDIR_NONE || i + 2 >= n ||
			    toks[i + 1].kind != TK_WORD || toks[i + 1].text != "grep" ||
			    toks[i + 2].kind != TK_WORD) {
				msg = "a pipe can only feed one 'grep TEXT'";
				return -EINVAL;
			}
			st->has_grep = true;
			st->grep = toks[i + 2].text;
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
			st->redir_path = toks[i + 1].text;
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
			msg = "unexpected word '" + t.text + "' after an operator";
			return -EINVAL;
		}
	}
	return 0;
}

/* Decided on the raw text: a look-ahead must not run a substitution. */
static std::vector<std::string> raw_words(const std::string &line, size_t max)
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
	std::vector<std::string> w = raw_words(line, 2);
	return w.size() == 2 && w[0] == "expect" && w[1] == "fail";
}

bool sh_line_is_empty(const std::string &line)
{
	return raw_words(line, 1).empty();
}
