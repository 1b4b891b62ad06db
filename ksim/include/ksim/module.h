#ifndef KSIM_MODULE_H
#define KSIM_MODULE_H

#include <stddef.h>

/*
 * Host side of the module loader: what insmod/rmmod/lsmod and the
 * parameter files under /sys/module/NAME/parameters/ reach.
 * Every call returns 0 (or a length) on success and a negative errno.
 *
 * Values are taken byte for byte, as the kernel takes them: a number may end
 * in one newline, while a charp or string value keeps a newline that is
 * written with it ("echo -n" writes none). A value at insmod may be quoted.
 */

#ifdef __cplusplus
extern "C" {
#endif

/* Loads PATH (a .ko shared object), applies "name=value" arguments, runs its init. */
int ksim_insmod(const char *path, int argc, const char *const *argv);
/* Runs the exit entry and unloads; -EBUSY while the module is held, -ENOENT if not loaded. */
int ksim_rmmod(const char *name);
/* Whether a module of that name is loaded. */
int ksim_module_loaded(const char *name);
/* One line per loaded module, "NAME REFCOUNT\n", into buf; returns the length or -ENOSPC. */
int ksim_lsmod(char *buf, size_t len);
/* Address of a symbol inside a loaded module (dlsym on its handle), or NULL. */
void *ksim_module_symbol(const char *module, const char *symbol);

/* A MODULE_INFO value (tag "license", "author", "description", ...): its length, -ENOENT or
 * -ENOSPC. */
int ksim_module_info(const char *module, const char *tag, char *buf, size_t len);

/* Parameter files: the text a read shows (with the kernel's trailing newline). */
int ksim_param_get(const char *module, const char *param, char *buf, size_t len);
/* A write: -EPERM for a read-only (0444) parameter, -ENOSPC for a string over its bound, -EINVAL
 * for a bad number. */
int ksim_param_set(const char *module, const char *param, const char *value);
/* Names of a module's parameters, one per line; returns the length or a negative errno. */
int ksim_param_list(const char *module, char *buf, size_t len);

#ifdef __cplusplus
}
#endif

#endif
