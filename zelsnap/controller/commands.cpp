/*
 * zelsnap: the command language. Each parser takes the words its command
 * needs, checks them, writes the normalised echo into cmd_line and calls
 * the command's operation, which writes the result into cmd_error. A
 * refused line writes its error into cmd_error, leaves cmd_line empty and
 * calls nothing.
 *
 * The echo holds exactly the items the command takes, numbers and uuids as
 * parsed, one blank between them; words past those are ignored.
 */
#include <linux/errno.h>
#include <linux/kernel.h>
#include <linux/rwsem.h>
#include <linux/string.h>

#include "controller/chardev.h"
#include "core/debug.h"
#include "core/uuid.h"
#include "hookup/hookup.h"
#include "snapshot/snap-dm.h"
#include "tracker/tracker.h"

extern "C" {

/*
 * Takes the n words a command needs into w. A missing one refuses the
 * line with the usage line of the command; FALSE then.
 */
static BOOL take_words(char *args, char **w, int n, const char *usage)
{
	BOOL all = TRUE;
	int i;

	/* all words are taken before any is checked */
	for (i = 0; i < n; i++) {
		w[i] = get_first_word(&args);
		if (!w[i])
			all = FALSE;
	}
	if (all)
		return TRUE;
	qxs_err("too few arguments\n");
	qxs_err("usage: %s\n", usage);
	snprintf(cmd_error, QXS_CMD_TEXT_SIZE, "%d too few arguments\n", EINVAL);
	return FALSE;
}

static BOOL take_uuid(const char *word, u8 *uu)
{
	if (!uuid_parse(word, uu))
		return TRUE;
	qxs_err("invalid uuid %s\n", word);
	snprintf(cmd_error, QXS_CMD_TEXT_SIZE, "%d invalid uuid %s\n", EINVAL, word);
	return FALSE;
}

/* the leading decimal digits of the word, 0 without any; never an error */
static unsigned long take_number(const char *word)
{
	return simple_strtoul(word, NULL, 10);
}

static void echo_word(const char *cmd)
{
	snprintf(cmd_line, QXS_CMD_TEXT_SIZE, "%s", cmd);
}

static void echo_name(const char *cmd, const char *name)
{
	snprintf(cmd_line, QXS_CMD_TEXT_SIZE, "%s %s", cmd, name);
}

static void __parse_load_tr_table(char *cmd, char *args)
{
	char *w[5];
	unsigned long start, size;
	sect_coverage sc;

	/* all five words on every line, the marker lines included */
	if (!take_words(args, w, 5, "load_tr_table <name> <orig> <start> <size> <boot>"))
		return;
	start = take_number(w[2]);
	size = take_number(w[3]);
	sc.start_sect = start;
	sc.nr_sects = size;
	snprintf(cmd_line, QXS_CMD_TEXT_SIZE, "%s %s %s %lu %lu %s", cmd, w[0], w[1], start, size,
		 w[4]);
	qxs_load_tracker_table(w[0], w[1], sc, w[4]);
}

static void __parse_enable_tracker(char *cmd, char *args)
{
	char *w[3];
	uuid_t uu;

	if (!take_words(args, w, 3, "enable_tracker <name> <orig> <uuid>") || !take_uuid(w[2], uu))
		return;
	snprintf(cmd_line, QXS_CMD_TEXT_SIZE, "%s %s %s %pU", cmd, w[0], w[1], uu);
	qxs_info("enabling tracker %s\n", w[0]);
	qxs_enable_tracker(w[0], w[1], uu);
}

static void __parse_disable_tracker(char *cmd, char *args)
{
	char *w[1];

	if (!take_words(args, w, 1, "disable_tracker <name>"))
		return;
	echo_name(cmd, w[0]);
	qxs_info("disabling tracker %s\n", w[0]);
	qxs_disable_tracker(w[0]);
}

static void __parse_switch_plane(char *cmd, char *args)
{
	char *w[2];
	uuid_t uu;

	if (!take_words(args, w, 2, "switch_plane <name> <uuid>") || !take_uuid(w[1], uu))
		return;
	snprintf(cmd_line, QXS_CMD_TEXT_SIZE, "%s %s %pU", cmd, w[0], uu);
	/* every plane switch runs under the list's write lock */
	down_write(&qxs_all_hookups_lock);
	qxs_switch_plane(w[0], uu);
	up_write(&qxs_all_hookups_lock);
}

static void __parse_snapshot_info(char *cmd, char *args)
{
	char *w[1];

	if (!take_words(args, w, 1, "snapshot_info <name>"))
		return;
	echo_name(cmd, w[0]);
	qxs_snapshot_info(w[0]);
}

static void __parse_tracker_info(char *cmd, char *args)
{
	char *w[1];

	if (!take_words(args, w, 1, "tracker_info <name>"))
		return;
	echo_name(cmd, w[0]);
	qxs_tracker_info(w[0]);
}

static void __parse_enum_snapshots(char *cmd, char *args)
{
	echo_word(cmd);
	qxs_enum_snapshots();
}

static void __parse_enum_trackers(char *cmd, char *args)
{
	echo_word(cmd);
	qxs_enum_trackers();
}

static void __parse_clear_dirtyflag(char *cmd, char *args)
{
	echo_word(cmd);
	qxs_clear_dirtyflag();
}

static void __parse_get_uuid(char *cmd, char *args)
{
	echo_word(cmd);
	qxs_get_uuid(qxs_vars.dump_target);
}

static void __parse_exclude_region(char *cmd, char *args)
{
	char *w[3];
	unsigned long start, size;
	sect_coverage sc;

	if (!take_words(args, w, 3, "exclude_region <dev> <start> <size>"))
		return;
	start = take_number(w[1]);
	size = take_number(w[2]);
	sc.start_sect = start;
	sc.nr_sects = size;
	snprintf(cmd_line, QXS_CMD_TEXT_SIZE, "%s %s %lu %lu", cmd, w[0], start, size);
	qxs_add_exclude_region(w[0], sc);
}

static void __parse_clear_exclusion(char *cmd, char *args)
{
	echo_word(cmd);
	qxs_remove_exclude_regions();
	strcpy(cmd_error, "0");
}

static void __parse_revert_bitmap(char *cmd, char *args)
{
	char *w[1];

	if (!take_words(args, w, 1, "revert_bitmap <name>"))
		return;
	echo_name(cmd, w[0]);
	qxs_revert_bitmap(w[0]);
}

static void __parse_deactivate_snapshots(char *cmd, char *args)
{
	printk(KERN_INFO QXS_NAME ": Deactivating snapshots...");
	echo_word(cmd);
	if (qxs_read_once(qxs_vars.snapshot_deactivated)) {
		printk(KERN_WARNING QXS_NAME
		       ": Snapshots are already deactivated.  Clearing pending records.");
		qxs_switch_pending_planes(NULL);
	}
	qxs_write_once(qxs_vars.snapshot_deactivated, 1);
	strcpy(cmd_error, "0");
}

static void __parse_activate_snapshots(char *cmd, char *args)
{
	printk(KERN_INFO QXS_NAME ": Activating snapshots...");
	echo_word(cmd);
	/* args: the paths of the devices to freeze while the queue is applied */
	qxs_switch_pending_planes(args);
	/* whatever the queued switches answered */
	strcpy(cmd_error, "0");
}

const struct dispatch_entry dispatch_table[] = {
    {"load_tr_table", __parse_load_tr_table},
    {"enable_tracker", __parse_enable_tracker},
    {"disable_tracker", __parse_disable_tracker},
    {"switch_plane", __parse_switch_plane},
    {"snapshot_info", __parse_snapshot_info},
    {"tracker_info", __parse_tracker_info},
    {"enum_snapshots", __parse_enum_snapshots},
    {"enum_trackers", __parse_enum_trackers},
    {"clear_dirtyflag", __parse_clear_dirtyflag},
    {"get_uuid", __parse_get_uuid},
    {"exclude_region", __parse_exclude_region},
    {"clear_exclusion", __parse_clear_exclusion},
    {"revert_bitmap", __parse_revert_bitmap},
    {"deactivate_snapshots", __parse_deactivate_snapshots},
    {"activate_snapshots", __parse_activate_snapshots},
    {NULL, NULL},
};

void parse_cmdline(char *cmdline)
{
	char *args = cmdline;
	char *cmd = get_first_word(&args);
	const struct dispatch_entry *d;

	/* an empty line has no command word: it is answered as an unknown one */
	if (cmd)
		for (d = dispatch_table; d->cmd; d++)
			if (!strcmp(d->cmd, cmd)) {
				d->cmd_parser(cmd, args);
				return;
			}
	if (!cmd)
		cmd = (char *)"";
	qxs_err("unknown cmd=\"%s\", args=\"%s\"\n", cmd, args);
	snprintf(cmd_error, QXS_CMD_TEXT_SIZE, "%d unknown cmd=\"%s\", args=\"%s\"\n", EINVAL, cmd,
		 args);
}

} /* extern "C" */
