#ifndef _LINUX_MODULE_H
#define _LINUX_MODULE_H

#include <linux/init.h>
#include <linux/kernel.h>
#include <linux/list.h>
#include <linux/moduleparam.h>
#include <linux/stat.h>

#define MODULE_NAME_LEN (64 - sizeof(unsigned long))

enum module_state {
	MODULE_STATE_LIVE,
	MODULE_STATE_COMING,
	MODULE_STATE_GOING,
};

struct ksim_module;

/*
 * A loaded module. Every .ko has its own (THIS_MODULE); the loader names it
 * after the file (without ".ko", '-' as '_') before the init entry runs.
 * Code built into ksim has one that the loader does not know: references on
 * it always succeed and count nothing.
 */
struct module {
	enum module_state state;
	char name[MODULE_NAME_LEN];
	/* The loader's record, set while the module is loaded. */
	struct ksim_module *ksim;
};

#ifdef __cplusplus
/* One per shared object (hidden), so every .ko gets its own record. */
inline struct module __this_module __attribute__((visibility("hidden"))) = {};
#endif
#define THIS_MODULE (&__this_module)

#ifdef __cplusplus
extern "C" {
#endif

int ksim_module_register_init(struct module *mod, int (*fn)(void));
int ksim_module_register_exit(struct module *mod, void (*fn)(void));
int ksim_module_register_info(struct module *mod, const char *tag, const char *value);

/*
 * References that keep a module loaded: rmmod answers -EBUSY while any is
 * held. try_module_get fails (0) once the unload has begun.
 */
int try_module_get(struct module *module);
void __module_get(struct module *module);
void module_put(struct module *module);
unsigned int module_refcount(struct module *mod);
int module_is_live(struct module *mod);

#ifdef __cplusplus
}
#endif

#define __KSIM_CONCAT2(a, b) a##b
#define __KSIM_CONCAT(a, b) __KSIM_CONCAT2(a, b)
#define MODULE_INFO(tag, info)                                                                     \
	static int __KSIM_CONCAT(__ksim_modinfo_, __COUNTER__) __attribute__((used)) =             \
	    ksim_module_register_info(&__this_module, #tag, info)

#define MODULE_LICENSE(_license) MODULE_INFO(license, _license)
#define MODULE_AUTHOR(_author) MODULE_INFO(author, _author)
#define MODULE_DESCRIPTION(_description) MODULE_INFO(description, _description)
#define MODULE_VERSION(_version) MODULE_INFO(version, _version)
#define MODULE_ALIAS(_alias) MODULE_INFO(alias, _alias)
#define MODULE_DEVICE_TABLE(type, name)

#define EXPORT_SYMBOL(sym)
#define EXPORT_SYMBOL_GPL(sym)

#endif
