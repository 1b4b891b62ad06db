#ifndef _LINUX_MODULEPARAM_H
#define _LINUX_MODULEPARAM_H

#include <linux/kernel.h>
#include <linux/stat.h>
#include <linux/types.h>

/*
 * Module parameters. Each module_param*() line builds a kernel_param record
 * in the module and registers it with the module's own record while the
 * loader opens the .ko. Values given at insmod and writes to the parameter
 * files go through the type's set operation, reads through its get
 * operation (the file shows the text and a newline). The write permission
 * bits decide whether the file can be written; values at load are accepted
 * whatever the mode.
 */
struct kernel_param;

struct kernel_param_ops {
	/* 0, or a negative errno that refuses the value. */
	int (*set)(const char *val, const struct kernel_param *kp);
	/* Writes the text (no newline) into a PAGE_SIZE buffer; returns its length. */
	int (*get)(char *buffer, const struct kernel_param *kp);
	void (*free)(void *arg);
};

struct kernel_param {
	const char *name;
	const struct kernel_param_ops *ops;
	u16 perm;
	u16 flags;
	/* The variable; for a string parameter its kparam_string. */
	void *arg;
};

/* A bounded string: a value must fit in maxlen bytes with its NUL. */
struct kparam_string {
	unsigned int maxlen;
	char *string;
};

#ifdef __cplusplus
extern "C" {
#endif

extern const struct kernel_param_ops param_ops_byte;
extern const struct kernel_param_ops param_ops_short;
extern const struct kernel_param_ops param_ops_ushort;
extern const struct kernel_param_ops param_ops_int;
extern const struct kernel_param_ops param_ops_uint;
extern const struct kernel_param_ops param_ops_long;
extern const struct kernel_param_ops param_ops_ulong;
extern const struct kernel_param_ops param_ops_charp;
extern const struct kernel_param_ops param_ops_bool;
extern const struct kernel_param_ops param_ops_invbool;
extern const struct kernel_param_ops param_ops_string;

int param_set_int(const char *val, const struct kernel_param *kp);
int param_get_int(char *buffer, const struct kernel_param *kp);
int param_set_uint(const char *val, const struct kernel_param *kp);
int param_get_uint(char *buffer, const struct kernel_param *kp);
int param_set_long(const char *val, const struct kernel_param *kp);
int param_get_long(char *buffer, const struct kernel_param *kp);
int param_set_ulong(const char *val, const struct kernel_param *kp);
int param_get_ulong(char *buffer, const struct kernel_param *kp);
int param_set_charp(const char *val, const struct kernel_param *kp);
int param_get_charp(char *buffer, const struct kernel_param *kp);
int param_set_bool(const char *val, const struct kernel_param *kp);
int param_get_bool(char *buffer, const struct kernel_param *kp);
int param_set_copystring(const char *val, const struct kernel_param *kp);
int param_get_string(char *buffer, const struct kernel_param *kp);

struct module;
int ksim_module_register_param(struct module *mod, const struct kernel_param *kp);

#ifdef __cplusplus
}
#endif

#define __param_check(name, p, type)                                                               \
	static inline __attribute__((unused)) type *__check_##name(void)                           \
	{                                                                                          \
		return (p);                                                                        \
	}
#define param_check_byte(name, p) __param_check(name, p, unsigned char)
#define param_check_short(name, p) __param_check(name, p, short)
#define param_check_ushort(name, p) __param_check(name, p, unsigned short)
#define param_check_int(name, p) __param_check(name, p, int)
#define param_check_uint(name, p) __param_check(name, p, unsigned int)
#define param_check_long(name, p) __param_check(name, p, long)
#define param_check_ulong(name, p) __param_check(name, p, unsigned long)
#define param_check_charp(name, p) __param_check(name, p, char *)
#define param_check_bool(name, p) __param_check(name, p, bool)
#define param_check_invbool(name, p) __param_check(name, p, bool)

#define __module_param_call(name, ops, arg, perm)                                                  \
	static_assert((perm) >= 0 && (perm) <= 0777 && !((perm)&2),                                \
		      "bad permission for parameter " #name);                                      \
	static struct kernel_param __param_##name = {#name, ops, (u16)(perm), 0, (void *)(arg)};   \
	static int __ksim_param_registered_##name __attribute__((used)) =                          \
	    ksim_module_register_param(&__this_module, &__param_##name)

#define module_param_cb(name, ops, arg, perm) __module_param_call(name, ops, arg, perm)

#define module_param_named(name, value, type, perm)                                                \
	param_check_##type(name, &(value));                                                        \
	__module_param_call(name, &param_ops_##type, &(value), perm)

#define module_param(name, type, perm) module_param_named(name, name, type, perm)

#define module_param_string(name, string, len, perm)                                               \
	static struct kparam_string __param_string_##name = {len, string};                         \
	__module_param_call(name, &param_ops_string, &__param_string_##name, perm)

#define MODULE_PARM_DESC(_parm, desc) MODULE_INFO(parm, #_parm ":" desc)

#endif
