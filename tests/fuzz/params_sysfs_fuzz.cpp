/*
 * Module parameters written at run time through
 * /sys/module/zelsnap/parameters/: each input line "name=value" is one write
 * of value to that file, as "echo -n" writes it; a line that begins with "+"
 * writes its value with the newline that "echo" adds. The module then serves a snapshot workload
 * under those settings and unloads without leaving anything behind.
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
	std::vector<std::string> writes = fuzzenv::lines(fuzzenv::text(data, size), 8);
	ZsBaseline base = zs_baseline();
	int r = fuzzenv::load(fuzzenv::kModule);
	if (r)
		fuzzenv::fail("insmod: %d", r);
	for (const std::string &w : writes) {
		bool newline = w[0] == '+';
		size_t eq = w.find('=');
		if (eq == std::string::npos)
			continue;
		std::string name = w.substr(newline ? 1 : 0, eq - (newline ? 1 : 0));
		std::string value = w.substr(eq + 1) + (newline ? "\n" : "");
		ksim_param_set("zelsnap", name.c_str(), value.c_str());
	}
	fuzzenv::snapshot_workload();
	fuzzenv::unload();
	fuzzenv::check_clean(base, "after the run");
	return 0;
}
