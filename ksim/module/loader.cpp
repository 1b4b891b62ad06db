/*
 * The module loader: insmod opens a .ko with dlopen (local symbols); while
 * it opens, the module's static registrations (module_init, module_exit,
 * module_param*, MODULE_*) report to the record being loaded. Parameters
 * from the command line are applied before the init entry runs. rmmod runs
 * the exit entry and closes the object, so a new load starts from every
 * static's initial value. What a module leaves allocated is reported.
 */
#include <dlfcn.h>
#include <link.h>
#include <map>
#include <string.h>
#include <unistd.h>

#include <ksim/boot.h>
#include <ksim/memory.h>
#include <ksim/module.h>
#include <linux/kernel.h>
#include <linux/module.h>

#include "loader.h"

#undef snprintf

using namespace ksim;

namespace ksim
{

std::recursive_mutex &modules_lock(void)
{
	// On the heap and never destroyed, so it can still be used while static destructors run at
	// exit. It is recursive, so a thread holding it may call functions here that take it again.
	static auto *m = new std::recursive_mutex;
	return *m;
}

std::vector<ksim_module *> &modules(void)
{
	static auto *v = new std::vector<ksim_module *>;
	return *v;
}

namespace
{

/* Serialises insmod and rmmod as a whole, init and exit entries included. */
std::mutex &loader_lock(void)
{
	// Taken before modules_lock(), never the other way round. Init and exit entries run with it
	// held, so they must not call ksim_insmod() or ksim_rmmod() on their own thread.
	static auto *m = new std::mutex;
	return *m;
}

/* The record that static registrations report to while dlopen runs. */
ksim_module *loading = nullptr;

struct leak_record {
	struct ksim_mem_counts counts;
};
std::map<std::string, leak_record> &leaks(void)
{
	static auto *m = new std::map<std::string, leak_record>;
	return *m;
}
std::atomic<long> leak_reports{0};

// Gives the name the module is known by: "/tmp/my-disk.ko" becomes "my_disk". A file called just
// ".ko" keeps its name, since cutting it would leave nothing.
std::string module_name_of(const char *path)
{
	const char *base = strrchr(path, '/');
	std::string name = base ? base + 1 : path;
	if (name.size() > 3 && name.compare(name.size() - 3, 3, ".ko") == 0)
		name.resize(name.size() - 3);
	for (char &c : name)
		if (c == '-')
			c = '_';
	return name;
}

struct phdr_search {
	const char *path;
	uintptr_t base;
	uintptr_t lo, hi;
	bool found;
};

// Finds the object whose load address and name both match, and widens lo and hi over its loadable
// segments. Segments at 0x0-0x1000 and 0x3000-0x4800 give one range from base to base + 0x4800,
// gap included. Returning 1 ends the iteration.
int phdr_callback(struct dl_phdr_info *info, size_t size, void *data)
{
	(void)size;
	auto *s = static_cast<phdr_search *>(data);
	if (info->dlpi_addr != s->base || !info->dlpi_name || strcmp(info->dlpi_name, s->path))
		return 0;
	for (int i = 0; i < info->dlpi_phnum; i++) {
		const auto &ph = info->dlpi_phdr[i];
		if (ph.p_type != PT_LOAD)
			continue;
		uintptr_t lo = s->base + ph.p_vaddr, hi = lo + ph.p_memsz;
		if (!s->found || lo < s->lo)
			s->lo = lo;
		if (!s->found || hi > s->hi)
			s->hi = hi;
		s->found = true;
	}
	return 1;
}

/* Registers the module's loaded segments, so its allocations are counted to it. */
int register_ranges(ksim_module *m)
{
	struct link_map *lm = nullptr;
	if (dlinfo(m->handle, RTLD_DI_LINKMAP, &lm) || !lm)
		return -ENOEXEC;
	// The name comes from the link map and not from the insmod path, as it is compared with the
	// dynamic linker's own name for the object.
	phdr_search s{lm->l_name, (uintptr_t)lm->l_addr, 0, 0, false};
	dl_iterate_phdr(phdr_callback, &s);
	if (!s.found)
		return -ENOEXEC;
	return owner_add_range(m->who, s.lo, s.hi);
}

/* Reports what the module left allocated, and keeps it for ksim_module_leaks(). */
void check_leaks(ksim_module *m)
{
	struct ksim_mem_counts c;
	c.objects = m->who->objects.sum();
	c.bytes = m->who->bytes.sum();
	c.pages = m->who->pages.sum();
	// Stored even when all counts are zero, so that ksim_module_leaks() can tell an unload that
	// left nothing from a module with no record, which gives -ENOENT.
	leaks()[m->name].counts = c;
	if (c.objects || c.bytes || c.pages) {
		leak_reports.fetch_add(1);
		printk(KERN_ERR
		       "ksim: module %s leaked %ld object(s) (%ld bytes) and %ld page(s)\n",
		       m->name.c_str(), c.objects, c.bytes, c.pages);
	}
}

// Takes the record off the list only; the caller still owns it and deletes it.
void unlink_module(ksim_module *m)
{
	std::lock_guard<std::recursive_mutex> g(modules_lock());
	auto &v = modules();
	for (auto it = v.begin(); it != v.end(); ++it)
		if (*it == m) {
			v.erase(it);
			break;
		}
}

/*
 * Closes the object unless a kernel thread of the module still runs (its
 * code must stay mapped). Returns whether the object is gone from memory.
 */
void close_module(ksim_module *m)
{
	long threads = m->who->kthreads.load();
	// Returning here also keeps the address range registered, so lookups of addresses in the code
	// that stays mapped still find the owner.
	if (threads) {
		printk(KERN_ERR
		       "ksim: module %s left %ld kernel thread(s) running; its code stays mapped\n",
		       m->name.c_str(), threads);
		return;
	}
	// Must come before dlclose(): once unmapped, the addresses can be given to another object,
	// whose allocations would be charged to this owner.
	owner_remove_ranges(m->who);
	dlclose(m->handle);
	// RTLD_NOLOAD loads nothing and gives a handle only if the object is still in memory. That
	// handle counts as a reference, hence the second dlclose().
	void *again = dlopen(m->path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
	if (again) {
		printk(KERN_WARNING "ksim: module %s stays in memory after unload; a new load "
				    "would keep its statics\n",
		       m->name.c_str());
		dlclose(again);
	}
}

// The first struct module to report claims the record being loaded. Reports from another one, such
// as a module library opened by the same dlopen(), get null and are dropped, as are reports made
// when no load is under way.
ksim_module *record_of(struct module *mod)
{
	if (!loading)
		return nullptr;
	if (!loading->mod)
		loading->mod = mod;
	return loading->mod == mod ? loading : nullptr;
}

} // namespace

owner *owner_of_module(struct module *mod)
{
	if (!mod)
		return nullptr;
	// Pairs with the release store in ksim_insmod(), so whoever sees the record also sees its
	// owner. Until that store the module has no owner here, so what its static constructors
	// allocate during dlopen() is not counted to it.
	ksim_module *m = __atomic_load_n(&mod->ksim, __ATOMIC_ACQUIRE);
	return m ? m->who : nullptr;
}

// The caller holds modules_lock(). Dashes are folded as in module_name_of(), so "my-disk" finds
// "my_disk". The result may be used after unlocking only while loader_lock() is held, since
// records are deleted under that lock.
ksim_module *find_module_locked(const char *name)
{
	if (!name)
		return nullptr;
	std::string want = name;
	for (char &c : want)
		if (c == '-')
			c = '_';
	for (ksim_module *m : modules())
		if (m->name == want)
			return m;
	return nullptr;
}

// Unloads the newest module first, because later modules may use earlier ones.
void unload_all_modules(void)
{
	for (;;) {
		std::string name;
		{
			std::lock_guard<std::recursive_mutex> g(modules_lock());
			if (modules().empty())
				return;
			// The name is copied and the lock dropped before ksim_rmmod(), which takes
			// loader_lock() first; holding modules_lock() here would reverse the lock order.
			name = modules().back()->name;
		}
		int rc = ksim_rmmod(name.c_str());
		if (rc) {
			printk(KERN_ERR "ksim: shutdown: cannot unload %s (%d)\n", name.c_str(),
			       rc);
			// Gives up at the first failure; the same module would stay last in the list and be
			// tried forever.
			return;
		}
	}
}

} // namespace ksim

extern "C" {

int ksim_module_register_init(struct module *mod, int (*fn)(void))
{
	if (ksim_module *m = record_of(mod))
		m->init = fn;
	return 0;
}

int ksim_module_register_exit(struct module *mod, void (*fn)(void))
{
	if (ksim_module *m = record_of(mod))
		m->exit = fn;
	return 0;
}

int ksim_module_register_info(struct module *mod, const char *tag, const char *value)
{
	if (ksim_module *m = record_of(mod))
		m->info.emplace_back(tag, value);
	return 0;
}

int ksim_module_register_param(struct module *mod, const struct kernel_param *kp)
{
	if (ksim_module *m = record_of(mod))
		m->params.push_back(kp);
	return 0;
}

// Opens the object, ties it to an owner, applies the parameters, lists the module and then runs
// init. Each failure undoes the steps taken so far. The exit entry is not run when init fails, so
// init must clean up after itself.
int ksim_insmod(const char *path, int argc, const char *const *argv)
{
	ksim_boot();
	if (!path || !*path)
		return -EINVAL;
	std::string name = module_name_of(path);
	// A name of MODULE_NAME_LEN characters is refused too, as the terminating zero needs a place.
	if (name.empty() || name.size() >= MODULE_NAME_LEN)
		return -EINVAL;

	std::lock_guard<std::mutex> serial(loader_lock());
	{
		std::lock_guard<std::recursive_mutex> g(modules_lock());
		// The answer holds after this lock is dropped, because other loads and unloads wait for
		// loader_lock().
		if (find_module_locked(name.c_str()))
			return -EEXIST;
	}
	if (access(path, R_OK))
		return -ENOENT;

	auto *m = new ksim_module;
	m->name = name;
	m->path = path;
	// Set only around dlopen(), which runs the module's static constructors, and with them the
	// registrations, before it returns.
	loading = m;
	m->handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
	loading = nullptr;
	if (!m->handle) {
		printk(KERN_ERR "ksim: insmod %s: %s\n", path, dlerror());
		delete m;
		return -ENOEXEC;
	}
	if (!m->mod) {
		/* Not a module, or one that an earlier unload could not remove from memory. */
		printk(KERN_ERR
		       "ksim: insmod %s: no module record (not a module, or still in memory)\n",
		       path);
		dlclose(m->handle);
		delete m;
		return -ENOEXEC;
	}
	m->who = owner_create(name.c_str());
	int rc = register_ranges(m);
	if (rc) {
		dlclose(m->handle);
		delete m;
		return rc;
	}

	struct module *mod = m->mod;
	memset(mod->name, 0, sizeof(mod->name));
	strncpy(mod->name, name.c_str(), sizeof(mod->name) - 1);
	mod->state = MODULE_STATE_COMING;
	// From here on, allocations are charged to the module and references to it are counted, so the
	// owner and its range must already be set.
	__atomic_store_n(&mod->ksim, m, __ATOMIC_RELEASE);

	for (int i = 0; i < argc; i++) {
		rc = apply_load_param(m, argv[i]);
		if (rc)
			goto fail;
	}
	{
		std::lock_guard<std::recursive_mutex> g(modules_lock());
		// Listed before init runs, so lookups by name already find the module from within init. A
		// failure after this point has to unlink it again.
		modules().push_back(m);
	}
	rc = m->init ? m->init() : 0;
	if (rc < 0)
		goto fail_linked;
	if (rc > 0)
		printk(KERN_WARNING
		       "%s: init returned %d, which is positive; the module stays loaded\n",
		       name.c_str(), rc);
	mod->state = MODULE_STATE_LIVE;
	return 0;

// Falls through to the common cleanup. A bad parameter enters at the second label, as the module
// is not in the list yet.
fail_linked:
	unlink_module(m);
fail:
	mod->state = MODULE_STATE_GOING;
	__atomic_store_n(&mod->ksim, nullptr, __ATOMIC_RELEASE);
	release_param_copies(m);
	check_leaks(m);
	close_module(m);
	delete m;
	return rc;
}

// The record stays valid after modules_lock() is released because loader_lock() is held to the
// end.
int ksim_rmmod(const char *name)
{
	std::lock_guard<std::mutex> serial(loader_lock());
	ksim_module *m;
	{
		std::lock_guard<std::recursive_mutex> g(modules_lock());
		m = find_module_locked(name);
	}
	if (!m)
		return -ENOENT;
	/* A module with an init entry but no exit entry cannot be unloaded. */
	if (m->init && !m->exit)
		return -EBUSY;
	int expected = 0;
	// Moves the count from 0 to -1 in one step: a module in use is refused, and from then on
	// try_module_get() fails, so no new user can appear while exit runs.
	if (!m->refcnt.compare_exchange_strong(expected, -1))
		return -EBUSY;

	m->mod->state = MODULE_STATE_GOING;
	// Exit runs while the record is still published and listed, so lookups through the module
	// still work. The leak count follows it, when the module has had its chance to free
	// everything.
	if (m->exit)
		m->exit();
	unlink_module(m);
	__atomic_store_n(&m->mod->ksim, nullptr, __ATOMIC_RELEASE);
	release_param_copies(m);
	check_leaks(m);
	close_module(m);
	delete m;
	return 0;
}

int ksim_module_loaded(const char *name)
{
	std::lock_guard<std::recursive_mutex> g(modules_lock());
	return find_module_locked(name) != nullptr;
}

// Returns the length without the terminating zero, but the buffer needs room for it: "a 0\nb 2\n"
// is 8 characters and needs len 9. A buffer that is too small gets nothing.
int ksim_lsmod(char *buf, size_t len)
{
	std::string out;
	{
		std::lock_guard<std::recursive_mutex> g(modules_lock());
		for (ksim_module *m : modules()) {
			// A module being unloaded has the count -1, which is shown as 0.
			int r = m->refcnt.load();
			out += m->name + " " + std::to_string(r < 0 ? 0 : r) + "\n";
		}
	}
	if (!buf || out.size() + 1 > len)
		return -ENOSPC;
	memcpy(buf, out.c_str(), out.size() + 1);
	return (int)out.size();
}

void *ksim_module_symbol(const char *module, const char *symbol)
{
	std::lock_guard<std::recursive_mutex> g(modules_lock());
	ksim_module *m = find_module_locked(module);
	if (!m || !symbol)
		return nullptr;
	void *addr = dlsym(m->handle, symbol);
	/* dlsym also searches the module's dependencies: only the module's own symbols count. */
	if (!addr || owner_of(addr) != m->who)
		return nullptr;
	return addr;
}

// With several entries of one tag the first registered is returned. The result is the length
// without the terminating zero.
int ksim_module_info(const char *module, const char *tag, char *buf, size_t len)
{
	std::lock_guard<std::recursive_mutex> g(modules_lock());
	ksim_module *m = find_module_locked(module);
	if (!m)
		return -ENOENT;
	for (auto &kv : m->info)
		if (kv.first == tag) {
			if (!buf || kv.second.size() + 1 > len)
				return -ENOSPC;
			memcpy(buf, kv.second.c_str(), kv.second.size() + 1);
			return (int)kv.second.size();
		}
	return -ENOENT;
}

static ksim_module *record_of_module(struct module *mod)
{
	return mod ? __atomic_load_n(&mod->ksim, __ATOMIC_ACQUIRE) : nullptr;
}

// Returns 1 without counting when there is no record, as for a null module; module_put() ignores
// that case likewise.
int try_module_get(struct module *module)
{
	ksim_module *m = record_of_module(module);
	if (!m)
		return 1;
	int r = m->refcnt.load();
	while (r >= 0)
		if (m->refcnt.compare_exchange_weak(r, r + 1))
			return 1;
	return 0;
}

// Does not test for an unload under way, so the caller must already hold a reference.
void __module_get(struct module *module)
{
	if (ksim_module *m = record_of_module(module))
		m->refcnt.fetch_add(1);
}

void module_put(struct module *module)
{
	ksim_module *m = record_of_module(module);
	if (!m)
		return;
	// fetch_sub() returns the old count: 1 means the last reference was dropped properly, 0 means
	// there was none, and the count is then put back.
	if (m->refcnt.fetch_sub(1) <= 0) {
		printk(KERN_ERR "ksim: module_put of %s without a reference\n", module->name);
		dump_stack();
		m->refcnt.fetch_add(1);
	}
}

unsigned int module_refcount(struct module *mod)
{
	ksim_module *m = record_of_module(mod);
	if (!m)
		return 0;
	int r = m->refcnt.load();
	return r < 0 ? 0 : (unsigned int)r;
}

// Null stands for code outside any module and counts as live, as does a module whose init is still
// running.
int module_is_live(struct module *mod)
{
	return !mod || mod->state != MODULE_STATE_GOING;
}

// Works only while the module is listed; what it left behind after that is answered by
// ksim_module_leaks().
int ksim_module_mem_counts(const char *module, struct ksim_mem_counts *out)
{
	std::lock_guard<std::recursive_mutex> g(modules_lock());
	ksim_module *m = find_module_locked(module);
	if (!m)
		return -ENOENT;
	out->objects = m->who->objects.sum();
	out->bytes = m->who->bytes.sum();
	out->pages = m->who->pages.sum();
	return 0;
}

// Answers for the latest unload under that name, or the latest load that failed after its
// parameters began to be applied.
int ksim_module_leaks(const char *module, struct ksim_mem_counts *out)
{
	std::lock_guard<std::recursive_mutex> g(modules_lock());
	auto it = leaks().find(module ? module : "");
	if (it == leaks().end())
		return -ENOENT;
	*out = it->second.counts;
	return 0;
}

// Counts the cleanups that found something left, not the objects.
long ksim_leak_reports(void)
{
	return leak_reports.load();
}

} // extern "C"
