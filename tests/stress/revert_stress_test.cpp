// The revert stress run at full size: more writers, a larger device, and a slow
// tracking-bitmap device so that many writes meet the merge page by page.
#include "revert_stress.h"

namespace
{

TEST_F(RevertStressTest, ManyWriters)
{
	RevertStressParams p;
	p.writers = 6;
	p.chunks = 32640ULL * 12 + 7;
	p.writes_before = 3000;
	p.writes_abandoned = 3000;
	p.min_writes_during = 1500;
	p.seed = 31;
	run(p);
}

TEST_F(RevertStressTest, SlowBitmapDevice)
{
	RevertStressParams p;
	p.writers = 4;
	p.chunks = 32640ULL * 8;
	p.min_writes_during = 600;
	p.bitmap_delay_us = 300;
	p.seed = 32;
	run(p);
}

} // namespace
