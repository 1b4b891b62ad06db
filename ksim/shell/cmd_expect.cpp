/*
 * expect: the checks that make a script a test. A mismatch returns
 * SH_EXPECT, which stops the script with a non-zero exit status.
 *
 *   expect [not] file PATH equals TEXT    content, trailing newlines removed as $(cat) does
 *   expect [not] file PATH matches REGEX  ECMAScript regex found anywhere (^ $ per line)
 *   expect fail [ERRNO]                   the previous command failed (with that error)
 *   expect [not] dmesg [matches] TEXT     a log line equals TEXT (level marker optional)
 *   expect [not] sha256 PATH HASH [--bytes N]
 *   expect [not] value TEXT equals|matches TEXT   e.g. TEXT = $(iostat sdb write_bios)
 */
#include <errno.h>

#include <regex>

#include "commands.h"

static int mismatch(struct sh_ctx *ctx, const std::string &why)
{
	ctx->msg = "expect failed: " + why;
	return SH_EXPECT;
}

static std::string joined(const std::vector<std::string> &a, size_t from)
{
	std::string s;
	for (size_t i = from; i < a.size(); i++)
		s += (i > from ? " " : "") + (a[i].find(' ') == std::string::npos && !a[i].empty()
						  ? a[i]
						  : sh_shell_quote(a[i]));
	return s;
}

static int regex_search(struct sh_ctx *ctx, const std::string &text, const std::string &re,
			bool *found)
{
	try {
		std::regex r(re, std::regex::ECMAScript | std::regex::multiline);
		*found = std::regex_search(text, r);
	} catch (const std::regex_error &e) {
		ctx->msg = "expect: bad regular expression " + sh_shell_quote(re) + ": " + e.what();
		return SH_EXPECT;
	}
	return 0;
}

static int expect_fail(struct sh_ctx *ctx)
{
	const std::vector<std::string> &a = ctx->argv;
	struct shell *sh = ctx->sh;
	int want = 0;

	if (a.size() > 3 || (a.size() == 3 && sh_errno_parse(a[2], &want)))
		return sh_usage(ctx);
	if (!sh->last_failed)
		return mismatch(ctx, "expect fail: the previous command" +
					 (sh->last_name.empty() ? "" : " (" + sh->last_name + ")") +
					 " succeeded");
	if (want && sh->last_err != want) {
		std::string got = sh->last_err < 0 ? "with " + sh_errno_text(sh->last_err)
						   : "without an error number";
		return mismatch(ctx, joined(a, 0) + ": " + sh->last_name + " failed " + got +
					 ", not " + sh_errno_text(want));
	}
	return 0;
}

static bool log_line_equals(const std::string &line, const std::string &want)
{
	if (line == want)
		return true;
	/* "<6>text": the level marker may be left out of the expected line. */
	if (line.size() >= 3 && line[0] == '<' && line[2] == '>' && line[1] >= '0' &&
	    line[1] <= '7')
		return line.compare(3, std::string::npos, want) == 0;
	return false;
}

static int expect_dmesg(struct sh_ctx *ctx, bool negate, size_t i)
{
	const std::vector<std::string> &a = ctx->argv;
	bool regex = false, found = false;
	std::string log;
	int err;

	if (i + 2 == a.size() && a[i] == "matches") {
		regex = true;
		i++;
	}
	if (i + 1 != a.size())
		return sh_usage(ctx);
	err = sh_dmesg_text(log);
	if (err) {
		ctx->msg = "expect dmesg: " + sh_errno_text(err);
		return SH_EXPECT;
	}
	if (regex) {
		err = regex_search(ctx, log, a[i], &found);
		if (err)
			return err;
	} else {
		std::string want = sh_strip_newlines(a[i]);
		size_t pos = 0;
		while (!found && pos < log.size()) {
			size_t end = log.find('\n', pos);
			if (end == std::string::npos)
				end = log.size();
			found = log_line_equals(log.substr(pos, end - pos), want);
			pos = end + 1;
		}
	}
	if (found == negate)
		return mismatch(ctx, joined(a, 0) + ": " +
					 (negate ? "the log has it" : "no such line in the log"));
	return 0;
}

/* FILE: the text is that file's content; otherwise it is the word itself. */
static int expect_text(struct sh_ctx *ctx, bool negate, size_t i, bool file)
{
	const std::vector<std::string> &a = ctx->argv;
	std::string text;
	bool ok;
	int err;

	if (i + 3 != a.size() || (a[i + 1] != "equals" && a[i + 1] != "matches"))
		return sh_usage(ctx);
	if (!file) {
		text = a[i];
	} else {
		err = sh_read_file(a[i], text);
		if (err) {
			ctx->msg = "expect file " + a[i] + ": " + sh_errno_text(err);
			return SH_EXPECT;
		}
	}
	text = sh_strip_newlines(text);
	if (a[i + 1] == "equals") {
		ok = text == sh_strip_newlines(a[i + 2]);
	} else {
		err = regex_search(ctx, text, a[i + 2], &ok);
		if (err)
			return err;
	}
	if (ok == negate)
		return mismatch(ctx, joined(a, 0) +
					 (file ? ": the file holds " : ": the value is ") +
					 sh_shell_quote(text));
	return 0;
}

static int expect_sha256(struct sh_ctx *ctx, bool negate, size_t i)
{
	const std::vector<std::string> &a = ctx->argv;
	uint64_t limit = 0;
	bool limited = false;
	std::string hex;
	int err;

	if (i + 4 == a.size() && a[i + 2] == "--bytes") {
		if (sh_parse_size(a[i + 3], &limit))
			return sh_usage(ctx);
		limited = true;
	} else if (i + 2 != a.size()) {
		return sh_usage(ctx);
	}
	err = sh_hash_path(ctx, a[i], limited, limit, hex);
	if (err)
		return SH_EXPECT;
	if ((hex == a[i + 1]) == negate)
		return mismatch(ctx, joined(a, 0) + ": the hash is " + hex);
	return 0;
}

int cmd_expect(struct sh_ctx *ctx)
{
	const std::vector<std::string> &a = ctx->argv;
	bool negate = false;
	size_t i = 1;
	int err;

	if (a.size() > i && a[i] == "not") {
		negate = true;
		i++;
	}
	if (a.size() <= i)
		err = sh_usage(ctx);
	else if (a[i] == "fail" && !negate)
		err = expect_fail(ctx);
	else if (a[i] == "file")
		err = expect_text(ctx, negate, i + 1, true);
	else if (a[i] == "value")
		err = expect_text(ctx, negate, i + 1, false);
	else if (a[i] == "dmesg")
		err = expect_dmesg(ctx, negate, i + 1);
	else if (a[i] == "sha256")
		err = expect_sha256(ctx, negate, i + 1);
	else
		err = sh_usage(ctx);
	/* A malformed expect is a broken test: stop as for a mismatch. */
	return err ? SH_EXPECT : 0;
}
