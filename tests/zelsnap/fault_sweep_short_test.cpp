// The fault sweeps of the snapshot and the tracker workloads in their short form: every third
// allocation, every bio set and thread creation, each I/O and timing case.
#include "fault_sweep.h"

namespace
{

TEST_P(FaultSweepTest, Short)
{
	SweepFigures fig = sweep(3);
	printf("fault sweep (%s): %d cases, %d failed\n", tracker_ ? "tracker" : "snapshot",
	       fig.cases, fig.failures);
	EXPECT_EQ(fig.failures, 0);
}

INSTANTIATE_TEST_SUITE_P(Workloads, FaultSweepTest,
			 ::testing::Values(SweepWorkload::kSnapshot, SweepWorkload::kTracker),
			 sweep_workload_name);

} // namespace
