/*
 * Module parameters: the kernel's parameter types, and the parameter files
 * /sys/module/NAME/parameters/PARAM (reads and writes arrive through
 * ksim_param_get/ksim_param_set).
 */
#include <limits.h>
#include <string.h>

#include <asm/page.h>
#include <ksim/module.h>
#include <linux/kernel.h>
#include <linux/moduleparam.h>
#include <linux/stat.h>

#include "loader.h"

#undef snprintf

using namespace ksim;

namespace
{

/* charp values point at copies kept here until replaced or the module goes. */
std::map<const struct kernel_param *, std::unique_ptr<char[]>> &charp_copies(void)
{
	// Allocated once and never deleted, so the copies outlive static destruction at exit. Both
	// users, param_set_charp and release_param_copies, hold modules_lock around the access; the
	// map has no lock of its own.
	static auto *m = new std::map<const struct kernel_param *, std::unique_ptr<char[]>>;
	return *m;
}

/* Names match with '-' and '_' taken as the same, as the kernel's do. */
bool param_eq(const char *a, const char *b)
{
	// The loop stops at the first end of either name, so the last test is true just when both
	// ended together: "io-depth" matches "io_depth", but "io" against "io_depth" compares NUL with
	// '_' and fails.
	for (; *a && *b; a++, b++) {
		char ca = *a == '-' ? '_' : *a;
		char cb = *b == '-' ? '_' : *b;
		if (ca != cb)
			return false;
	}
	return *a == *b;
}

// Returns the first match in the order of m->params, or nullptr. The callers hold modules_lock so
// that the module and its list stay put while the result is used.
const struct kernel_param *find_param(ksim_module *m, const char *name)
{
	for (const struct kernel_param *kp : m->params)
		if (param_eq(kp->name, name))
			return kp;
	return nullptr;
}

/* Whole-text numbers: base 0, one trailing newline allowed. */
int parse_signed(const char *val, long long min, long long max, long long *out)
{
	long long v;
	// The order matters: v is compared with the bounds after kstrtoll has succeeded, and is unset
	// otherwise. A null val, which is a load argument without "=", is refused here. For a short,
	// "0x10" gives 16 and "40000" is above 32767, so it gives -EINVAL, the same code as malformed
	// text.
	if (!val || kstrtoll(val, 0, &v) || v < min || v > max)
		return -EINVAL;
	*out = v;
	return 0;
}

int parse_unsigned(const char *val, unsigned long long max, unsigned long long *out)
{
	unsigned long long v;
	// kstrtoull refuses a minus sign, so "-1" does not wrap to a huge value. With the byte type's
	// max of 255, "256" gives -EINVAL.
	if (!val || kstrtoull(val, 0, &v) || v > max)
		return -EINVAL;
	*out = v;
	return 0;
}

/*
 * A parameter file reaches a word that the module reads and writes without
 * a lock (flags tested on every I/O, counters its threads keep): like the
 * kernel's, the access is one whole-word load or store, never torn, and
 * needs no lock on the module's side.
 */
template <typename T> void store_word(T *p, T v)
{
	// Relaxed order keeps the word whole but orders nothing else: a module that sees the new value
	// may not assume that other memory written earlier is visible too.
	__atomic_store_n(p, v, __ATOMIC_RELAXED);
}

template <typename T> T load_word(const T *p)
{
	return __atomic_load_n(p, __ATOMIC_RELAXED);
}

// Builds the setter and getter for one signed type. The setter parses into a long long first and
// stores after the range check, so the cast cannot lose bits and a refused text leaves the old
// value in place. lo and hi must fit the type, and the getter's buffer must hold PAGE_SIZE bytes.
#define SIGNED_PARAM(name, type, fmt, lo, hi)                                                      \
	int param_set_##name##_impl(const char *val, const struct kernel_param *kp)                \
	{                                                                                          \
		long long v;                                                                       \
		int rc = parse_signed(val, lo, hi, &v);                                            \
		if (!rc)                                                                           \
			store_word((type *)kp->arg, (type)v);                                      \
		return rc;                                                                         \
	}                                                                                          \
	int param_get_##name##_impl(char *buffer, const struct kernel_param *kp)                   \
	{                                                                                          \
		return snprintf(buffer, PAGE_SIZE, fmt, load_word((type *)kp->arg));               \
	}

// The unsigned twin of SIGNED_PARAM: it needs just an upper bound, because parse_unsigned cannot
// yield a value below zero.
#define UNSIGNED_PARAM(name, type, fmt, hi)                                                        \
	int param_set_##name##_impl(const char *val, const struct kernel_param *kp)                \
	{                                                                                          \
		unsigned long long v;                                                              \
		int rc = parse_unsigned(val, hi, &v);                                              \
		if (!rc)                                                                           \
			store_word((type *)kp->arg, (type)v);                                      \
		return rc;                                                                         \
	}                                                                                          \
	int param_get_##name##_impl(char *buffer, const struct kernel_param *kp)                   \
	{                                                                                          \
		return snprintf(buffer, PAGE_SIZE, fmt, load_word((type *)kp->arg));               \
	}

SIGNED_PARAM(short, short, "%hi", SHRT_MIN, SHRT_MAX)
UNSIGNED_PARAM(ushort, unsigned short, "%hu", USHRT_MAX)
SIGNED_PARAM(int, int, "%i", INT_MIN, INT_MAX)
UNSIGNED_PARAM(uint, unsigned int, "%u", UINT_MAX)
SIGNED_PARAM(long, long, "%li", LONG_MIN, LONG_MAX)
UNSIGNED_PARAM(ulong, unsigned long, "%lu", ULONG_MAX)
UNSIGNED_PARAM(byte, unsigned char, "%hhu", UCHAR_MAX)

int bool_value(const char *val, bool *out)
{
	// A bare "name" on load arrives as null and switches the flag on. Numbers and strings refuse
	// null instead.
	if (!val) {
		*out = true;
		return 0;
	}
	// The first character alone decides, so "yes" and "1\n" are both true. An empty text has NUL
	// here and falls through to -EINVAL.
	switch (val[0]) {
	case 'y':
	case 'Y':
	case '1':
		*out = true;
		return 0;
	case 'n':
	case 'N':
	case '0':
		*out = false;
		return 0;
	}
	return -EINVAL;
}

// The flag is held inverted: writing "Y" stores false. param_get_invbool_impl inverts again, so a
// reader gets back the "Y" that was written.
int param_set_invbool_impl(const char *val, const struct kernel_param *kp)
{
	bool v;
	int rc = bool_value(val, &v);
	if (!rc)
		store_word((bool *)kp->arg, !v);
	return rc;
}

int param_get_invbool_impl(char *buffer, const struct kernel_param *kp)
{
	return snprintf(buffer, PAGE_SIZE, "%c", load_word((bool *)kp->arg) ? 'N' : 'Y');
}

} // namespace

extern "C" {

// Gives the implementations from the anonymous namespace their C names and ties each pair into the
// param_ops table through which kp->ops reaches them. The third slot stays NULL; charp copies are
// freed by release_param_copies, not by a hook here.
#define EXPORT_PARAM(name)                                                                         \
	int param_set_##name(const char *val, const struct kernel_param *kp)                       \
	{                                                                                          \
		return param_set_##name##_impl(val, kp);                                           \
	}                                                                                          \
	int param_get_##name(char *buffer, const struct kernel_param *kp)                          \
	{                                                                                          \
		return param_get_##name##_impl(buffer, kp);                                        \
	}                                                                                          \
	const struct kernel_param_ops param_ops_##name = {param_set_##name, param_get_##name, NULL};

EXPORT_PARAM(short)
EXPORT_PARAM(ushort)
EXPORT_PARAM(int)
EXPORT_PARAM(uint)
EXPORT_PARAM(long)
EXPORT_PARAM(ulong)
EXPORT_PARAM(byte)
EXPORT_PARAM(invbool)

int param_set_bool(const char *val, const struct kernel_param *kp)
{
	bool v;
	int rc = bool_value(val, &v);
	if (!rc)
		store_word((bool *)kp->arg, v);
	return rc;
}

int param_get_bool(char *buffer, const struct kernel_param *kp)
{
	return snprintf(buffer, PAGE_SIZE, "%c", load_word((bool *)kp->arg) ? 'Y' : 'N');
}

const struct kernel_param_ops param_ops_bool = {param_set_bool, param_get_bool, NULL};

// The caller's text may vanish after the call, as apply_load_param's local string does, so the
// parameter is pointed at a private copy owned by charp_copies.
int param_set_charp(const char *val, const struct kernel_param *kp)
{
	if (!val)
		return -EINVAL;
	size_t len = strlen(val);
	// The limit leaves out the terminator: 1024 characters pass, 1025 give -ENOSPC, which
	// apply_load_param reports as "too large" rather than "invalid".
	if (len > 1024) {
		printk(KERN_ERR "%s: string parameter too long\n", kp->name);
		return -ENOSPC;
	}
	std::unique_ptr<char[]> copy(new char[len + 1]);
	memcpy(copy.get(), val, len + 1);
	// Pointer and owner change together under the lock. ksim_param_set and apply_load_param
	// already hold it when they call the setter, which works because the mutex is recursive.
	std::lock_guard<std::recursive_mutex> g(modules_lock());
	*(char **)kp->arg = copy.get();
	/* The old copy goes only now that nothing points at it. */
	charp_copies()[kp] = std::move(copy);
	return 0;
}

int param_get_charp(char *buffer, const struct kernel_param *kp)
{
	const char *s = *(char **)kp->arg;
	int n = snprintf(buffer, PAGE_SIZE, "%s", s ? s : "(null)");
	// snprintf returns the length the full text would have had, so a cut string must be clamped to
	// the PAGE_SIZE - 1 characters really in the buffer.
	return n < (int)PAGE_SIZE ? n : (int)PAGE_SIZE - 1;
}

const struct kernel_param_ops param_ops_charp = {param_set_charp, param_get_charp, NULL};

int param_set_copystring(const char *val, const struct kernel_param *kp)
{
	const struct kparam_string *kps = (const struct kparam_string *)kp->arg;
	if (!val)
		return -EINVAL;
	// The terminator counts against maxlen: with maxlen 16, 15 characters fit and 16 are refused.
	// This check is what bounds the strcpy below.
	if (strlen(val) + 1 > kps->maxlen) {
		printk(KERN_ERR "%s: string doesn't fit in %u chars.\n", kp->name, kps->maxlen - 1);
		return -ENOSPC;
	}
	strcpy(kps->string, val);
	return 0;
}

int param_get_string(char *buffer, const struct kernel_param *kp)
{
	const struct kparam_string *kps = (const struct kparam_string *)kp->arg;
	// strnlen stops at maxlen, so an array that its module filled without a terminator is not read
	// past its end. The length is then cut to leave room for the NUL in a PAGE_SIZE buffer.
	size_t len = strnlen(kps->string, kps->maxlen);
	if (len >= PAGE_SIZE)
		len = PAGE_SIZE - 1;
	memcpy(buffer, kps->string, len);
	buffer[len] = '\0';
	return (int)len;
}

const struct kernel_param_ops param_ops_string = {param_set_copystring, param_get_string, NULL};

int ksim_param_get(const char *module, const char *param, char *buf, size_t len)
{
	std::lock_guard<std::recursive_mutex> g(modules_lock());
	ksim_module *m = find_module_locked(module);
	const struct kernel_param *kp = m ? find_param(m, param) : nullptr;
	// A parameter with perm 0 has no file, so it looks the same as an unknown one. -EPERM is for a
	// file that exists but has no read bit for anyone.
	if (!kp || !kp->perm)
		return -ENOENT;
	if (!(kp->perm & S_IRUGO))
		return -EPERM;
	char page[PAGE_SIZE + 1];
	int n = kp->ops->get(page, kp);
	if (n < 0)
		return n;
	// Leaves room for the newline. With a PAGE_SIZE of 4096, a longer result is cut to 4095
	// characters, the newline makes 4096, and the caller's buf needs 4097 with the NUL. The
	// returned count includes the newline but not the NUL.
	if ((size_t)n >= PAGE_SIZE)
		n = (int)PAGE_SIZE - 1;
	page[n++] = '\n';
	if (!buf || (size_t)n + 1 > len)
		return -ENOSPC;
	memcpy(buf, page, (size_t)n);
	buf[n] = '\0';
	return n;
}

int ksim_param_set(const char *module, const char *param, const char *value)
{
	// Held until the setter returns, so the module found cannot leave the list, and kp with it,
	// between lookup and store.
	std::lock_guard<std::recursive_mutex> g(modules_lock());
	ksim_module *m = find_module_locked(module);
	const struct kernel_param *kp = m ? find_param(m, param) : nullptr;
	if (!kp || !kp->perm)
		return -ENOENT;
	if (!(kp->perm & S_IWUGO))
		return -EPERM;
	return kp->ops->set(value, kp);
}

int ksim_param_list(const char *module, char *buf, size_t len)
{
	std::lock_guard<std::recursive_mutex> g(modules_lock());
	ksim_module *m = find_module_locked(module);
	if (!m)
		return -ENOENT;
	std::string out;
	for (const struct kernel_param *kp : m->params)
		if (kp->perm) {
			out += kp->name;
			out += '\n';
		}
	// Nothing is copied unless the whole list and its NUL fit: "debug\nlimit\n" returns 12 and
	// needs len 13. A module without visible parameters gives an empty text and 0.
	if (!buf || out.size() + 1 > len)
		return -ENOSPC;
	memcpy(buf, out.c_str(), out.size() + 1);
	return (int)out.size();
}

} // extern "C"

namespace ksim
{

int apply_load_param(ksim_module *m, const char *arg)
{
	std::string name = arg, value;
	const char *val = nullptr;
	// Splits at the first '=', so "opt=a=b" sets opt to "a=b". Without any '=', val stays null,
	// which differs from the empty value of "opt=".
	size_t eq = name.find('=');
	if (eq != std::string::npos) {
		value = name.substr(eq + 1);
		name.resize(eq);
		/* A quoted value loses its quotes, as on the kernel's command line. */
		if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
			value = value.substr(1, value.size() - 2);
		// Taken after the quotes are gone, since changing value could move its characters. val is
		// valid until this function returns, so a setter that keeps the text must copy it.
		val = value.c_str();
	}
	std::lock_guard<std::recursive_mutex> g(modules_lock());
	// perm is not looked at: a parameter without a file can still be set at load time.
	const struct kernel_param *kp = find_param(m, name.c_str());
	if (!kp) {
		printk(KERN_ERR "%s: Unknown parameter `%s'\n", m->name.c_str(), name.c_str());
		return -ENOENT;
	}
	int rc = kp->ops->set(val, kp);
	if (rc == -ENOSPC)
		printk(KERN_ERR "%s: `%s' too large for parameter `%s'\n", m->name.c_str(),
		       val ? val : "", name.c_str());
	else if (rc)
		printk(KERN_ERR "%s: `%s' invalid for parameter `%s'\n", m->name.c_str(),
		       val ? val : "", name.c_str());
	return rc;
}

// The module's own char pointers are not reset and dangle afterwards, so its code must no longer
// read them. Erasing a parameter that has no copy does nothing.
void release_param_copies(ksim_module *m)
{
	std::lock_guard<std::recursive_mutex> g(modules_lock());
	for (const struct kernel_param *kp : m->params)
		charp_copies().erase(kp);
}

} // namespace ksim
