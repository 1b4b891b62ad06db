/*
 * Asks ksim for a module symbol and turns a miss into an exception, or into a message and process
 * exit once a status is set.
 */
#include "module_sym.h"

#include <cstdio>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include <ksim/module.h>

// Negative means throw, so 0 stays usable as an exit status.
static int exit_on_missing = -1;

void zs_sym_exit_on_missing(int status)
{
	exit_on_missing = status;
}

void *module_sym_addr(const char *module, const char *name)
{
	void *p = ksim_module_symbol(module, name);
	if (p)
		return p;
	std::string what = std::string(module) + ".ko: no symbol " + name +
			   (ksim_module_loaded(module) ? "" : " (module not loaded)");
	if (exit_on_missing >= 0) {
		fprintf(stderr, "%s\n", what.c_str());
		_exit(exit_on_missing);
	}
	throw std::runtime_error(what);
}
