/*
 * The control device's framing and command language, on a module loaded
 * for each input and unloaded after it: whatever the commands did, the
 * unload succeeds and leaves nothing behind (memory, threads, open devices,
 * the number region). The module is the plain one, without the fuzzer's
 * coverage counters, since it is unloaded; ctl_live covers the same input
 * with coverage on a module that stays loaded.
 */
#include "ctl_input.h"

#include <ksim/disk.h>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzzenv::boot();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzzenv::write_empty_tracker_table();
	ZsBaseline base = zs_baseline();
	ctlfuzz::load_with_node(fuzzenv::kModule);
	ksim_close(ctlfuzz::run(data, size));
	fuzzenv::unload();
	fuzzenv::check_clean(base, "after the unload");
	return 0;
}
