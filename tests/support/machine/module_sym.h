// Symbols of a loaded module, reached by name: functions and variables alike. The
// module is a dlopen'ed object whose headers declare every name with C linkage, so a
// name that a header declares is resolved with its declared type:
//   auto parse = ZS_SYM(uuid_parse);            // int (*)(const char *, u8 *)
//   qxs_vars_struct *vars = ZS_SYM(qxs_vars);
//   char *reply = ZS_SYM(cmd_error);            // an array gives its first element
//   qxs_workqueue_struct *top = *ZS_SYM(qxsw_top);
// and a name that no header declares with the type given:
//   work_var *table = zs_sym<work_var>("work_var_table");
// A missing symbol (or a module that is not loaded) throws: the test that asked for
// it fails with the name. In a forked machine, where no test can fail, call
// zs_sym_exit_on_missing() first: a missing symbol then ends the process.
#ifndef ZS_MODULE_SYM_H
#define ZS_MODULE_SYM_H

#include <stddef.h>

// The module's name as the loader knows it.
#define ZS_MODULE "zelsnap"

void *module_sym_addr(const char *module, const char *name);
template <typename T> T *module_sym(const char *module, const char *name)
{
	return reinterpret_cast<T *>(module_sym_addr(module, name));
}

// zelsnap.ko's symbols.
static inline void *zs_sym_addr(const char *name)
{
	return module_sym_addr(ZS_MODULE, name);
}
template <typename T> T *zs_sym(const char *name)
{
	return module_sym<T>(ZS_MODULE, name);
}

// The pointer that ZS_SYM gives for a declared type: to the function or variable, to
// the first element of an array.
template <typename T> struct zs_sym_ptr {
	typedef T *type;
};
template <typename T> struct zs_sym_ptr<T[]> {
	typedef T *type;
};
template <typename T, size_t N> struct zs_sym_ptr<T[N]> {
	typedef T *type;
};
#define ZS_SYM(name) (reinterpret_cast<zs_sym_ptr<decltype(::name)>::type>(zs_sym_addr(#name)))

// From now on in this process a missing symbol prints its name and _exit()s with status.
void zs_sym_exit_on_missing(int status);

#endif
