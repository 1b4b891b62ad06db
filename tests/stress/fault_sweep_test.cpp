// The fault sweeps of the snapshot and the tracker workloads: every call of every
// fault point, over and over, so that the timing cases meet other orderings.
#include "fault_sweep.h"

namespace
{

TEST_P(FaultSweepTest, EveryCallManyTimes)
{
	SweepFigures all = sweep_rounds(10);
	printf("fault sweep (%s): %d cases, %d failed\n", tracker_ ? "tracker" : "snapshot",
	       all.cases, all.failures);
	EXPECT_EQ(all.failures, 0);
}

INSTANTIATE_TEST_SUITE_P(Workloads, FaultSweepTest,
			 ::testing::Values(SweepWorkload::kSnapshot, SweepWorkload::kTracker),
			 sweep_workload_name);

} // namespace
