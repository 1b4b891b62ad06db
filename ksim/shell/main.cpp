/*
 * ksim [--state DIR] [SCRIPT]: boots the simulated machine, runs the script
 * (or standard input, with a prompt on a terminal) and shuts down. Exit
 * status: 0, 1 when a command or an expect failed, 2 when the machine could
 * not be set up.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>

#include "shell.h"

static void usage(FILE *f)
{
	std::string text;
	sh_help(text);
	fputs(text.c_str(), f);
}

static int read_lines(std::istream &in, std::vector<std::string> &lines)
{
	std::string line;
	while (std::getline(in, line))
		lines.push_back(line);
	return in.bad() ? -EIO : 0;
}

int main(int argc, char **argv)
{
	struct shell sh;
	const char *script = NULL;
	std::vector<std::string> lines;
	int i, err;

	for (i = 1; i < argc; i++) {
		if (!strcmp(argv[i], "--state")) {
			if (i + 1 >= argc || !argv[i + 1][0]) {
				fprintf(stderr, "ksim: --state needs a directory: ksim --state DIR "
						"[SCRIPT]\n");
				return 2;
			}
			sh.state_dir = argv[++i];
		} else if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h") ||
			   (!strcmp(argv[i], "help") && argc == 2)) {
			usage(stdout);
			return 0;
		} else if (argv[i][0] == '-' && argv[i][1]) {
			fprintf(stderr, "ksim: unknown option %s\n", argv[i]);
			usage(stderr);
			return 2;
		} else if (!script) {
			script = argv[i];
		} else {
			usage(stderr);
			return 2;
		}
	}
	sh.line = 0;
	sh.failed = false;
	sh.last_failed = false;
	sh.last_err = 0;

	bool interactive = false;
	if (script && strcmp(script, "-") != 0) {
		struct stat st;
		if (stat(script, &st) == 0 && S_ISDIR(st.st_mode)) {
			fprintf(stderr, "ksim: %s is a directory, not a script\n", script);
			return 2;
		}
		std::ifstream f(script);
		if (!f) {
			fprintf(stderr, "ksim: %s: %s\n", script, strerror(errno));
			return 2;
		}
		sh.script = script;
		err = read_lines(f, lines);
	} else {
		sh.script = "stdin";
		interactive = isatty(0);
		err = interactive ? 0 : read_lines(std::cin, lines);
	}
	if (err) {
		fprintf(stderr, "ksim: %s: %s\n", sh.script.c_str(), strerror(-err));
		return 2;
	}
	sh.interactive = interactive;
	if (!interactive) {
		std::vector<size_t> match;
		std::string msg;
		int line = 0;
		/* A loop that never closes would stop half-way: refuse it before the boot. */
		if (sh_match_blocks(lines, match, msg, &line)) {
			fprintf(stderr, "%s:%d: %s\n", sh.script.c_str(), line, msg.c_str());
			return 2;
		}
	}

	err = sh_machine_boot(&sh);
	if (err)
		return 2;
	if (interactive)
		sh_run_interactive(&sh);
	else
		sh_run_lines(&sh, lines);
	if (sh_wait_jobs(&sh, NULL))
		sh.failed = true;
	sh_machine_shutdown(&sh);
	return sh.failed ? 1 : 0;
}
