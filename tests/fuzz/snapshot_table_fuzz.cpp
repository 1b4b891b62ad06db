/*
 * The snapshot target's table line, as dmsetup hands it to device-mapper:
 * the input is the whole table text. A table the target takes gives a
 * snapshot that reads the creation image and goes again on removal; a
 * refused one leaves nothing open. The module stays loaded for the run.
 */
#include "fuzz_env.h"

#include <ksim/disk.h>
#include <ksim/dm.h>

#include <string.h>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzzenv::boot();
	int r = fuzzenv::load(fuzzenv::kCoverageModule);
	if (r)
		fuzzenv::fail("insmod: %d", r);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string table = fuzzenv::text(data, size);
	if (ksim_dm_create("fz", table.c_str()) == 0) {
		uint8_t buf[4096];
		zs_read_dev("/dev/mapper/fz", 0, buf, sizeof(buf));
		ksim_wait_io_idle(20000);
		int r = ksim_dm_remove("fz");
		if (r)
			fuzzenv::fail("dmsetup remove of an idle table: %d", r);
	}
	fuzzenv::check_nothing_open("after the table");
	if (fuzzenv::param("emergency_stop") != "0")
		fuzzenv::fail("a table line set the emergency stop");
	return 0;
}
