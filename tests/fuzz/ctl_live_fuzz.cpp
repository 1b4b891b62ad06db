/*
 * The control device's framing and command language on one module that
 * stays loaded for the run, with the fuzzer's coverage counters. After each
 * input the commands bring the module back to rest (snapshots active, an
 * empty tracker table, no exclude region): then no tracker is left and no
 * device is open but the tracking-bitmap device. ctl runs the same inputs
 * with an unload after each.
 */
#include "ctl_input.h"

#include <ksim/disk.h>

#include <unistd.h>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzzenv::boot();
	fuzzenv::write_empty_tracker_table();
	ctlfuzz::load_with_node(fuzzenv::kCoverageModule);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	int fd = ctlfuzz::run(data, size);
	// the end of a dropped line, an open table load, queued switches, regions, trackers
	for (const char *line : {"\n", "activate_snapshots\n", "load_tr_table __END__ - 0 0 -\n",
				 "load_tr_table _BEGIN_ - 0 0 -\n",
				 "load_tr_table __END__ - 0 0 -\n", "clear_exclusion\n"})
		ctlfuzz::put(fd, line);
	for (const char *name : ctlfuzz::kArgs)
		ctlfuzz::put(fd, std::string("disable_tracker ") + name + "\n");
	ctlfuzz::put(fd, "enum_trackers\n");
	if (fuzzenv::param("cmd_error") != "2\n")
		fuzzenv::fail("a tracker is left at rest: %s", fuzzenv::param("cmd_error").c_str());
	if (fuzzenv::param("snapshot_deactivated") != "0")
		fuzzenv::fail("snapshots stay deactivated after the activation");
	ksim_close(fd);
	// revert threads hold their tracker's device until they end
	for (int ms = 0; fuzzenv::param("revert_in_progress") != "0"; ms++) {
		if (ms > 20000)
			fuzzenv::fail("a revert thread is still running after 20 s");
		usleep(1000);
	}
	ksim_wait_io_idle(20000);
	for (const char *d : {"sda", "sda1", "sda2", "sdb", "sdd"}) {
		struct ksim_disk_info info {
		};
		if (ksim_disk_info(d, &info) == 0 && info.openers)
			fuzzenv::fail("%s is still open at rest (%d)", d, info.openers);
	}
	return 0;
}
