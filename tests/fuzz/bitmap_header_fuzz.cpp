/*
 * The tracking-bitmap device's header as the tracker reads it at attach:
 * the input is the device's first chunk. Whatever it holds, the load either
 * fails cleanly or gives a module that tracks the devices its table names,
 * serves a snapshot, and unloads without leaving anything behind.
 */
#include "fuzz_env.h"

#include <ksim/disk.h>

#include <string.h>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzzenv::boot();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	uint8_t chunk[4096] = {};
	memcpy(chunk, data, size < sizeof(chunk) ? size : sizeof(chunk));
	if (ksim_disk_poke("sdc", 0, chunk, sizeof(chunk)))
		fuzzenv::fail("cannot write the header");

	ZsBaseline base = zs_baseline();
	if (fuzzenv::load(fuzzenv::kModule, {"tracking_bitmap=/dev/sdc"}) == 0) {
		/* writes to every device a table may name, tracked or not */
		uint8_t buf[4096];
		memset(buf, 0x5a, sizeof(buf));
		for (const char *dev : {"/dev/sda2", "/dev/sda"})
			if (zs_write_dev(dev, 40000 % 8192, buf, sizeof(buf)))
				fuzzenv::fail("a write to %s failed", dev);
		fuzzenv::snapshot_workload();
		fuzzenv::unload();
	}
	fuzzenv::check_clean(base, "after the attach");
	return 0;
}
