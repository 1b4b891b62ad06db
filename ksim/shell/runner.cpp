/*
 * Runs lines: parse, find the command, run it (or start it as a background
 * job), then send its output to the terminal, through grep, or into a file.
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

static void report(struct shell *sh, int line, const std::string &msg)
{
	fflush(stdout);
	fprintf(stderr, "%s:%d: %s\n", sh->script.c_str(), line, msg.c_str());
	fflush(stderr);
}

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

static void job_main(struct sh_job *job, struct shell *sh, const struct sh_command *cmd)
{
	struct sh_ctx ctx = {sh, &job->st, job->st.argv, "", "", job->line};
	job->err = cmd->fn(&ctx);
	job->msg = ctx.msg;
}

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

/* Runs one parsed statement; returns 0, a negative errno, SH_FAILED or SH_EXPECT. */
static int run_stmt(struct shell *sh, const struct sh_stmt *st, std::string &msg)
{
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
		struct sh_job *job = new sh_job();
		job->st = *st;
		job->st.background = true;
		job->line = sh->line;
		job->err = 0;
		job->thread = std::thread(job_main, job, sh, cmd);
		sh->jobs.push_back(job);
		return 0;
	}

	struct sh_ctx ctx = {sh, st, st->argv, "", "", sh->line};
	err = cmd->fn(&ctx);
	msg = ctx.msg;

	std::string out;
	if (st->has_grep) {
		int gerr = filter_grep(ctx.out, st->grep, out);
		if (gerr && !err) {
			err = gerr;
			msg = st->argv[0] + " | grep: no line contains " + sh_shell_quote(st->grep);
		}
	} else {
		out = ctx.out;
	}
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
	struct sh_stmt st;
	std::string msg;
	int err;

	if (sh_line_is_empty(line))
		return 0;
	err = sh_parse_line(line, &st, msg);
	if (err) {
		if (msg.compare(0, 5, "$(cat") != 0)
			msg = "syntax: " + msg;
	} else {
		err = run_stmt(sh, &st, msg);
	}
	if (err == SH_EXPECT) {
		report(sh, sh->line, msg);
		sh->failed = true;
		return SH_EXPECT;
	}
	sh->last_failed = err != 0;
	sh->last_err = err;
	sh->last_name = st.argv.empty() ? "" : st.argv[0];
	if (err && !next_is_expect_fail) {
		report(sh, sh->line, msg);
		sh->failed = true;
	}
	return 0;
}

int sh_run_lines(struct shell *sh, const std::vector<std::string> &lines)
{
	for (size_t i = 0; i < lines.size(); i++) {
		size_t next = i + 1;
		while (next < lines.size() && sh_line_is_empty(lines[next]))
			next++;
		bool expect_fail = next < lines.size() && sh_line_is_expect_fail(lines[next]);
		sh->line = (int)i + 1;
		if (run_line(sh, lines[i], expect_fail) == SH_EXPECT)
			return SH_EXPECT;
	}
	return 0;
}

int sh_run_interactive(struct shell *sh)
{
	std::string line;

	for (;;) {
		fputs("ksim> ", stdout);
		fflush(stdout);
		if (!std::getline(std::cin, line))
			break;
		sh->line++;
		/* At a prompt a failed expect is a message, not the end. */
		run_line(sh, line, false);
	}
	fputc('\n', stdout);
	return 0;
}
