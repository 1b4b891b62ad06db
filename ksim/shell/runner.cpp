/*
 * Runs lines: parse, expand, find the command, run it (or start it as a
 * background job), then send its output to the terminal, through grep, or
 * into a file. Loops run their body once per word, with the variable set.
 *
 * A failed command does not stop a script, so that an `expect fail` can
 * check it; it is reported and makes the exit status non-zero unless the
 * next command is that `expect fail`. A failed expect stops the script.
 */
#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <iostream>

#include "shell.h"

// The prefix shows the variables set at the time, so a failure in nested loops reads like
// `script:7: [i=2 j=5] message`; with no variable set the bracket is left out.
static void report(struct shell *sh, int line, const std::string &msg)
{
	std::string where;

	/* Inside loops: which turn failed. */
	for (const auto &v : sh->vars)
		where += (where.empty() ? "[" : " ") + v.first + "=" + v.second;
	if (!where.empty())
		where += "] ";
	// Output already printed must come out before the message, or the two would appear in the
	// wrong order on a shared terminal.
	fflush(stdout);
	fprintf(stderr, "%s:%d: %s%s\n", sh->script.c_str(), line, where.c_str(), msg.c_str());
	fflush(stderr);
}

// Keeps the lines that contain text as a plain substring, not as a pattern. No match is SH_FAILED,
// and so is empty input. A last line without a newline gets one: "a\nab" filtered by "b" gives
// "ab\n".
static int filter_grep(const std::string &in, const std::string &text, std::string &out)
{
	size_t pos = 0;
	bool any = false;

	out.clear();
	while (pos < in.size()) {
		size_t end = in.find('\n', pos);
		size_t next = end == std::string::npos ? in.size() : end + 1;
		std::string l = in.substr(pos, next - pos);
		if (l.find(text) != std::string::npos) {
			out += l;
			if (l.back() != '\n')
				out += '\n';
			any = true;
		}
		pos = next;
	}
	return any ? 0 : SH_FAILED;
}

// Thread body of a background job. ctx points into the job, so the job must outlive the thread;
// sh_wait_jobs deletes it only after the join.
static void job_main(struct sh_job *job, struct shell *sh, const struct sh_command *cmd)
{
	struct sh_ctx ctx = {sh, &job->st, job->st.argv, "", "", job->line};
	job->err = cmd->fn(&ctx);
	job->msg = ctx.msg;
	// Must stay the last store: whoever sees done through an acquire load also sees err and msg.
	job->done.store(true, std::memory_order_release);
}

// Joins the jobs in the order they were started and returns the first error. With msg the failures
// are gathered there, separated by "; "; without it each is reported under the line that started
// the job. msg is left alone when no job failed.
int sh_wait_jobs(struct shell *sh, std::string *msg)
{
	int ret = 0;

	for (struct sh_job *job : sh->jobs) {
		job->thread.join();
		if (job->err) {
			std::string m = "background job of line " + std::to_string(job->line) +
					" failed: " + job->msg;
			if (!msg)
				report(sh, job->line, m);
			else if (ret)
				*msg += "; " + m;
			else
				*msg = m;
			if (!ret)
				ret = job->err;
		}
		delete job;
	}
	sh->jobs.clear();
	return ret;
}

// Declared early because expansion and substitution call each other: a word may hold a $( ), whose
// own words need expanding.
static int capture(struct shell *sh, const std::string &text, std::string &out, std::string &msg);

// Joins the pieces of a word into one string and never splits it again, so a value with blanks
// stays a single argument. A variable that is not set is an error, not an empty text.
static int expand_word(struct shell *sh, const sh_word &w, std::string &out, std::string &msg)
{
	out.clear();
	for (const sh_seg &seg : w.segs) {
		if (seg.kind == SH_SEG_TEXT) {
			out += seg.text;
		} else if (seg.kind == SH_SEG_VAR) {
			auto it = sh->vars.find(seg.text);
			if (it == sh->vars.end()) {
				msg = "$" + seg.text + " is not set";
				return -EINVAL;
			}
			out += it->second;
		} else {
			std::string text;
			int err = capture(sh, seg.text, text, msg);
			if (err)
				return err;
			out += sh_strip_newlines(text);
		}
	}
	return 0;
}

// Expands the words from left to right, then the grep text, then the redirection path. A $( ) runs
// at the moment it is reached, so the first failure keeps the later ones from running and leaves
// st partly filled.
int sh_expand(struct shell *sh, const struct sh_parsed *p, struct sh_stmt *st, std::string &msg)
{
	int err;

	st->argv.assign(p->words.size(), "");
	for (size_t i = 0; i < p->words.size(); i++) {
		err = expand_word(sh, p->words[i], st->argv[i], msg);
		if (err)
			return err;
	}
	st->has_grep = p->has_grep;
	st->grep.clear();
	if (p->has_grep) {
		err = expand_word(sh, p->grep, st->grep, msg);
		if (err)
			return err;
	}
	st->redir = p->redir;
	st->redir_path.clear();
	if (p->redir != SH_REDIR_NONE) {
		err = expand_word(sh, p->redir_path, st->redir_path, msg);
		if (err)
			return err;
	}
	st->background = p->background;
	return 0;
}

// Hands the output back instead of printing it, which lets both run_stmt and capture build on it.
static int run_command(struct shell *sh, const struct sh_stmt *st, const struct sh_command *cmd,
		       std::string &out, std::string &msg)
{
	struct sh_ctx ctx = {sh, st, st->argv, "", "", sh->line};
	int err = cmd->fn(&ctx);

	msg = ctx.msg;
	if (!st->has_grep) {
		out = ctx.out;
		return err;
	}
	int gerr = filter_grep(ctx.out, st->grep, out);
	// The command's own error wins; a grep without a match counts only if the command succeeded.
	if (gerr && !err) {
		err = gerr;
		msg = st->argv[0] + " | grep: no line contains " + sh_shell_quote(st->grep);
	}
	return err;
}

/* $(COMMAND): runs it and hands back its output. */
static int capture(struct shell *sh, const std::string &text, std::string &out, std::string &msg)
{
	struct sh_parsed p;
	struct sh_stmt st;
	int err = sh_parse_line(text, &p, msg);

	if (!err)
		err = sh_expand(sh, &p, &st, msg);
	if (err)
		return err;
	// argv[0] exists: the lexer has already refused a $( ) without a command, and one with > or &,
	// so there is no redirection or job to handle here.
	const struct sh_command *cmd = sh_find_command(st.argv[0]);
	if (!cmd) {
		msg = "$(" + text + "): " + st.argv[0] + ": command not found";
		return SH_FAILED;
	}
	err = run_command(sh, &st, cmd, out, msg);
	if (err) {
		msg = "$(" + text + "): " + msg;
		/* An expect inside $( ) is a failed command of its line, not the script's end. */
		if (err == SH_EXPECT)
			err = SH_FAILED;
	}
	return err;
}

/* Runs one expanded statement; returns 0, a negative errno, SH_FAILED or SH_EXPECT. */
static int run_stmt(struct shell *sh, const struct sh_stmt *st, std::string &msg)
{
	// Needs at least one word. run_line skips blank and comment lines, and the parser refuses a
	// line that starts with an operator.
	const struct sh_command *cmd = sh_find_command(st->argv[0]);
	int err;

	if (!cmd) {
		msg = st->argv[0] + ": command not found (try: help)";
		return SH_FAILED;
	}
	if (st->background) {
		if (!cmd->background_ok) {
			msg = st->argv[0] + ": only dd runs in the background";
			return -EINVAL;
		}
		// The job gets its own copy of the statement and line number, since the caller's statement
		// is gone and sh->line has moved on while the thread still runs. The 0 returned below
		// means only that it was started; its result comes from sh_wait_jobs.
		struct sh_job *job = new sh_job();
		job->st = *st;
		job->st.background = true;
		job->line = sh->line;
		job->err = 0;
		job->thread = std::thread(job_main, job, sh, cmd);
		sh->jobs.push_back(job);
		return 0;
	}

	std::string out;
	err = run_command(sh, st, cmd, out, msg);
	// A failed command leaves the target file untouched, whereas without a redirection its output
	// is printed even when it fails.
	if (st->redir != SH_REDIR_NONE) {
		if (err)
			return err;
		int werr = sh_write_file(st->redir_path, out, st->redir == SH_REDIR_APPEND);
		if (werr) {
			msg =
			    st->argv[0] + ": write " + st->redir_path + ": " + sh_errno_text(werr);
			return werr;
		}
	} else if (!out.empty()) {
		fwrite(out.data(), 1, out.size(), stdout);
		fflush(stdout);
	}
	return err;
}

/* 0 to go on, SH_EXPECT to stop. */
static int run_line(struct shell *sh, const std::string &line, bool next_is_expect_fail)
{
	struct sh_parsed p;
	struct sh_stmt st;
	std::string msg;
	int err;

	// Returns before last_failed is touched, so blank lines and comments may stand between a
	// command and its `expect fail`.
	if (sh_line_is_empty(line))
		return 0;
	err = sh_parse_line(line, &p, msg);
	if (err)
		msg = "syntax: " + msg;
	else
		err = sh_expand(sh, &p, &st, msg);
	if (!err)
		err = run_stmt(sh, &st, msg);
	if (err == SH_EXPECT) {
		report(sh, sh->line, msg);
		sh->failed = true;
		return SH_EXPECT;
	}
	// Kept for the line that follows. After a syntax error argv is empty, hence the empty name.
	sh->last_failed = err != 0;
	sh->last_err = err;
	sh->last_name = st.argv.empty() ? "" : st.argv[0];
	if (err && !next_is_expect_fail) {
		report(sh, sh->line, msg);
		sh->failed = true;
	}
	return 0;
}

/* The turns of a loop: its words, where FROM..TO stands for every number between. */
struct loop_item {
	std::string word;
	bool range;
	// Meaningful only when range is set. Both ends are included, and from may be the larger one:
	// 3..1 gives 3, 2, 1.
	uint64_t from, to;
};

// Splits at the first ".."; unless both sides parse as numbers the word is used as it stands.
static bool parse_range(const std::string &w, uint64_t *from, uint64_t *to)
{
	size_t dots = w.find("..");
	return dots != std::string::npos && !sh_parse_u64(w.substr(0, dots), from) &&
	       !sh_parse_u64(w.substr(dots + 2), to);
}

// Declared early because run_loop runs its body through run_range, which calls run_loop for a
// nested loop.
static int run_range(struct shell *sh, const std::vector<std::string> &lines,
		     const std::vector<size_t> &match, size_t begin, size_t end);

/* The `for` on line i, whose body ends before line done; 0 to go on, SH_EXPECT to stop. */
static int run_loop(struct shell *sh, const std::vector<std::string> &lines,
		    const std::vector<size_t> &match, size_t i, size_t done)
{
	struct sh_parsed p;
	std::vector<loop_item> items;
	std::string msg, name;
	int err;

	sh->line = sh->line_base + (int)i + 1;
	err = sh_parse_line(lines[i], &p, msg);
	if (err)
		msg = "syntax: " + msg;
	// The turns start at word 3 and are expanded once, before the first turn, so a $( ) in the
	// list does not run again for each turn.
	for (size_t w = 3; !err && w < p.words.size(); w++) {
		loop_item it = {"", false, 0, 0};
		err = expand_word(sh, p.words[w], it.word, msg);
		it.range = !err && parse_range(it.word, &it.from, &it.to);
		items.push_back(it);
	}
	// A bad list skips the whole loop, but the script goes on after its done.
	if (err) {
		report(sh, sh->line, "for: " + msg);
		sh->failed = true;
		return 0;
	}
	// Taken unexpanded, so word 1 must exist and begin with a piece that holds the name.
	name = p.words[1].segs[0].text;
	// An outer loop may use the same name; its value is put back below, also when the loop is left
	// early.
	auto saved = sh->vars.find(name);
	bool had = saved != sh->vars.end();
	std::string old = had ? saved->second : "";

	int ret = 0;
	for (const loop_item &it : items) {
		uint64_t n = it.range ? it.from : 0;
		for (;;) {
			sh->vars[name] = it.range ? std::to_string(n) : it.word;
			ret = run_range(sh, lines, match, i + 1, done);
			// Tested after the body and before the step, so both ends run and n never passes
			// it.to. A range down to 0, or up to the largest 64-bit value, therefore ends without
			// wrapping.
			if (ret || sh->exiting || !it.range || n == it.to)
				break;
			n = it.from <= it.to ? n + 1 : n - 1;
		}
		if (ret || sh->exiting)
			break;
	}
	if (had)
		sh->vars[name] = old;
	else
		sh->vars.erase(name);
	return ret;
}

// Runs the lines from begin up to, but not including, end. For a `for` line, match holds the index
// of its done.
static int run_range(struct shell *sh, const std::vector<std::string> &lines,
		     const std::vector<size_t> &match, size_t begin, size_t end)
{
	for (size_t i = begin; i < end && !sh->exiting; i++) {
		if (sh_line_is_empty(lines[i]))
			continue;
		if (sh_raw_words(lines[i], 1)[0] == "for") {
			if (run_loop(sh, lines, match, i, match[i]) == SH_EXPECT)
				return SH_EXPECT;
			// Lands on the done line, which the loop's i++ then steps over.
			i = match[i];
			continue;
		}
		size_t next = i + 1;
		// The look-ahead stops at end, so an `expect fail` placed after a done does not cover the
		// last command of the loop body.
		while (next < end && sh_line_is_empty(lines[next]))
			next++;
		bool expect_fail = next < end && sh_line_is_expect_fail(lines[next]);
		sh->line = sh->line_base + (int)i + 1;
		if (run_line(sh, lines[i], expect_fail) == SH_EXPECT)
			return SH_EXPECT;
	}
	return 0;
}

// Checks the block structure of the whole script first; if that fails, no line is run.
int sh_run_lines(struct shell *sh, const std::vector<std::string> &lines)
{
	std::vector<size_t> match;
	std::string msg;
	int line = 0;

	if (sh_match_blocks(lines, match, msg, &line)) {
		report(sh, line, msg);
		sh->failed = true;
		return SH_EXPECT;
	}
	return run_range(sh, lines, match, 0, lines.size());
}

/* Loop nesting that a line opens (+1) or closes (-1), decided on its raw words. */
static int block_delta(const std::string &line)
{
	std::vector<std::string> w = sh_raw_words(line, 1);
	if (w.empty())
		return 0;
	return w[0] == "for" ? 1 : w[0] == "done" ? -1 : 0;
}

int sh_run_interactive(struct shell *sh)
{
	std::string line;

	while (!sh->exiting) {
		fputs("ksim> ", stdout);
		fflush(stdout);
		if (!std::getline(std::cin, line))
			break;
		sh->line++;
		int depth = block_delta(line);
		// A stray done gives -1 and is run as an ordinary line.
		if (depth <= 0) {
			/* At a prompt a failed expect is a message, not the end. */
			run_line(sh, line, false);
			continue;
		}
		/* A loop runs once its done is typed. */
		std::vector<std::string> block = {line};
		int first = sh->line;
		while (depth > 0) {
			fputs("> ", stdout);
			fflush(stdout);
			if (!std::getline(std::cin, line))
				break;
			sh->line++;
			block.push_back(line);
			depth += block_delta(line);
		}
		std::vector<size_t> match;
		std::string msg;
		int at = 0;
		if (sh_match_blocks(block, match, msg, &at)) {
			report(sh, first + at - 1, msg);
			sh->failed = true;
			continue;
		}
		int last = sh->line;
		sh->line_base = first - 1;
		run_range(sh, block, match, 0, block.size());
		sh->line_base = 0;
		sh->line = last;
	}
	fputc('\n', stdout);
	return 0;
}
