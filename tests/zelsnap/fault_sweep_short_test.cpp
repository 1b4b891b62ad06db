// The fault sweep of the snapshot workload in its short form: every third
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

} // namespace
