/*
 * Gives the shell's commands one common signature, so that the runner can find a command by its
 * name and call it through a function pointer. A handler gets its expanded arguments in ctx and
 * leaves its output and message there rather than handing them back. The runner then prints that
 * output, filters it, writes it to a file or puts it in place of a $( ).
 */
#ifndef KSIM_SHELL_COMMANDS_H
#define KSIM_SHELL_COMMANDS_H

#include "shell.h"

/* Each returns 0, a negative errno, SH_FAILED or SH_EXPECT, with ctx->msg set on failure. */
int cmd_disk(struct sh_ctx *ctx);
int cmd_part(struct sh_ctx *ctx);
int cmd_insmod(struct sh_ctx *ctx);
int cmd_rmmod(struct sh_ctx *ctx);
int cmd_lsmod(struct sh_ctx *ctx);
int cmd_mknod(struct sh_ctx *ctx);
int cmd_echo(struct sh_ctx *ctx);
int cmd_cat(struct sh_ctx *ctx);
int cmd_dmsetup(struct sh_ctx *ctx);
int cmd_dd(struct sh_ctx *ctx);
int cmd_chunkcopy(struct sh_ctx *ctx);
int cmd_printf(struct sh_ctx *ctx);
int cmd_wait(struct sh_ctx *ctx);
int cmd_cmp(struct sh_ctx *ctx);
int cmd_sha256sum(struct sh_ctx *ctx);
int cmd_dmesg(struct sh_ctx *ctx);
int cmd_clock(struct sh_ctx *ctx);
int cmd_sleep(struct sh_ctx *ctx);
int cmd_crash(struct sh_ctx *ctx);
int cmd_exit(struct sh_ctx *ctx);
int cmd_fault(struct sh_ctx *ctx);
int cmd_hold(struct sh_ctx *ctx);
int cmd_release(struct sh_ctx *ctx);
int cmd_iostat(struct sh_ctx *ctx);
int cmd_meminfo(struct sh_ctx *ctx);
int cmd_expect(struct sh_ctx *ctx);
int cmd_help(struct sh_ctx *ctx);

/* Shared by cmp, sha256sum, dd and expect (cmd_check.cpp). */
long sh_read_full(struct sh_stream *s, unsigned char *buf, size_t len);
int sh_hash_path(struct sh_ctx *ctx, const std::string &path, bool limited, uint64_t limit,
		 std::string &hex);

#endif
