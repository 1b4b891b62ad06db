/*
 * zelsnap: the two texts of the control-command result protocol. The
 * controller writes the echo of each command into cmd_line and its result
 * into cmd_error (command operations of every part store their results
 * there); the parameters of the same names show them.
 */
#include "core/qxsnap.h"

char cmd_line[QXS_CMD_TEXT_SIZE];
char cmd_error[QXS_CMD_TEXT_SIZE];
