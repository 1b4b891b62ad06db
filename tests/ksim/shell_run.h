#ifndef ZS_TESTS_SHELL_RUN_H
#define ZS_TESTS_SHELL_RUN_H

/*
 * Runs the ksim shell binary on a script text and collects what it did:
 * exit status, standard output and standard error. Scripts are written into
 * a fresh directory per call; the shell runs in the build directory, as CTest
 * runs the scenarios.
 */
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

struct ShellRun {
	int status = -1; /* exit status, or -1 when it did not exit normally */
	std::string out, err;
};

static inline std::string shell_tmpdir()
{
	const char *t = getenv("TMPDIR");
	std::string tmpl = std::string(t && *t ? t : "/tmp") + "/ksim-shell-test-XXXXXX";
	std::vector<char> buf(tmpl.begin(), tmpl.end());
	buf.push_back(0);
	if (!mkdtemp(buf.data()))
		return "";
	return buf.data();
}

static inline std::string slurp(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	std::stringstream ss;
	ss << f.rdbuf();
	return ss.str();
}

/*
 * Runs `ksim ARGS...` in the build directory (or in cwd), with standard input
 * from stdin_path; its output goes to files in dir.
 */
static inline ShellRun run_shell_args(const std::string &dir, std::vector<std::string> args,
				      const std::string &cwd = "",
				      const std::string &stdin_path = "/dev/null")
{
	ShellRun r;
	std::string outp = dir + "/run.out", errp = dir + "/run.err";

	args.insert(args.begin(), KSIM_SHELL);
	std::vector<char *> argv;
	for (std::string &a : args)
		argv.push_back(&a[0]);
	argv.push_back(NULL);

	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_addopen(&fa, 0, stdin_path.c_str(), O_RDONLY, 0);
	posix_spawn_file_actions_addopen(&fa, 1, outp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	posix_spawn_file_actions_addopen(&fa, 2, errp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	std::string bindir(KSIM_SHELL);
	bindir = bindir.substr(0, bindir.rfind('/'));
	posix_spawn_file_actions_addchdir_np(&fa, cwd.empty() ? bindir.c_str() : cwd.c_str());
	pid_t pid;
	int rc = posix_spawn(&pid, KSIM_SHELL, &fa, NULL, argv.data(), environ);
	posix_spawn_file_actions_destroy(&fa);
	if (rc != 0)
		return r;
	int ws;
	while (waitpid(pid, &ws, 0) < 0)
		;
	if (WIFEXITED(ws))
		r.status = WEXITSTATUS(ws);
	r.out = slurp(outp);
	r.err = slurp(errp);
	return r;
}

/* Writes text to dir/name and runs `ksim [extra args] dir/name`. */
static inline ShellRun run_shell(const std::string &dir, const std::string &name,
				 const std::string &text, std::vector<std::string> extra = {})
{
	std::string script = dir + "/" + name;
	{
		std::ofstream f(script);
		f << text;
	}
	extra.push_back(script);
	return run_shell_args(dir, extra);
}

static inline void remove_tree(const std::string &dir)
{
	if (dir.empty())
		return;
	std::string cmd = "rm -rf '" + dir + "'";
	if (system(cmd.c_str()) != 0)
		fprintf(stderr, "could not remove %s\n", dir.c_str());
}

#endif
