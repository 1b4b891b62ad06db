/* The command table and the help text built from it. */
#include <string.h>

#include "commands.h"

// Ties each command word to its function and usage text in one table, which both the lookup and
// the help read, so one new row makes a command findable and listed. Usage texts of several lines
// carry the indent of their later lines themselves, because sh_help puts two spaces before the
// first line only. The flag at the end of a row is true for dd alone, the command whose usage ends
// in an optional &.
static const struct sh_command commands[] = {
    {"disk", cmd_disk, "disk NAME SIZE [--file]", false},
    {"part", cmd_part, "part DISK START_SECTOR SIZE", false},
    {"insmod", cmd_insmod, "insmod PATH [name=value ...]", false},
    {"rmmod", cmd_rmmod, "rmmod NAME", false},
    {"lsmod", cmd_lsmod, "lsmod", false},
    {"mknod", cmd_mknod, "mknod PATH c|b MAJOR MINOR", false},
    {"echo", cmd_echo, "echo [-n] TEXT ... [> PATH | >> PATH]", false},
    {"printf", cmd_printf, "printf FORMAT [ARG ...] [> PATH]", false},
    {"cat", cmd_cat, "cat PATH ...", false},
    {"dmsetup", cmd_dmsetup,
     "dmsetup create NAME --table \"START LEN TARGET ARGS\"\n"
     "  dmsetup remove NAME\n"
     "  dmsetup table [NAME]\n"
     "  dmsetup ls",
     false},
    {"dd", cmd_dd, "dd if=SRC of=DST [bs=SIZE] [count=N] [skip=N] [seek=N] [conv=sync,notrunc] [&]",
     true},
    {"chunkcopy", cmd_chunkcopy, "chunkcopy bitmap=FILE if=SRC of=DST", false},
    {"wait", cmd_wait, "wait", false},
    {"cmp", cmd_cmp, "cmp A B [LEN]", false},
    {"sha256sum", cmd_sha256sum, "sha256sum PATH [--bytes N]", false},
    {"dmesg", cmd_dmesg, "dmesg [-c|-C] [--grep TEXT] [| grep TEXT]", false},
    {"clock", cmd_clock, "clock advance N[ms|s|m|h|d]", false},
    {"sleep", cmd_sleep, "sleep SECONDS", false},
    {"fault", cmd_fault,
     "fault disk DEV read|write|rw [START LEN] [error=E] [after=N] [times=N]\n"
     "      [probability=P] [seed=S]\n"
     "  fault disk DEV delay USEC | fault disk DEV clear\n"
     "  fault POINT [skip=N] [count=N] [error=E] | fault POINT clear\n"
     "  fault clear | fault show",
     false},
    {"hold", cmd_hold, "hold DEV [on|off] | hold DEV wait N [SECONDS]", false},
    {"release", cmd_release, "release DEV [N]", false},
    {"iostat", cmd_iostat, "iostat DEV [FIELD] | iostat DEV reset", false},
    {"meminfo", cmd_meminfo, "meminfo [--module NAME | --leaks NAME] [FIELD]", false},
    {"crash", cmd_crash, "crash", false},
    {"exit", cmd_exit, "exit", false},
    {"quit", cmd_exit, "quit", false},
    {"expect", cmd_expect,
     "expect [not] file PATH equals|matches TEXT\n"
     "  expect fail [ERRNO]\n"
     "  expect [not] dmesg [matches] TEXT\n"
     "  expect [not] sha256 PATH HASH [--bytes N]\n"
     "  expect [not] value TEXT equals|matches TEXT",
     false},
    {"help", cmd_help, "help", false},
};

const struct sh_command *sh_find_command(const std::string &name)
{
	// The whole name must match, so "dm" finds nothing and gives NULL. The pointer returned leads
	// into the static table, stays valid for the whole run and must not be freed.
	for (const struct sh_command &c : commands)
		if (name == c.name)
			return &c;
	return NULL;
}

// The literals join into one string, whose leading newline sets the notes apart from the command
// list. They describe syntax that is not derived from the table, so they have to be edited by hand
// when that syntax changes.
static const char help_notes[] =
    "\n"
    "Words split at blanks; \"...\" and '...' quote; $(COMMAND) inserts its output, $VAR a\n"
    "loop's value: for VAR in WORD ... (FROM..TO counts), the body, done.\n"
    "Sizes take s (512-byte sectors), K, M, G; a plain number is bytes.\n"
    "Special paths: /dev/zero, /dev/null, /dev/pattern:SEED, host:PATH (a host file).\n"
    "A failed command is reported and the script goes on; a failed expect stops it.\n"
    "See docs/ksim-shell.md.\n";

void sh_help(std::string &out)
{
	// Appends to out, so text already there is kept.
	out += "usage: ksim [--state DIR] [SCRIPT]\n\ncommands:\n";
	// Commands are listed in table order, which makes the order of the rows visible to users.
	for (const struct sh_command &c : commands)
		out += std::string("  ") + c.usage + "\n";
	out += help_notes;
}

int cmd_help(struct sh_ctx *ctx)
{
	// The help goes to ctx->out as other commands' output does. Extra words after help are
	// ignored.
	sh_help(ctx->out);
	return 0;
}
