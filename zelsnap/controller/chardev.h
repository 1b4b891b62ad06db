/*
 * zelsnap: the control device. User space writes one text command per line
 * to it and reads each command's echo and result from the parameters
 * cmd_line and cmd_error; a read of the device returns the chunk bitmap of
 * the hookup named by dump_target.
 */
#ifndef QXS_CHARDEV_H
#define QXS_CHARDEV_H

#include <linux/types.h>

#include "core/qxsnap.h"

extern "C" {

/* bytes one write takes at most: a line of 511 characters and its newline */
#define QXCDEV_LINE_SIZE 512

/* registers the device: 0, or -1 when the registration failed (logged) */
int qxcdev_init(void);
/* removes it; the kernel keeps the module while a file of it is open */
void qxcdev_exit(void);

/* count bytes from kernel memory src to user memory dst: count, or -EFAULT */
ssize_t qxs_copy_to_user(char __user *dst, const char *src, size_t count);

/* one row of the command table: the command word and its parser */
struct dispatch_entry {
	const char *cmd;
	/* cmd as matched; args the rest of the line, trimmed, possibly empty */
	void (*cmd_parser)(char *cmd, char *args);
};

/* the commands, ended by a row with a null cmd */
extern const struct dispatch_entry dispatch_table[];

/*
 * Runs one trimmed, terminated command line: its parser, or the
 * unknown-command reply. The words stay in the line's buffer.
 */
void parse_cmdline(char *cmdline);

} /* extern "C" */

#endif /* QXS_CHARDEV_H */
