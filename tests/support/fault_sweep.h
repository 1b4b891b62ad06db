// The fault sweeps of the two workloads, run again and again with one fault
// armed per run: the Nth call of a platform service failing, I/O errors on
// the original, the COW or the tracking-bitmap device, delayed or held
// completions. Every run must end without a hang (bounded host time) and
// leave nothing behind at rmmod.
//
// The snapshot workload: module load, snapshot create, writes to the
// original with the snapshot live, snapshot reads, removal and unload. Every
// write to the original lands exactly once with its data, snapshot reads
// hold the creation image or fail, and a later load and create work.
//
// The tracker workload: attach at load, table load, enable, writes, switch,
// read-out of both planes, revert, a table load that keeps the tracker,
// clear_dirtyflag and unload with the history kept. Every reply is success
// or a reported failure; while the tracker still runs under the uuid the
// replies promise and no emergency stop was declared, each read-out and the
// clean header on disk hold every completed write of the plane's window and
// nothing that was never written; and a later load and enable work.
#ifndef ZS_FAULT_SWEEP_H
#define ZS_FAULT_SWEEP_H

#include "snap_fixture.h"

#include <ksim/faults.h>

#include <ostream>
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

enum class SweepWorkload { kSnapshot, kTracker };

class FaultSweepTest : public SnapshotTest, public ::testing::WithParamInterface<SweepWorkload>
{
      protected:
	void SetUp() override;

	bool tracker_ = false; // the tracker workload (from the test's parameter)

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
	void later_create(const std::string &what);

	// The tracker workload and its steps (fault_sweep_tracker.cpp).
	void tracker_workload(const SweepFault &f);
	void later_enable(const std::string &what);
	void write_tracker_header();
	bool read_plane(int fd, int current, std::vector<uint8_t> *stream);
};

// Names the test instances after their workload.
std::string sweep_workload_name(const ::testing::TestParamInfo<SweepWorkload> &info);
void PrintTo(SweepWorkload w, std::ostream *os);

#endif
