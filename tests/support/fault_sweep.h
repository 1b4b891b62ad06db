// The fault sweep of the snapshot workload: module load, snapshot create,
// writes to the original with the snapshot live, snapshot reads, removal and
// unload, run again and again with one fault armed per run: the Nth call of a
// platform service failing, I/O errors on the original or the COW device,
// delayed or held completions. Every run must end without a hang (bounded
// host time), leave nothing behind at rmmod, land every write to the
// original exactly once with its data, give snapshot reads that hold the
// creation image or fail, and let a later load and create work.
#ifndef ZS_FAULT_SWEEP_H
#define ZS_FAULT_SWEEP_H

#include "snap_fixture.h"

#include <ksim/faults.h>

#include <string>

// One armed fault of a run.
struct SweepFault {
	std::string what; // for messages
	int point = -1;	  // a ksim_fault_point, or -1
	unsigned int skip = 0;
	const char *fail_disk = nullptr; // an I/O error rule on this device
	uint64_t fail_start = 0, fail_nr = 0;
	int fail_dir = 0;
	const char *delay_disk = nullptr; // completions delayed by delay_us
	unsigned int delay_us = 0;
	const char *hold_disk = nullptr; // completions held, let go by a releaser
};

struct SweepFigures {
	int cases = 0;
	int failures = 0; // runs that broke an invariant
};

class FaultSweepTest : public SnapshotTest
{
      protected:
	void SetUp() override;

	// The tracker's workload instead: attach at load (a one-slot table on sdc for
	// sda2), enable, writes, switch_plane, more writes, clear_dirtyflag, unload
	// with tracking kept; then a clean header must have every write since the
	// switch marked in the current plane, or the tracker must be cancelled.
	bool tracker_ = false;

	// Runs the workload once with f armed; its failures are the test's.
	void run_case(const SweepFault &f);
	// Calls of a platform point that one fault-free run makes.
	unsigned long calls_of(enum ksim_fault_point point);
	// Every stride-th call of each point from the first, then every I/O and timing case.
	SweepFigures sweep(unsigned int stride);
	// sweep(1), so many times over: the timing cases meet other orderings.
	SweepFigures sweep_rounds(int rounds);

      private:
	void workload(const SweepFault &f);
	void tracker_workload(const SweepFault &f);
	void write_tracker_header();
};

#endif
