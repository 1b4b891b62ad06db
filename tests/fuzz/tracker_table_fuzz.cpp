/*
 * The tracker table lines as user space sends them at boot: each input line
 * goes to the control device as "load_tr_table LINE". Whatever table they
 * make, the tracked devices take writes, a snapshot serves its creation
 * image, and the unload leaves nothing behind.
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
	int fd = ctlfuzz::open_node();
	for (const std::string &l : fuzzenv::lines(fuzzenv::text(data, size), 40)) {
		std::string line = "load_tr_table " + l.substr(0, 400) + "\n";
		ksim_write(fd, line.data(), line.size());
	}
	ksim_close(fd);

	uint8_t buf[4096];
	memset(buf, 0x3c, sizeof(buf));
	for (const char *dev : {"/dev/sda1", "/dev/sda2", "/dev/sda"})
		if (zs_write_dev(dev, 64, buf, sizeof(buf)))
			fuzzenv::fail("a write to %s failed", dev);
	fuzzenv::snapshot_workload();
	fuzzenv::unload();
	fuzzenv::check_clean(base, "after the unload");
	return 0;
}
