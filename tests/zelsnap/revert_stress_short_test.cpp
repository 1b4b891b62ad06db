// The revert stress run in a short form for every build of the default suite.
#include "revert_stress.h"

namespace
{

TEST_F(RevertStressTest, Short)
{
	RevertStressParams p;
	p.seed = 21;
	run(p);
}

TEST_F(RevertStressTest, ShortWithASlowBitmapDevice)
{
	RevertStressParams p;
	p.writers = 2;
	p.min_writes_during = 50;
	p.bitmap_delay_us = 100;
	p.seed = 22;
	run(p);
}

} // namespace
