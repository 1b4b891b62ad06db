/*
 * Module parameters given at load: each input line is one "name=value"
 * argument of insmod. Whatever the load says, an unload (or the failed load
 * itself) leaves nothing behind; a module that loads serves a snapshot.
 */
#include "fuzz_env.h"

#include <ksim/module.h>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzzenv::boot();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::vector<std::string> args = fuzzenv::lines(fuzzenv::text(data, size), 16);
	ZsBaseline base = zs_baseline();
	if (fuzzenv::load(fuzzenv::kModule, args) == 0) {
		char names[8192];
		int n = ksim_param_list("zelsnap", names, sizeof(names));
		for (const std::string &name :
		     fuzzenv::lines(std::string(names, n > 0 ? n : 0), 100))
			fuzzenv::param(name.c_str());
		fuzzenv::snapshot_workload();
		fuzzenv::unload();
	}
	fuzzenv::check_clean(base, "after the load");
	return 0;
}
