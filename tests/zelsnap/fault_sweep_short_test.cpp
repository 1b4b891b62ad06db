// The fault sweeps of the snapshot and the tracker workloads in their short form: every third
// allocation, every bio set and thread creation, each I/O and timing case.
#include "fault_sweep.h"

namespace
{

TEST_F(FaultSweepTest, Short)
{
	SweepFigures fig = sweep(3);
	printf("fault sweep: %d cases, %d failed\n", fig.cases, fig.failures);
	EXPECT_EQ(fig.failures, 0);
}

TEST_F(FaultSweepTest, TrackerShort)
{
	tracker_ = true;
	SweepFigures fig = sweep(3);
	printf("fault sweep (tracker): %d cases, %d failed\n", fig.cases, fig.failures);
	EXPECT_EQ(fig.failures, 0);
}

} // namespace
