// The fault sweeps of the snapshot and the tracker workloads: every call of every
// fault point, over and over, so that the timing cases meet other orderings.
#include "fault_sweep.h"

namespace
{

TEST_F(FaultSweepTest, EveryCallManyTimes)
{
	SweepFigures all = sweep_rounds(10);
	printf("fault sweep: %d cases, %d failed\n", all.cases, all.failures);
	EXPECT_EQ(all.failures, 0);
}

TEST_F(FaultSweepTest, TrackerEveryCallManyTimes)
{
	tracker_ = true;
	SweepFigures all = sweep_rounds(10);
	printf("fault sweep (tracker): %d cases, %d failed\n", all.cases, all.failures);
	EXPECT_EQ(all.failures, 0);
}

} // namespace
