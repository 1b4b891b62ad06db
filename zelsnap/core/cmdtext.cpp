/*
 * zelsnap: the two texts of the control-command result protocol, and the
 * word splitter of command lines. The controller writes the echo of each
 * command into cmd_line and its result into cmd_error (command operations
 * of every part store their results there); the parameters of the same
 * names show them.
 */
#include <linux/string.h>

#include "core/qxsnap.h"

char cmd_line[QXS_CMD_TEXT_SIZE];
char cmd_error[QXS_CMD_TEXT_SIZE];

char *get_first_word(char **args)
{
	char *word, *blank;

	if (!args || !*args)
		return NULL;
	word = *args;
	/* only the space separates words: a tab stays inside its word */
	blank = strchr(word, ' ');
	if (blank) {
		*blank = '\0';
		*args = strim(blank + 1);
	} else {
		*args = word + strlen(word);
	}
	return *word ? word : NULL;
}
