#ifndef KSIM_SHELL_H
#define KSIM_SHELL_H

/*
 * The ksim shell: one command per line, words and quotes as in sh, a few
 * operators (> >> | grep &), `$(cat PATH)` substitution, and a command
 * table. Commands write their standard output into a buffer so that the
 * runner can redirect it with one write() (what a control device needs)
 * or filter it.
 */

#include <stdint.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

/* A failure without an errno (cmp found a difference, a usage error). */
#define SH_FAILED 1
/* A failed expect: the script stops. */
#define SH_EXPECT 2

enum sh_redir {
	SH_REDIR_NONE,
	SH_REDIR_TRUNC,	 /* > PATH */
	SH_REDIR_APPEND, /* >> PATH */
};

/* A piece of a word as parsed: text, $NAME, or $(COMMAND) run when the line runs. */
enum sh_seg_kind {
	SH_SEG_TEXT,
	SH_SEG_VAR,
	SH_SEG_COMMAND,
};

struct sh_seg {
	enum sh_seg_kind kind;
	std::string text; /* the text, the variable's name, or the command line */
};

struct sh_word {
	std::vector<sh_seg> segs;
};

/* One line as parsed, before expansion. */
struct sh_parsed {
	std::vector<sh_word> words;
	bool has_grep = false;
	sh_word grep;
	enum sh_redir redir = SH_REDIR_NONE;
	sh_word redir_path;
	bool background = false;
};

/* One line as it runs: every word expanded. */
struct sh_stmt {
	std::vector<std::string> argv;
	bool has_grep;
	std::string grep;
	enum sh_redir redir;
	std::string redir_path;
	bool background;
};

struct sh_job {
	std::thread thread;
	struct sh_stmt st;
	int line;
	int err;
	std::string msg;
	std::atomic<bool> done{false};
};

struct sh_part_rec {
	int partno;
	uint64_t start, sectors;
};

struct sh_disk_rec {
	std::string name;
	uint64_t sectors;
	bool file;
	std::string image; /* file disks: the image's path */
	std::vector<sh_part_rec> parts;
};

struct shell {
	std::string script; /* name used in error reports */
	int line;	    /* line being run */
	int line_base = 0;  /* lines of a block typed at the prompt: where it began */
	bool interactive;
	bool failed;	  /* a command or expect failed: exit status 1 */
	bool last_failed; /* the previous command failed ... */
	int last_err;	  /* ... with this error (negative errno or SH_FAILED) */
	std::string last_name;
	std::string state_dir; /* empty: disks live in memory */
	std::string tmp_dir;   /* images of --file disks without a state directory */
	std::vector<sh_disk_rec> disks;
	std::vector<sh_job *> jobs;
	std::map<std::string, std::string> vars; /* loop variables */
	bool exiting = false;			 /* exit or quit: run no more lines */
	std::atomic<bool> stopping{false};	 /* background jobs: stop at the next block */
};

/* What a command sees. */
struct sh_ctx {
	struct shell *sh;
	const struct sh_stmt *st;
	const std::vector<std::string> &argv;
	std::string out; /* standard output */
	std::string msg; /* error text, without the script position */
	int line;
};

typedef int (*sh_cmd_fn)(struct sh_ctx *ctx);

struct sh_command {
	const char *name;
	sh_cmd_fn fn;
	const char *usage;
	bool background_ok;
};

/* Command table (commands.cpp). */
const struct sh_command *sh_find_command(const std::string &name);
void sh_help(std::string &out);

/*
 * Lexer (lexer.cpp): parses without running or reading anything; 0, or
 * -errno with msg set. depth counts nested $( ).
 */
int sh_parse_line(const std::string &line, struct sh_parsed *st, std::string &msg);
int sh_parse_command(const std::string &line, struct sh_parsed *st, std::string &msg, int depth);
bool sh_word_is(const sh_word &w, const char *text);
bool sh_valid_var_name(const std::string &s);
/* The first max blank-separated words of LINE as written. */
std::vector<std::string> sh_raw_words(const std::string &line, size_t max);
/* Whether the first two words of LINE are "expect fail". */
bool sh_line_is_expect_fail(const std::string &line);
/* Whether LINE holds no command (blank or comment). */
bool sh_line_is_empty(const std::string &line);

/*
 * Blocks (script.cpp): match[i] is the line of the `done` that closes the
 * `for` on line i. 0, or -EINVAL with msg and *line (1-based) set.
 */
int sh_match_blocks(const std::vector<std::string> &lines, std::vector<size_t> &match,
		    std::string &msg, int *line);
/*
 * Parses a whole script text as the runner would, running nothing: the
 * blocks and every line. 0, or -EINVAL with msg and *line set.
 */
int sh_parse_script(const std::string &text, std::string &msg, int *line);
std::vector<std::string> sh_split_lines(const std::string &text);

/* Runner (runner.cpp). */
int sh_run_lines(struct shell *sh, const std::vector<std::string> &lines);
/* Expands a parsed line: variables, then commands in $( ). */
int sh_expand(struct shell *sh, const struct sh_parsed *p, struct sh_stmt *st, std::string &msg);
int sh_run_interactive(struct shell *sh);
/* Joins every background job; with msg NULL each failure is reported on its own. */
int sh_wait_jobs(struct shell *sh, std::string *msg);

/* Error texts (util.cpp). */
std::string sh_errno_text(int err); /* "error -22 (EINVAL)" */
int sh_errno_parse(const std::string &s, int *err);
int sh_fail(struct sh_ctx *ctx, int err, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
int sh_usage(struct sh_ctx *ctx);
int sh_parse_u64(const std::string &s, uint64_t *v);
/* SIZE with s(ectors), K, M, G suffixes (powers of 1024); a plain number is bytes. */
int sh_parse_size(const std::string &s, uint64_t *bytes);
std::string sh_strip_newlines(const std::string &s);
std::string sh_shell_quote(const std::string &s);

/* Namespace and data streams (stream.cpp). */
struct sh_stream;
/*
 * Opens a data source or sink: /dev/zero, /dev/null, /dev/pattern:SEED,
 * host:PATH (a file of the host) or a path in the simulated machine.
 */
int sh_stream_open(const std::string &name, bool write, bool truncate, struct sh_stream **out);
/* Reads up to len bytes at the stream's position; returns bytes, 0 at the end, -errno. */
long sh_stream_read(struct sh_stream *s, void *buf, size_t len);
long sh_stream_write(struct sh_stream *s, const void *buf, size_t len);
int sh_stream_seek(struct sh_stream *s, uint64_t off);
/* Whether reads never end (zero and pattern sources). */
bool sh_stream_endless(struct sh_stream *s);
void sh_stream_close(struct sh_stream *s);
/* Whole content of a file in the machine (or host:PATH). */
int sh_read_file(const std::string &path, std::string &out);
/* Whether a name exists (special names always do); removes a file or node. */
bool sh_path_exists(const std::string &name);
void sh_path_remove(const std::string &name);
/* One write() of data; append or truncate. /dev/zero and /dev/pattern:N refuse it. */
int sh_write_file(const std::string &path, const std::string &data, bool append);
/* The byte of the seeded pattern at an offset (stream.cpp). */
void sh_pattern_fill(uint64_t seed, uint64_t off, unsigned char *buf, size_t len);

/* SHA-256 (sha256.cpp). */
struct sh_sha256 {
	uint32_t h[8];
	uint64_t len;
	unsigned char buf[64];
	size_t fill;
};
void sh_sha256_init(struct sh_sha256 *c);
void sh_sha256_update(struct sh_sha256 *c, const void *data, size_t len);
std::string sh_sha256_hex(struct sh_sha256 *c);

/* Machine (machine.cpp): boot, disks, the state directory. */
int sh_machine_boot(struct shell *sh);
void sh_machine_shutdown(struct shell *sh);
/* Power loss: exits at once, running no module exit. */
void sh_machine_crash(struct shell *sh) __attribute__((noreturn));
int sh_disk_create(struct shell *sh, const std::string &name, uint64_t sectors, bool file,
		   std::string &msg);
int sh_part_create(struct shell *sh, const std::string &disk, uint64_t start, uint64_t sectors,
		   std::string &name, std::string &msg);

/* The log as dmesg shows it (cmd_misc.cpp). */
int sh_dmesg_text(std::string &out);

#endif
