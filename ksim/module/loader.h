#ifndef KSIM_MODULE_LOADER_H
#define KSIM_MODULE_LOADER_H

/* The loader's records, shared by the loader and the parameter code. */
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <linux/module.h>
#include <linux/moduleparam.h>

#include "../kernel/core.h"

struct ksim_module {
	std::string name;
	std::string path;
	void *handle = nullptr;
	struct module *mod = nullptr;
	int (*init)(void) = nullptr;
	void (*exit)(void) = nullptr;
	std::vector<const struct kernel_param *> params;
	std::vector<std::pair<std::string, std::string>> info;
	/* References; -1 once the unload has begun. */
	std::atomic<int> refcnt{0};
	ksim::owner *who = nullptr;
};

namespace ksim
{

/* Guards the list of loaded modules and every parameter access. */
std::recursive_mutex &modules_lock(void);
/* Loaded modules, oldest first (modules_lock held). */
std::vector<ksim_module *> &modules(void);
ksim_module *find_module_locked(const char *name);

/* Applies "name[=value]" from insmod; logs like the kernel on a refusal. */
int apply_load_param(ksim_module *m, const char *arg);
/* Frees the copies that charp parameters of this module point at. */
void release_param_copies(ksim_module *m);

} // namespace ksim

#endif
